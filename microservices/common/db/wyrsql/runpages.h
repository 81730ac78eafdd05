#pragma once
// Reads over many runs: a page of the run history, the tier side of one
// run, and the tiers whose latest run has one of some statuses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

struct RunHistoryPage {
  // Columns id .. datasizedeleted without stopsource; StopSource,
  // EstimatedSpace, EstimateForRecall and PolicyID stay empty.
  std::vector<qalmsg::DbRunHistory> Runs;
  // No further run matches after the last one listed.
  bool LastPage = false;
};

// At most `maxEntries` runs of the tier (0: every tier) after `lastRunID`
// (0: from the first) in id order, ascending or descending.
wyrerr::Result<RunHistoryPage> GetPartlyFromRunHistory(const SqlDB& db, qalmsg::TierIDT tier,
                                                       qalmsg::RunIDT lastRunID, bool ascending,
                                                       std::uint16_t maxEntries);

struct SourceAndTarget {
  std::uint32_t TierID = 0;
  std::uint32_t CloudAccountID = 0;
  std::string BucketName;
  bool Encryption = false;
};
// ErrUnknownRunInfo when there is no such run.
wyrerr::Result<SourceAndTarget> GetSourceAndTargetDetails(const SqlDB& db, qalmsg::RunIDT run);

// The agent's tiers whose latest run has one of the statuses. A row that
// cannot be read gives the pairs read before it with the error.
struct RunTierPairs {
  std::vector<qalmsg::DbRunIDTierIDPair> Pairs;
  wyrerr::Err Err;
};
RunTierPairs GetCloudTiersListForAgentWithStatus(const SqlDB& db, std::string_view agentName,
                                                 const std::vector<std::string>& statuses);
// The same over every agent's tiers.
struct TiersWithLatestRun {
  std::vector<qalmsg::TierInfoWithLatestRunDetailT> Tiers;
  wyrerr::Err Err;
};
TiersWithLatestRun GetCloudTiersListWithStatus(const SqlDB& db,
                                               const std::vector<std::string>& statuses);

// The statements, with their arguments in order.
struct RunReadSQL {
  std::string sql;
  std::vector<sqlclient::Value> args;
};
// One more row than the page holds is asked for: it only tells whether
// the page is the last.
RunReadSQL RunPageSQL(DatastoreType type, qalmsg::TierIDT tier, qalmsg::RunIDT lastRunID,
                      bool ascending, std::uint16_t maxEntries);
std::string SourceAndTargetSQL(DatastoreType type, std::string_view database);
RunReadSQL TiersForAgentWithStatusSQL(std::string_view agentName,
                                      const std::vector<std::string>& statuses);
RunReadSQL TiersWithStatusSQL(const std::vector<std::string>& statuses);

}  // namespace wyrsql
