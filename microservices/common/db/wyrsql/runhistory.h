#pragma once
// The run-history journal (policy_runhistory) and the view of each tier's
// latest run (policy_runinfo_latest). Changes of a run are in
// runchanges.h, the list reads in runpages.h.

#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// Stores a new run: start and end cut to whole seconds, the start also as
// the last update time. Returns the caller's record, times uncut, with
// its new ID.
wyrerr::Result<qalmsg::DbRunHistory> AddToRunHistoryJournal(const SqlDB& db,
                                                            const qalmsg::DbRunHistory& run);
// Every field but PolicyID; ErrUnknownRunInfo when there is no such run.
wyrerr::Result<qalmsg::DbRunHistory> FindByRunIDInRunHistory(const SqlDB& db, qalmsg::RunIDT id);
// A "running" run of the tier, fields ID to DataSizeDeleted and
// LastUpdateTime; ErrNoRunningJobs when there is none.
wyrerr::Result<qalmsg::DbRunHistory> FindRunningJobInRunHistory(const SqlDB& db,
                                                                qalmsg::TierIDT tier);
// Only ID is set: the tier's newest completed run whose estimate kind is
// 0, or 0 when there is none.
wyrerr::Result<qalmsg::DbRunHistory> FindLastCompletedJobInRunHistory(const SqlDB& db,
                                                                      qalmsg::TierIDT tier);
// Deletes the tier's runs inside `tx`; never commits or rolls back.
wyrerr::Err DeletefromRunHistoryForTierIDwithTx(const SqlDB& db, sqlclient::Tx& tx,
                                                qalmsg::TierIDT tier);
// True when a run names the policy version; the SQL client's error as it
// came.
wyrerr::Result<bool> CheckForPolicyIDInRHist(const SqlDB& db, qalmsg::PolicyIDT policy);

// (Re)builds policy_runinfo_latest.
wyrerr::Err managePolicyRunHistoryView(const SqlDB& db);

// The start step's statements in one dialect.
struct RunHistorySchemaSQL {
  std::string create;
  // SQL Server: the whole migration. MySQL/MariaDB: the column changes;
  // the foreign key on policyid follows when fkOnPolicyCount finds none.
  std::string migrate;
  std::string fkOnPolicyCount;  // MySQL/MariaDB only, one COUNT(*) column
  std::string addPolicyFK;      // MySQL/MariaDB only
  // The index of the running-run look-up: with many runs on a tier the one
  // on cloudtierid alone is passed over for a scan of the whole table.
  std::string runningIndex;
  std::string view;
  std::string insert;
  std::string byID;
  std::string runningOfTier;
  std::string stoppedOfTier;
  std::string statusOfAll;
};
RunHistorySchemaSQL RunHistorySchema(DatastoreType type);

}  // namespace wyrsql
