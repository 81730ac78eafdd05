#pragma once
// The encryption policy and its pool of data keys.

#include <optional>

#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/policy/engine.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// The stored policy, nullopt when none is; the database layer's failure
// as it came.
wyrerr::Result<std::optional<wyrsql::CryptPolicy>> GetEncryptPolicy(const Engine& e);

// Whether a policy is stored (read on every call); a failed read is false
// with its error.
wyrerr::Result<bool> isEncPolicyConfigured(const Engine& e);

}  // namespace policy
