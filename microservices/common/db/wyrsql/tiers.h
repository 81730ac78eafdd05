#pragma once
// The tiers journal (policy_tiers) and its view policy_tiers_view: one row
// per tier, unique by agent and primary volume (uc_src_pri). Inserts and
// deletes run in the caller's transaction; the checks that follow a failed
// statement read committed data on the pool, outside it.

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/tiers.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace wyrsql {

// Stores the tier (its ID is not read) in `tx` and returns it with its new
// id. A stored agent:volume pair is ErrDuplicateClTier.
wyrerr::Result<qalmsg::DbTier> AddToTiersWithTx(const SqlDB& db, sqlclient::Tx& tx,
                                                const qalmsg::DbTier& tier);
// Every field; the run times in the local zone, zero when NULL.
wyrerr::Result<qalmsg::DbTier> FindByIDInTiersJournal(const SqlDB& db, qalmsg::TierIDT id);
// Every field but NextRun and NextStopRun, which stay zero.
wyrerr::Result<qalmsg::DbTier> FindByTierInTiersJournal(const SqlDB& db, std::string_view agentID,
                                                        std::string_view primaryVolume);
wyrerr::Err DeleteFromTiersWithTx(const SqlDB& db, sqlclient::Tx& tx, qalmsg::TierIDT id);
// Write the flagged fields; with none flagged nothing is sent. On
// MySQL/MariaDB a change that writes the stored values again affects no
// row and fails.
wyrerr::Err ModifyInTiersWithTx(const SqlDB& db, sqlclient::Tx& tx, qalmsg::TierIDT id,
                                const qalmsg::ModifyTierRequestT& change);
wyrerr::Err ModifyInTiersJournal(const SqlDB& db, qalmsg::TierIDT id,
                                 const qalmsg::ModifyTierRequestT& change);
// Moves the tier's next start to `to` (cut to the second) only while the
// row still holds `from`, the value read from it: true when it did. Of
// instances that read the same time and move it at once, one does.
wyrerr::Result<bool> MoveNextRunInTiersJournal(const SqlDB& db, qalmsg::TierIDT id,
                                               const wyrtime::Time& from, const wyrtime::Time& to);

// The change statement of the two modify operations, with its "?" values
// in order and their printed forms (times as the UTC values sent).
struct TierModifySQL {
  std::string sql;  // empty when no field is flagged
  std::vector<sqlclient::Value> args;
  std::vector<std::string> printed;
};
TierModifySQL BuildTierModify(qalmsg::TierIDT id, const qalmsg::ModifyTierRequestT& change);

// The start step's statements in one dialect.
struct TiersSchemaSQL {
  std::string create;
  std::string migrate;
  std::string view;
  std::string remove;  // prepared
  std::string insert;
};
TiersSchemaSQL TiersSchema(DatastoreType type);

}  // namespace wyrsql
