/*
 * Reads tiers from the database: single tiers and lists from policy_tiers_view, each tier's latest
 * run by a join, use counts of accounts and policies, and agents' epochs. List reads first count
 * the tiers, hand that number to an expect callback and then pass row after row to an each
 * callback; the vector-returning functions are thin wrappers that collect those rows. Columns are
 * matched to fields by position, so every SELECT here and its Scan call must change together. Most
 * view and status failures are wrapped as ErrDBAccessFailed, while the use counts and epochs
 * return the database error as it came.
 */
#include "microservices/common/db/wyrsql/tierviews.h"

#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "shared/qlog/qlog.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::NullTime;

namespace {

// A macro rather than a constant because adjacent string literals are joined at compile time,
// which keeps each full query a constexpr. The thirteen columns must stay in the order of
// ScanView's kAll case, and the blank at the end separates the view name from the clause that
// follows.
#define WYR_TIERVIEW_ALL                                                                 \
  "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, " \
  "region, encryption, active, policyname, isrecall, schedule, shadowvolume FROM "       \
  "policy_tiers_view "
constexpr std::string_view kViewByID = WYR_TIERVIEW_ALL "WHERE id = ?";
// The agent name is bound first and the primary volume second; both are needed, since a volume
// name by itself may occur on several agents.
constexpr std::string_view kViewByName =
    WYR_TIERVIEW_ALL "WHERE agentname = ? AND primaryvolume = ?";
constexpr std::string_view kViewAll = WYR_TIERVIEW_ALL "ORDER BY createtime DESC";
#undef WYR_TIERVIEW_ALL
// Leaves out shadowvolume, so it has twelve columns and needs Shape::kCloud. A NULL shadowvolume
// satisfies neither this comparison nor the opposite one in kViewYBR, so such a tier is listed by
// kViewAll alone.
constexpr std::string_view kViewCloud =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, "
    "region, encryption, active, policyname, isrecall, schedule FROM policy_tiers_view WHERE "
    "shadowvolume = '' ORDER BY createtime DESC";
// Also twelve columns, but here secondaryvolume is the one left out and shadowvolume is kept.
// Reading it with Shape::kCloud would shift every column from the fourth on.
constexpr std::string_view kViewYBR =
    "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, "
    "active, policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view WHERE "
    "shadowvolume != '' ORDER BY createtime DESC";

// The arguments are string literals: the dialect's null-replacing function and its two quoted
// defaults. The LEFT OUTER JOIN keeps tiers that have no run, whose run columns then come back
// NULL. The eighteen columns must match ScanStatus in order.
#define WYR_TIERSTATUS(IFNULL, YET, NONE)                                                  \
  "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, "               \
  "policy_tiers.active, policy_tiers.nextrun, policy_tiers.nextstoprun, " IFNULL           \
  "(policy_runinfo_latest.id, 0) as latest, " IFNULL "(policy_runinfo_latest.status, " YET \
  "), " IFNULL "(policy_runinfo_latest.errordetails, " NONE                                \
  "), policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, "                    \
  "policy_runinfo_latest.lastupdatedtime, policy_runinfo_latest.filesmigrated, "           \
  "policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "                   \
  "policy_runinfo_latest.datasizedeleted, policy_runinfo_latest.estimatedspace, "          \
  "policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN policy_agents ON " \
  "policy_tiers.agentid = policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON "      \
  "policy_tiers.id = policy_runinfo_latest.cloudtierid"
// MySQL reads a double-quoted word as a string unless ANSI_QUOTES is on, while MSSQL usually takes
// it for an identifier, hence the different quotes.
constexpr std::string_view kStatusMySQL = WYR_TIERSTATUS("IFNULL", "\"Yet to Start\"", "\"None\"");
constexpr std::string_view kStatusMSSQL = WYR_TIERSTATUS("ISNULL", "'Yet to Start'", "'None'");
#undef WYR_TIERSTATUS

// Counts the whole table, also when the list that follows is filtered. The number is therefore a
// size hint and not the length of the cloud or ybr list.
constexpr std::string_view kCountTiers = "SELECT COUNT(*) FROM policy_tiers";
constexpr std::string_view kCountAccount =
    "SELECT COUNT(cloudaccountid) FROM policy_tiers where cloudaccountid = ?";
constexpr std::string_view kCountPolicy =
    "SELECT COUNT(policyid) FROM policy_tiers where policyid = ?";
// The rows are those of the policies' soft delete (the same WHERE).
constexpr std::string_view kCountPolicyFamily =
    "SELECT COUNT(policyid) FROM policy_tiers WHERE policyid IN (SELECT id FROM policy_policies "
    "WHERE id = ? OR (masterid = (SELECT masterid FROM policy_policies WHERE id = ?) AND "
    "masterid != 0) OR id = (SELECT masterid FROM policy_policies WHERE id = ?))";
// Comparing a NULL epoch with != gives unknown, so tiers with a NULL epoch are dropped whatever
// value is bound. An agent with several matching tiers appears once for each.
constexpr std::string_view kEpochs =
    "SELECT policy_agents.id, policy_agents.name, policy_agents.host ,shadowvolume,epoch FROM "
    "policy_agents  JOIN policy_tiers ON policy_agents.id = policy_tiers.agentid WHERE epoch "
    "!= ?";

// Tags each log line of these reads with the policy module and the read operation; without an
// argument the line carries no error.
qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpRead, std::move(err)};
}

// Which view columns a read selects.
enum class Shape { kAll, kCloud, kYBR };

// The settings go through a wider integer: active is signed in
// MySQL/MariaDB. Schedule and shadow volume may be NULL.
wyrerr::Err ScanView(sqlclient::Rows& rows, Shape shape, qalmsg::DbTierView& v) {
  // The locals take what doesn't fit the fields directly; they are copied to the view after the
  // whole row has been read.
  std::int32_t enc = 0, active = 0, recall = 0;
  std::optional<std::string> schedule, shadow;
  wyrerr::Err err;
  // The shape must belong to the query that produced the rows, as nothing here checks column
  // names. kAll reads thirteen columns, the other two twelve each.
  switch (shape) {
    case Shape::kAll:
      err = rows.Scan(&v.ID, &v.AgentName, &v.PrimaryVolume, &v.SecondaryVolume, &v.TargetName,
                      &v.CloudStorageResrcName, &v.Region, &enc, &active, &v.PolicyName, &recall,
                      &schedule, &shadow);
      break;
    case Shape::kCloud:
      err = rows.Scan(&v.ID, &v.AgentName, &v.PrimaryVolume, &v.SecondaryVolume, &v.TargetName,
                      &v.CloudStorageResrcName, &v.Region, &enc, &active, &v.PolicyName, &recall,
                      &schedule);
      break;
    case Shape::kYBR:
      err =
          rows.Scan(&v.ID, &v.AgentName, &v.PrimaryVolume, &v.TargetName, &v.CloudStorageResrcName,
                    &v.Region, &enc, &active, &v.PolicyName, &recall, &schedule, &shadow);
      break;
  }
  // Returning here leaves the settings, schedule and shadow volume of the view unset; the callers
  // then drop the view and pass the error on.
  if (err) return err;
  v.Encryption = static_cast<std::uint8_t>(enc);
  // The cast keeps the low eight bits, so an active of -1 in a signed column arrives as 255.
  v.Active = static_cast<std::uint8_t>(active);
  v.IsRecall = static_cast<std::uint8_t>(recall);
  v.Schedule = schedule.value_or("");
  // For kCloud the column wasn't selected, so shadow is still empty here and the field becomes an
  // empty string, just as for a NULL. For kYBR it is SecondaryVolume that stays untouched.
  v.ShadowVol = shadow.value_or("");
  return nullptr;
}

// The first row; no row is ErrNoRows, a failed fetch its own error.
wyrerr::Err ScanOneView(wyrerr::Result<sqlclient::Rows> rows, qalmsg::DbTierView& v) {
  // Taking the query's result by value lets callers pass the Query call directly, so a failed
  // query, a failed fetch and a missing row all come back through one error.
  if (!rows.ok()) return rows.err();
  if (!rows->Next()) {
    wyrerr::Err e = rows->Err();
    return e ? e : sqlclient::ErrNoRows();
  }
  wyrerr::Err err = ScanView(*rows, Shape::kAll, v);
  // Further rows are not looked at, so the result set is closed as soon as the first one has been
  // read.
  rows->Close();
  return err;
}

// Wording of one list read. Only going is a format string, filled with op; the others are logged
// through "%s" or used as error text. Log lines and error messages are separate because they
// differ in places, by a word or a blank. The views don't own their text, so they must refer to
// literals.
struct ListTexts {
  std::string_view op;
  std::string_view going;      // "%s: Going to fetch ..."
  std::string_view queryLine;  // debug line of a failed query
  std::string_view queryMsg;
  std::string_view rowLine;  // debug line of a failed row
  std::string_view rowMsg;
};

// How many tiers there are, to size a list in one allocation (grown row by
// row it touched twice its size in fresh pages, which took longer than the
// rows' transfer). A count that could not run is the list's failure: the
// list would wait for a connection (the pool's whole wait, an opening) a
// second time. One that ran but gave no number leaves the list to grow.
template <class... Until>
wyrerr::Result<std::size_t> TierCount(const SqlDB& db, const Until&... until) {
  // The pack is empty for the view lists and holds the deadline for the status list, so one
  // template serves both forms of Query.
  auto counted = db.db().Query(until..., kCountTiers);
  if (!counted.ok()) return counted.err();
  std::int64_t n = 0;
  if (!counted->Next()) {
    if (wyrerr::Err err = counted->Err()) return err;
    return std::size_t{0};
  }
  // A zero or negative count also ends as 0. Without that check a negative number would turn into
  // a huge size_t and the reserve in Collect would throw.
  if (counted->Scan(&n) != nullptr || n <= 0) return std::size_t{0};
  return static_cast<std::size_t>(n);
}

// Runs count, query, expect and each in that order. expect is called once, after both queries have
// succeeded and before the first row, so a caller can prepare its storage there. If either query
// fails, neither callback is called.
wyrerr::Err ReadList(const SqlDB& db, std::string_view sql, Shape shape, const ListTexts& t,
                     bool logEach, const std::function<void(std::size_t)>& expect,
                     const std::function<wyrerr::Err(qalmsg::DbTierView&&)>& each) {
  Log().Debugf(t.going, t.op);
  // Used for the count as well as for the list, so callers see the same error whichever of the two
  // failed.
  auto queryFailed = [&](const wyrerr::Err& err) {
    Log(err).Debugf("%s", t.queryLine);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(t.queryMsg), err);
  };
  const auto counted = TierCount(db);
  if (!counted.ok()) return queryFailed(counted.err());
  const std::size_t tiers = *counted;
  // A separate statement from the count, so tiers added or removed in between make the two
  // disagree. Nothing below relies on them being equal.
  auto rows = db.db().Query(sql);
  if (!rows.ok()) return queryFailed(rows.err());
  auto rowFailed = [&](const wyrerr::Err& err) {
    Log(err).Debugf("%s", t.rowLine);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(t.rowMsg), err);
  };
  expect(tiers);
  while (rows->Next()) {
    // A fresh view for every row, because ScanView leaves unselected fields alone and the previous
    // view has been moved from.
    qalmsg::DbTierView v;
    if (wyrerr::Err err = ScanView(*rows, shape, v)) return rowFailed(err);
    // Has to come before the move below, which may leave the view empty.
    if (logEach) Log().Debugf("The tier view is %v", v);
    // An error from the callback stops the read and is returned unchanged, without a log line or
    // the database wrapping, so the caller gets back its own error.
    if (wyrerr::Err err = each(std::move(v))) return err;
  }
  // Next() is false on a failed fetch too: a short list is not the list.
  if (wyrerr::Err err = rows->Err()) return rowFailed(err);
  return nullptr;
}

// The rows of a row-by-row read, as one list.
template <class Row, class Read>
wyrerr::Result<std::vector<Row>> Collect(const Read& read) {
  // Filled through the two callbacks below, which hold references to it; the read must therefore
  // call them before it returns and not keep them.
  std::vector<Row> out;
  auto expect = [&](std::size_t n) { out.reserve(n); };
  auto each = [&](Row&& row) {
    out.push_back(std::move(row));
    // An empty error tells the read to go on with the next row.
    return wyrerr::Err{};
  };
  // On failure the rows collected so far are discarded, so the caller gets either an error or a
  // list and not both.
  if (wyrerr::Err err = read(expect, each)) return err;
  return out;
}

// Joins a view list to Collect by forwarding its two callbacks, which keeps the three public list
// functions to one line each.
wyrerr::Result<std::vector<qalmsg::DbTierView>> ListOf(TiersViewList list, const SqlDB& db) {
  return Collect<qalmsg::DbTierView>([&](const auto& expect, const auto& each) {
    return ForEachInTiersView(db, list, expect, each);
  });
}

// Writes err only on failure, so one variable can be passed through several conversions and keeps
// an earlier error when later columns succeed. If several fail, the last one remains.
wyrtime::Time LocalTime(const std::optional<sqlclient::DateTime>& v, wyrerr::Err& err) {
  NullTime t;
  if (wyrerr::Err e = t.Scan(v)) err = e;
  return t.LocalOrZero();
}

// One status row. Every column is read into an optional so that a tier
// without runs (NULL in every run column) reads with the zero values;
// estimatedspace and estimateforrecall are signed columns.
wyrerr::Err ScanStatus(sqlclient::Rows& rows, qalmsg::DbTierStatusView& s) {
  std::optional<std::uint32_t> id;
  std::optional<std::string> agent, volume, status, details;
  std::optional<std::int32_t> active, recall;
  std::optional<sqlclient::DateTime> nextRun, nextStopRun, start, end, update;
  std::optional<std::uint64_t> runID, migrated, size, deleted, sizeDeleted;
  std::optional<std::int64_t> estimated;
  // The targets follow the column order of the status query. From the seventh on they belong to
  // the latest run, which may not exist.
  wyrerr::Err err = rows.Scan(&id, &agent, &volume, &active, &nextRun, &nextStopRun, &runID,
                              &status, &details, &start, &end, &update, &migrated, &size, &deleted,
                              &sizeDeleted, &estimated, &recall);
  if (err) return err;
  s.ID = id.value_or(0);
  s.AgentName = agent.value_or("");
  s.PrimaryVolume = volume.value_or("");
  s.Active = static_cast<std::uint8_t>(active.value_or(0));
  // A time that can't be converted doesn't end the function: the remaining fields are still filled
  // and the error is returned on the last line, where the caller rejects the row.
  s.NextRun = LocalTime(nextRun, err);
  s.NextStopRun = LocalTime(nextStopRun, err);
  s.LastRunID = runID.value_or(0);
  // The query already replaces a NULL status with the same kind of default; this covers the case
  // where NULL arrives all the same.
  s.LastRunStatus = status.value_or(qalmsg::kYetToStart);
  s.LastErrorDetails = details.value_or("None");
  s.StartTime = LocalTime(start, err);
  s.EndTime = LocalTime(end, err);
  s.LastUpdateTime = LocalTime(update, err);
  s.FilesMigrated = migrated.value_or(0);
  s.DataSize = size.value_or(0);
  s.FilesDeleted = deleted.value_or(0);
  s.DataSizeDeleted = sizeDeleted.value_or(0);
  // Read as signed because the column is, then stored unsigned: ordinary sizes pass unchanged,
  // while a negative value wraps, -1 becoming 18446744073709551615.
  s.EstimatedSpace = static_cast<std::uint64_t>(estimated.value_or(0));
  s.EstimateForRecall = static_cast<std::uint8_t>(recall.value_or(0));
  return err;
}

// The query must take one id and return one count. Both lines are format strings: failLine takes
// the id, countLine the id and the count.
wyrerr::Result<bool> UsedByTiers(const SqlDB& db, std::string_view sql, std::uint32_t id,
                                 std::string_view failLine, std::string_view countLine) {
  std::int64_t n = 0;
  if (wyrerr::Err err = db.db().QueryRow(sql, id).Scan(&n)) {
    Log(err).Warnf(failLine, id);
    // A failed query is returned as an error and not as false, so a caller deciding on a deletion
    // can't mistake it for "not used".
    return err;
  }
  Log().Debugf(countLine, id, n);
  return n > 0;
}

}  // namespace

wyrerr::Result<qalmsg::DbTierView> FindByIDInTiersView(const SqlDB& db, qalmsg::TierIDT id) {
  qalmsg::DbTierView v;
  if (wyrerr::Err err = ScanOneView(db.db().Query(kViewByID, id), v)) {
    // Separates a tier that doesn't exist from a database that couldn't answer: the first becomes
    // ErrUnknownClTier, the second ErrDBAccessFailed with the original error as its cause.
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf("No rows found with tier id %d", id);
      Log().Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownClTier, "Queried tier not found in QOR",
                         wyrerr::Plain(line));
    }
    Log(err).Debugf("Error occurred querying DB with tier id: %d", id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  Log().Debugf("Retrieved details for tier ID: %d, agent-name: %s, PRI: %s, SEC: %s", id,
               v.AgentName, v.PrimaryVolume, v.SecondaryVolume);
  return v;
}

wyrerr::Result<qalmsg::DbTierView> FindByTierNameInTiersView(const SqlDB& db,
                                                             std::string_view agentName,
                                                             std::string_view primaryVolume) {
  qalmsg::DbTierView v;
  // The same two outcomes as the lookup by id, but the cause names the pair, for example "No rows
  // found with tier agent1:vol1".
  if (wyrerr::Err err = ScanOneView(db.db().Query(kViewByName, agentName, primaryVolume), v)) {
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf("No rows found with tier %s:%s", agentName, primaryVolume);
      Log().Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownClTier, "Queried tier not found in QOR",
                         wyrerr::Plain(line));
    }
    Log(err).Debugf("Error occurred querying DB with tier %s:%s", agentName, primaryVolume);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  Log().Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s", agentName,
               primaryVolume, v.ID, v.PrimaryVolume, v.SecondaryVolume);
  return v;
}

// Picks the query, the matching shape and the wording together, which is what keeps ReadList's
// columns and fields aligned. A new list kind needs all three.
wyrerr::Err ForEachInTiersView(const SqlDB& db, TiersViewList list,
                               const std::function<void(std::size_t)>& expect,
                               const std::function<wyrerr::Err(qalmsg::DbTierView&&)>& each) {
  switch (list) {
    case TiersViewList::kCloud: {
      static constexpr ListTexts kTexts{"GetCloudInTiersView",
                                        "%s: Going to fetch cloud details from tiersview",
                                        "Error occurred during query DB for cloud tiers view",
                                        "Error occurred during query DB for  cloud tiers view",
                                        "Error occurred during scan rows for cloud tiers view",
                                        "Error occurred during scan rows for cloud tiers view"};
      return ReadList(db, kViewCloud, Shape::kCloud, kTexts, false, expect, each);
    }
    case TiersViewList::kYBR: {
      static constexpr ListTexts kTexts{"GetYBRInTiersView",
                                        "%s: Going to fetch ybr tier details from tiersview",
                                        "Error occurred during query DB for ybr tiers view",
                                        "Error occurred during query DB for ybr tiers view",
                                        "Error occurred during scan rows for ybr tiers view",
                                        "Error occurred during scan rows for ybr tiers view"};
      return ReadList(db, kViewYBR, Shape::kYBR, kTexts, false, expect, each);
    }
    // Leaves the switch for the common ending below, so an enumerator outside the named ones would
    // read the full list too.
    case TiersViewList::kAll:
      break;
  }
  static constexpr ListTexts kTexts{"GetAllInTiersView",
                                    "%s: Going to fetch all details from tiersview",
                                    "Error occurred during query DB for tiers view",
                                    "Error occurred during query DB for tiers view",
                                    "Error occurred during scan rows for cloud tiers view",
                                    "Error occurred during scan rows for tiers view"};
  // The full list is the only one that logs each row, hence the true.
  return ReadList(db, kViewAll, Shape::kAll, kTexts, true, expect, each);
}

wyrerr::Result<std::vector<qalmsg::DbTierView>> GetAllInTiersView(const SqlDB& db) {
  return ListOf(TiersViewList::kAll, db);
}

wyrerr::Result<std::vector<qalmsg::DbTierView>> GetCloudInTiersView(const SqlDB& db) {
  return ListOf(TiersViewList::kCloud, db);
}

wyrerr::Result<std::vector<qalmsg::DbTierView>> GetYBRInTiersView(const SqlDB& db) {
  return ListOf(TiersViewList::kYBR, db);
}

// Any type other than kMSSQL gets the MySQL text.
std::string TierStatusViewSQL(DatastoreType type) {
  return std::string(type == kMSSQL ? kStatusMSSQL : kStatusMySQL);
}

wyrerr::Err ForEachInTiersStatusView(
    const SqlDB& db, std::chrono::milliseconds deadline,
    const std::function<void(std::size_t)>& expect,
    const std::function<wyrerr::Err(qalmsg::DbTierStatusView&&)>& each) {
  // Fixed once, before the count, so both queries share one time budget: with 500 ms given and 200
  // ms spent on counting, about 300 ms are left for the list.
  const sqlclient::Deadline until = sqlclient::Deadline::After(deadline);
  const std::string sql = TierStatusViewSQL(db.dbType());
  Log().Debugf("%s: Going to fetch all details from tiersstatusview, query: \"%s\"",
               "GetAllInTiersStatusView", sql);
  auto failed = [](const wyrerr::Err& err) {
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB for tiers view",
                       err);
  };
  auto counted = TierCount(db, until);
  auto rows =
      counted.ok() ? db.db().Query(until, sql) : wyrerr::Result<sqlclient::Rows>(counted.err());
  // A deadline that expires this early is an error like any other; only one that expires while
  // rows are being fetched yields a partial list.
  if (!rows.ok()) {
    Log(rows.err()).Debugf("Error occurred during query DB for tiers status view");
    return failed(rows.err());
  }
  // Reading the count is valid here, since rows can only be ok if the count was.
  const std::size_t tiers = *counted;
  expect(tiers);
  std::size_t read = 0;
  while (rows->Next()) {
    qalmsg::DbTierStatusView s;
    if (wyrerr::Err err = ScanStatus(*rows, s)) {
      Log(err).Debugf("Error occurred during scan rows for tiers status view");
      return failed(err);
    }
    if (wyrerr::Err err = each(std::move(s))) return err;
    // Counts the rows the callback has accepted, for the deadline message below.
    ++read;
  }
  if (wyrerr::Err err = rows->Err()) {
    // Only the deadline keeps what was read; any other failure would pass a
    // short list off as the whole one.
    if (!sqlclient::IsCanceled(err)) {
      Log(err).Debugf("Error occurred during scan rows for tiers status view");
      return failed(err);
    }
    Log(err).Debugf("GetAllInTiersStatusView: deadline passed after %d rows", read);
  }
  // Also reached when the deadline cut the list short. The return value doesn't show that, only
  // the log line does, so a caller that needs every tier can't rely on success alone.
  return nullptr;
}

wyrerr::Result<std::vector<qalmsg::DbTierStatusView>> GetAllInTiersStatusView(
    const SqlDB& db, std::chrono::milliseconds deadline) {
  // Since a passed deadline isn't reported as an error, Collect returns the rows read up to then
  // instead of discarding them.
  return Collect<qalmsg::DbTierStatusView>([&](const auto& expect, const auto& each) {
    return ForEachInTiersStatusView(db, deadline, expect, each);
  });
}

wyrerr::Result<bool> IsCloudAccountUsedByTiers(const SqlDB& db, qalmsg::CloudAccountIDT id) {
  return UsedByTiers(db, kCountAccount, id,
                     "Unknown error occurred while querying tier count for cloud account: %d",
                     "Cloud account ID: %d, tier use-count: %d");
}

wyrerr::Result<bool> IsPolicyUsedByTiers(const SqlDB& db, qalmsg::PolicyIDT id) {
  return UsedByTiers(db, kCountPolicy, id,
                     "Unknown error occurred while querying tier count for policy: %d",
                     "Policy ID: %d, tier use-count: %d");
}

// Counts tiers over a policy and its relatives. For id 7 with masterid 3 these are policy 7, the
// policies whose masterid is 3, and policy 3 itself. The condition masterid != 0 keeps policies
// without a master from being taken for one family.
wyrerr::Result<bool> IsPolicyFamilyUsedByTiers(const SqlDB& db, qalmsg::PolicyIDT id) {
  std::int64_t n = 0;
  // The id is bound three times, once for each placeholder of the query.
  if (wyrerr::Err err = db.db().QueryRow(kCountPolicyFamily, id, id, id).Scan(&n)) {
    Log(err).Warnf("Unknown error occurred while querying tier count for policy: %d", id);
    return err;
  }
  Log().Debugf("Policy ID: %d, tier use-count of its family: %d", id, n);
  return n > 0;
}

// Returns one entry per tier row, not per agent. Any failure, even after some rows, returns the
// error alone, so the list is complete whenever there is one.
wyrerr::Result<std::vector<qalmsg::PingEpochsDBResp>> GetAllEpochs(const SqlDB& db) {
  auto rows = db.db().Query(kEpochs, std::string());
  if (!rows.ok()) {
    Log(rows.err()).Warnf("Unknown error occurred while querying for epoch ");
    return rows.err();
  }
  std::vector<qalmsg::PingEpochsDBResp> out;
  while (rows->Next()) {
    // Declared inside the loop so that no value of the previous row can remain.
    std::optional<std::string> col[5];
    if (wyrerr::Err err = rows->Scan(&col[0], &col[1], &col[2], &col[3], &col[4])) {
      Log(err).Warnf("Unknown error occurred while querying for epoch ");
      return err;
    }
    qalmsg::PingEpochsDBResp e;
    // The fields are listed in the column order of kEpochs, so index i means the same in both
    // arrays. With a NULL shadowvolume the copy ends at index 3: id, name and host are set, while
    // volume and epoch keep their initial values.
    std::string* field[5] = {&e.AgentID, &e.AgentName, &e.AgentHost, &e.VolumeName, &e.Epoch};
    // Reading stops at the first NULL column; the row is still kept.
    for (int i = 0; i < 5 && col[i]; ++i) *field[i] = std::move(*col[i]);
    out.push_back(std::move(e));
  }
  // Next() returns false both at the end and on a failed fetch, so only this check tells a
  // complete list from a broken one.
  if (wyrerr::Err err = rows->Err()) {
    Log(err).Warnf("Unknown error occurred while querying for epoch ");
    return err;
  }
  return out;
}

}  // namespace wyrsql
