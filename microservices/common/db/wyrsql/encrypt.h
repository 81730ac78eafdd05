#pragma once
// The encryption policy (encrypt_policy), the pool of data keys
// (encrypt_pool) and the backup copies of both. A change of the policy is
// one transaction of the caller: every key of the new pool version through
// AddtoEncryptPoolwithTx, then UpdateEncryptPolicyTr, then commit; after
// it, UpdateBackupTables("encrypt_policy") and ("encrypt_pool"). Key bytes
// are never logged or returned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace wyrsql {

// The policy as stored in encrypt_policy.encryptPol and as the two
// encryption-policy routes carry it.
struct CryptPolicy {
  std::uint8_t EncMgmtType = 0;  // 2: every write also appends a history row
  std::uint16_t Version = 0;     // the pool version that goes with it
  std::uint16_t EncKeySize = 0;  // bits: 128 or 256
  std::uint16_t Poolsize = 0;    // keys in that pool version
  WYR_RECORD(CryptPolicy, WYR_KEY(EncMgmtType, "encMgmtType"), WYR_KEY(Version, "version"),
             WYR_KEY(EncKeySize, "encryptKeySize"), WYR_KEY(Poolsize, "encryptPoolSize"));
};

// Adds one pool entry inside `tx`; the driver's error as it came.
wyrerr::Err AddtoEncryptPoolwithTx(const SqlDB& db, std::int64_t index, const sqlclient::Bytes& key,
                                   sqlclient::Tx& tx);
// The current policy (the table's first row); nullopt when there is none.
wyrerr::Result<std::optional<CryptPolicy>> GetEncryptPolicy(const SqlDB& db);
// Stores the policy inside `tx`: the first row takes it and, with type 2,
// a history row is appended. Failures of the row writes come back as the
// driver's error.
wyrerr::Err UpdateEncryptPolicyTr(const SqlDB& db, std::uint8_t encMgmtType, std::uint16_t version,
                                  std::uint16_t encKeySize, std::uint16_t poolsize,
                                  sqlclient::Tx& tx);
// Brings bk_<table> in step with `table` ("encrypt_policy" or
// "encrypt_pool"; any other name is refused), and remakes bkk_<table>
// when that fails. Failures are absorbed.
void UpdateBackupTables(const SqlDB& db, std::string_view table);

// The statements of one backup refresh, in one dialect.
struct BackupSQL {
  std::string createBackup;  // bk_T when missing
  std::string differ;        // rows in which bk_T and T differ, as a count
  std::string empty;         // first statement of the refresh transaction
  std::string copy;          // second statement of the refresh transaction
  std::string dropCopy;      // bkk_T, when present
  std::string createCopy;    // bkk_T as a copy of T with its rows
};
// Empty statements for a table that has no backup.
BackupSQL BackupStatements(DatastoreType type, std::string_view table);

// The start step's statements in one dialect.
struct EncryptSchemaSQL {
  std::string createJournal;
  std::string createPool;
  std::string createPolicy;
  std::string insertPool;  // per key, inside the caller's transaction
  std::string insertPolicy;
  std::string updatePolicy;  // the first row only
  std::string selectPolicy;
};
EncryptSchemaSQL EncryptSchema(DatastoreType type);

}  // namespace wyrsql
