/*
 * Builds the SQL for reads over many runs and turns the rows into qalmsg values. For the page and
 * the two lists, a builder returns the text with its arguments in placeholder order, and a reader
 * runs them through the SqlDB handle, scans by column position and wraps failures in wyrerr codes.
 * The page and the source look-up read policy_runhistory itself, while the lists read
 * policy_runinfo_latest joined to the tiers. Select lists and Scan calls must therefore change
 * together. No state is kept between calls.
 */
#include "microservices/common/db/wyrsql/runpages.h"

#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/internal/runscan.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::RunScan;

namespace {

// The order has to match what RunScan reads when stopSource is off. The text starts after SELECT
// so that SQL Server's TOP can go in front of it.
constexpr std::string_view kPageColumns =
    "id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
    "triggersource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM "
    "policy_runhistory";

// Ends in an open AND, so the caller must append a test. The agent name is its first placeholder
// and so the first argument.
constexpr std::string_view kAgentListHead =
    "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, "
    "policy_runinfo_latest.status, policy_tiers_view.agentname FROM policy_runinfo_latest INNER "
    "JOIN policy_tiers_view ON policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE "
    "policy_tiers_view.agentname = ? AND ";
// The column order differs from the agent list: tier, agent, run, instance, status.
constexpr std::string_view kAllListHead =
    "SELECT policy_runinfo_latest.cloudtierid, policy_tiers_view.agentname, "
    "policy_runinfo_latest.id, policy_runinfo_latest.instance, policy_runinfo_latest.status FROM "
    "policy_runinfo_latest INNER JOIN policy_tiers_view ON policy_runinfo_latest.cloudtierid = "
    "policy_tiers_view.id WHERE ";
constexpr std::string_view kListQueryFailed =
    "Error occurred during query DB for cloud tier list for agent with specific status";

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// "status = ? OR status = ? ...": each status travels as an argument.
void AppendStatusTests(std::string& sql, std::vector<sqlclient::Value>& args,
                       const std::vector<std::string>& statuses) {
  // Two statuses give "status = ? OR status = ? ". An empty list adds nothing, which leaves the
  // statement incomplete, and the server's refusal then reaches the caller as ErrDBAccessFailed.
  // The column is unqualified, so status must stay a column of just one of the two joined views.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    sql += i == 0 ? "status = ? " : "OR status = ? ";
    args.emplace_back(statuses[i]);
  }
}

}  // namespace

// For tier 7 after run 40, ascending, three entries, MySQL gets "WHERE cloudtierid = ? AND id > ?
// ORDER BY id ASC LIMIT ?" with 7, 40, 4. SQL Server gets the same tests behind "TOP (?)" with 4,
// 7, 40.
RunReadSQL RunPageSQL(DatastoreType type, qalmsg::TierIDT tier, qalmsg::RunIDT lastRunID,
                      bool ascending, std::uint16_t maxEntries) {
  RunReadSQL q;
  // The one row past the page is what tells whether the page is the last.
  const std::int32_t limit = static_cast<std::int32_t>(maxEntries) + 1;
  // The limit was widened before adding one, so a maximum of 65535 asks for 65536 rows instead of
  // wrapping to 0. TOP stands before the tests, so here the limit must be the first argument.
  if (type == kMSSQL) {
    q.sql = "SELECT TOP (?) ";
    q.args.emplace_back(limit);
  } else {
    q.sql = "SELECT ";
  }
  q.sql += kPageColumns;
  std::string cond;
  if (tier != 0) {
    cond = "cloudtierid = ?";
    q.args.emplace_back(tier);
  }
  // Paging goes by id, not by offset: runs added meanwhile do not shift the next page. The strict
  // comparison keeps the last run already listed from coming back.
  if (lastRunID != 0) {
    if (!cond.empty()) cond += " AND ";
    cond += ascending ? "id > ?" : "id < ?";
    q.args.emplace_back(lastRunID);
  }
  if (!cond.empty()) q.sql += " WHERE " + cond;
  q.sql += ascending ? " ORDER BY id ASC" : " ORDER BY id DESC";
  if (type != kMSSQL) {
    // LIMIT closes the statement, so its argument goes in after the tier and run arguments.
    q.sql += " LIMIT ?";
    q.args.emplace_back(limit);
  }
  return q;
}

wyrerr::Result<RunHistoryPage> GetPartlyFromRunHistory(const SqlDB& db, qalmsg::TierIDT tier,
                                                       qalmsg::RunIDT lastRunID, bool ascending,
                                                       std::uint16_t maxEntries) {
  const RunReadSQL q = RunPageSQL(db.dbType(), tier, lastRunID, ascending, maxEntries);
  const std::string accessMsg =
      vfmt::Sprintf("Error accessing run history table in WYR, cloud tier ID: %d", tier);
  auto rows = db.db().QueryArgs(std::nullopt, q.sql, q.args);
  if (!rows.ok()) {
    Log(qlog::kOpRead, rows.err()).Errorf("%s", accessMsg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, accessMsg, rows.err());
  }
  RunHistoryPage page;
  page.Runs.reserve(maxEntries);
  bool more = false;
  while (rows->Next()) {
    // Tested before the scan, so the extra row is counted but not decoded. With a maximum of 0 the
    // query asks for one row: if there is one, the page is empty and not the last; if there is
    // none, it is the last.
    if (page.Runs.size() == maxEntries) {
      more = true;
      break;
    }
    qalmsg::DbRunHistory r;
    // With stopSource off the reader expects no stopsource column, in line with kPageColumns.
    if (wyrerr::Err err = RunScan({.stopSource = false}).Read(*rows, r)) {
      rows->Close();
      Log(qlog::kOpRead, err).Errorf("Run history retrieval error, err: %s", err->Error());
      return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error retrieving information from run history",
                         err);
    }
    page.Runs.push_back(std::move(r));
  }
  // Next also returns false when a fetch fails. Without this test a lost connection would look
  // like a short last page.
  if (wyrerr::Err err = rows->Err()) {
    Log(qlog::kOpRead, err).Errorf("%s", accessMsg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, accessMsg, err);
  }
  rows->Close();
  page.LastPage = !more;
  return page;
}

// A database name is an identifier and cannot travel as a placeholder, so it is formatted into the
// text. The first column's alias differs between the two forms, which does not matter because the
// row is scanned by position.
std::string SourceAndTargetSQL(DatastoreType type, std::string_view database) {
  if (type == kMSSQL) {
    return "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS "
           "cloudaccountid, policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS "
           "encryption FROM policy_runhistory INNER JOIN policy_tiers ON "
           "policy_runhistory.cloudtierid = policy_tiers.id where policy_runhistory.id = ?";
  }
  // The handle's own database, which is "QORCore" outside tests.
  return vfmt::Sprintf(
      "SELECT policy_tiers.id AS tierid, policy_tiers.cloudaccountid AS cloudaccountid, "
      "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM "
      "%s.policy_runhistory INNER JOIN %s.policy_tiers ON policy_runhistory.cloudtierid = "
      "policy_tiers.id where policy_runhistory.id = ?",
      database, database);
}

wyrerr::Result<SourceAndTarget> GetSourceAndTargetDetails(const SqlDB& db, qalmsg::RunIDT run) {
  SourceAndTarget out;
  // The column is read as a number and any value other than 0 counts as encrypted.
  std::int32_t encryption = 0;
  wyrerr::Err err = db.db()
                        .QueryRow(SourceAndTargetSQL(db.dbType(), db.database()), run)
                        .Scan(&out.TierID, &out.CloudAccountID, &out.BucketName, &encryption);
  if (err) {
    // A missing run is an expected answer, with its own code and a debug line. Other failures are
    // logged as errors and keep their cause.
    if (sqlclient::IsNoRows(err)) {
      std::string msg =
          vfmt::Sprintf("No rows found with runid: %d while querying for source and target", run);
      Log(qlog::kOpRead).Debugf("%s", msg);
      return wyrerr::New(wyrerr::ErrUnknownRunInfo, msg);
    }
    std::string msg = vfmt::Sprintf(
        "Error accessing run information for runid: %d while querying for source and target", run);
    Log(qlog::kOpRead, err).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, err);
  }
  out.Encryption = encryption != 0;
  return out;
}

RunReadSQL TiersForAgentWithStatusSQL(std::string_view agentName,
                                      const std::vector<std::string>& statuses) {
  RunReadSQL q;
  // AND binds tighter than OR. Without the parentheses, a second status would match tiers of other
  // agents too.
  q.sql = std::string(kAgentListHead) + "(";
  q.args.emplace_back(agentName);
  AppendStatusTests(q.sql, q.args, statuses);
  q.sql += ")";
  return q;
}

RunReadSQL TiersWithStatusSQL(const std::vector<std::string>& statuses) {
  RunReadSQL q;
  // The status tests are the whole WHERE clause here, so they need no parentheses.
  q.sql = kAllListHead;
  AppendStatusTests(q.sql, q.args, statuses);
  return q;
}

RunTierPairs GetCloudTiersListForAgentWithStatus(const SqlDB& db, std::string_view agentName,
                                                 const std::vector<std::string>& statuses) {
  constexpr std::string_view kFn = "GetCloudTiersListForAgentWithStatus";
  Log(qlog::kOpRead).Debugf("GetCloudTiersListForAgentWithStatus - init\n");
  const RunReadSQL q = TiersForAgentWithStatusSQL(agentName, statuses);
  Log(qlog::kOpRead).Debugf("%s: selectQuery: %s", kFn, q.sql);
  RunTierPairs out;
  auto rows = db.db().QueryArgs(std::nullopt, q.sql, q.args);
  if (!rows.ok()) {
    Log(qlog::kOpRead, rows.err())
        .Errorf("Query to get cloud tier list for agent with specific status failed");
    out.Err = wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kListQueryFailed), rows.err());
    return out;
  }
  const auto scanFailed = [&](const wyrerr::Err& err) {
    std::string msg =
        vfmt::Sprintf("Error occurred during scan rows for tiers with agentName: %s and status: %v",
                      agentName, statuses);
    Log(qlog::kOpRead, err).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, err);
  };
  while (rows->Next()) {
    qalmsg::DbRunIDTierIDPair p;
    std::optional<std::string> status;
    std::string agent;
    if (wyrerr::Err err = rows->Scan(&p.RunID, &p.TierID, &status, &agent)) {
      rows->Close();
      out.Err = scanFailed(err);
      return out;
    }
    Log(qlog::kOpRead)
        .Debugf("runID: %d, cloudTierID: %d, status: %s, agent name: %s\n", p.RunID, p.TierID,
                status.value_or(""), agent);
    out.Pairs.push_back(p);
  }
  // A failed fetch also ends the rows: a shortened list is no answer.
  if (wyrerr::Err err = rows->Err()) {
    // Pairs already read are dropped here, unlike after a failed Scan above, where they are
    // returned beside the error.
    out.Pairs.clear();
    out.Err = scanFailed(err);
    return out;
  }
  Log(qlog::kOpRead).Debugf("GetCloudTiersListForAgentWithStatus - end\n");
  return out;
}

TiersWithLatestRun GetCloudTiersListWithStatus(const SqlDB& db,
                                               const std::vector<std::string>& statuses) {
  const RunReadSQL q = TiersWithStatusSQL(statuses);
  Log(qlog::kOpRead).Debugf("%s: selectQuery: %s", "GetCloudTiersListWithStatus", q.sql);
  TiersWithLatestRun out;
  auto rows = db.db().QueryArgs(std::nullopt, q.sql, q.args);
  if (!rows.ok()) {
    Log(qlog::kOpRead, rows.err())
        .Errorf("Query to get cloud tier list for agent with specific status failed");
    out.Err = wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kListQueryFailed), rows.err());
    return out;
  }
  const auto scanFailed = [&](const wyrerr::Err& err) {
    std::string msg =
        vfmt::Sprintf("Error occurred during scan rows for tiers with status: %v", statuses);
    Log(qlog::kOpRead, err).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, err);
  };
  while (rows->Next()) {
    qalmsg::TierInfoWithLatestRunDetailT t;
    // The instance and status columns may be NULL. They are read as optionals and become 0 and an
    // empty string.
    std::optional<std::uint32_t> instance;
    std::optional<std::string> status;
    if (wyrerr::Err err = rows->Scan(&t.TierID, &t.AgentName, &t.RunInfo.ID, &instance, &status)) {
      rows->Close();
      out.Err = scanFailed(err);
      return out;
    }
    t.RunInfo.Instance = instance.value_or(0);
    t.RunInfo.Status = status.value_or("");
    Log(qlog::kOpRead)
        .Debugf("runID: %d, cloudTierID: %d, status: %s, agent name: %s\n", t.RunInfo.ID, t.TierID,
                t.RunInfo.Status, t.AgentName);
    out.Tiers.push_back(std::move(t));
  }
  // As in the agent list, rows that end in a fetch error are discarded, while a failed Scan keeps
  // the tiers read before it.
  if (wyrerr::Err err = rows->Err()) {
    out.Tiers.clear();
    out.Err = scanFailed(err);
  }
  return out;
}

}  // namespace wyrsql
