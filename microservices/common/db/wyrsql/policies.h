#pragma once
// The policies journal (policy_policies). A policy is a family of versions
// that share a first version: status 1 current, 2 superseded, 3 deleted.

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/policies.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// The global files policy's row, left out of the list.
inline constexpr std::string_view kMasterPolicyName = "___MASTER_POLICY___";

// Any status; MasterID and Status read as 0.
wyrerr::Result<qalmsg::DbPolicy> FindByPolicyNameInPoliciesJournal(const SqlDB& db,
                                                                   std::string_view name);
// Any status, every field.
wyrerr::Result<qalmsg::DbPolicy> FindByPolicyIDInPoliciesJournal(const SqlDB& db,
                                                                 qalmsg::PolicyIDT id);
// True when no current row has the name; the SQL client's error as it came.
wyrerr::Result<bool> CheckForUniqueName(const SqlDB& db, std::string_view name);

// Stores the row (its PolicyID is not read) inside `tx`, or on its own
// when `tx` is null, and returns it with its new id. A row whose MasterID
// is set is a new version of an existing policy.
wyrerr::Result<qalmsg::DbPolicy> AddToPoliciesJournalTx(const SqlDB& db, sqlclient::Tx* tx,
                                                        const qalmsg::DbPolicy& policy);
// Current rows, newest first, without the global files policy.
wyrerr::Result<std::vector<qalmsg::DbPolicy>> GetAllFromPoliciesJournal(const SqlDB& db);
// Marks the row and its whole family deleted.
wyrerr::Err DeleteFromPolicyListJournal(const SqlDB& db, qalmsg::PolicyIDT id);
// Moves every tier of the old policy id to the new one, inside `tx`.
wyrerr::Err UpdatePolicyIDinTier(const SqlDB& db, qalmsg::PolicyIDT oldID, qalmsg::PolicyIDT newID,
                                 sqlclient::Tx& tx);
// Writes the flagged fields inside `tx`, or on its own when `tx` is null;
// with none flagged nothing is sent.
wyrerr::Err ModifyInPolicyListJournal(const SqlDB& db, qalmsg::PolicyIDT id, sqlclient::Tx* tx,
                                      const qalmsg::PolicyModifyRequestT& req);

struct PolicyModifySQL {
  std::string sql;
  std::vector<sqlclient::Value> args;
};
// The change statement of ModifyInPolicyListJournal; empty sql when no
// pair is flagged.
PolicyModifySQL BuildPolicyModify(qalmsg::PolicyIDT id, const qalmsg::PolicyModifyRequestT& req);

// The start step's statements in one dialect.
struct PoliciesSchemaSQL {
  std::string create;
  std::string migrate;
  std::string insert;      // prepared
  std::string insertText;  // sent inside a transaction
  std::string softDelete;
  std::string fullUpdate;
};
PoliciesSchemaSQL PoliciesSchema(DatastoreType type);

}  // namespace wyrsql
