#pragma once
// The encryption policy and its pool of data keys. Setting a policy stores
// the next version with a fresh pool in one transaction, announces it and
// refreshes the backup copies of both tables on a one-shot task;
// WaitBackupTasks waits for those tasks, and the stop sequence calls it
// before the database closes. Key bytes are never logged.

#include <optional>

#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/policy/engine.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// Key size 128 or 256, type 2 and a pool of at least 127 keys, else
// ErrInvalidInput "Invalid Policy". A request whose key size, pool size and
// version equal the stored ones changes nothing; any other stores version
// stored + 1 (the request's version is only compared) with pool-size keys,
// sends the "EncryptionPolicy" notice (its failure is not returned) and
// starts the backup refresh without waiting for it.
wyrerr::Err SetEncryptPolicy(const Engine& e, const wyrsql::CryptPolicy& policy);

// The stored policy, nullopt when none is; the database layer's failure
// as it came.
wyrerr::Result<std::optional<wyrsql::CryptPolicy>> GetEncryptPolicy(const Engine& e);

// Whether a policy is stored (read on every call); a failed read is false
// with its error.
wyrerr::Result<bool> isEncPolicyConfigured(const Engine& e);

// Returns once every backup refresh started so far has ended. Their
// database handle must stay open until then.
void WaitBackupTasks();

}  // namespace policy
