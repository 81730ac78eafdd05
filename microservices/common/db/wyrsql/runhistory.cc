/*
 * Keeps the history of policy runs in policy_runhistory on MySQL/MariaDB or SQL Server, from
 * creating and migrating the table to adding, finding, counting and deleting runs.
 * RunHistorySchema picks the texts for the dialect, and initRunHistoryJournal applies them in
 * order and prepares statements into file-wide slots. Adding a run and finding one by its id or as
 * a tier's running job go through those slots, so initialization must come first. The search for
 * the last completed run, the delete and the policy count send their text directly and use no
 * slot.
 */
#include "microservices/common/db/wyrsql/runhistory.h"

#include <cstdint>
#include <utility>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/internal/runscan.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::ColumnIs;
using internal::ColumnsExist;
using internal::CreateTableIfMissingSQL;
using internal::IndexExists;
using internal::ReplaceViewSQL;
using internal::RunScan;
using internal::RunSchema;
using internal::TableExists;
using internal::ToDBTime;
using internal::ViewIs;

namespace {

// The slots are shared by the whole process, not held per SqlDB: the lookups below read them
// without using the db they are given.
StmtSlot g_insertRun("runhistory insert");
StmtSlot g_runByID("runhistory by id");
StmtSlot g_runningOfTier("runhistory running of tier");
StmtSlot g_stoppedOfTier("runhistory stopped of tier");
StmtSlot g_statusOfAll("runhistory status of all");

constexpr std::string_view kTable = "policy_runhistory";
constexpr std::string_view kView = "policy_runinfo_latest";

// Both foreign keys need policy_tiers and policy_policies to exist before this table is created.
constexpr std::string_view kMySQLBody =
    "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED, "
    "cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime DATETIME, "
    "lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), errordetails VARCHAR(200), "
    "triggersource VARCHAR(32), stopsource VARCHAR(32), filesmigrated BIGINT UNSIGNED, "
    "datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, "
    "datasizedeleted BIGINT UNSIGNED, estimatedspace BIGINT, estimateforrecall TINYINT, "
    "policyid INT(10) unsigned, PRIMARY KEY (id), INDEX ic_cloudtierid (cloudtierid), "
    "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)";
// SQL Server has no unsigned INT or BIGINT, so the ids and counts are signed here. The tier index
// of the MySQL body has no counterpart in this text; ic_tierstatus, added by the migration step,
// starts with the same column.
constexpr std::string_view kMSSQLBody =
    "id BIGINT NOT NULL IDENTITY(1,1), instance INT, cloudtierid INT NOT NULL, "
    "starttime DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, "
    "status NVARCHAR(32), errordetails NVARCHAR(200), triggersource NVARCHAR(32), "
    "stopsource NVARCHAR(32), filesmigrated BIGINT, datasize BIGINT NOT NULL, "
    "filesdeleted BIGINT, datasizedeleted BIGINT, estimatedspace BIGINT, "
    "estimateforrecall TINYINT, policyid INT, PRIMARY KEY (id), "
    "FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)";

// The default of 0 also fills the rows already there, so older runs pass the "estimateforrecall=
// 0" filter of kLastCompleted; NULL would not. MODIFY has no condition of its own, which is why
// the whole statement is run behind a check of the columns.
constexpr std::string_view kMySQLMigrate =
    "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS estimateforrecall TINYINT DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned, MODIFY errordetails VARCHAR(200)";
// The column counts as migrated only if type, length and nullability all agree: a varchar(100) or
// a NOT NULL column still gets the MODIFY. Keep this in step with the MODIFY above, or the check
// never holds and the ALTER runs on every start.
constexpr std::string_view kMySQLErrorDetailsDone =
    "DATA_TYPE = 'varchar' AND CHARACTER_MAXIMUM_LENGTH = 200 AND IS_NULLABLE = 'YES'";
// An unnamed ADD FOREIGN KEY IF NOT EXISTS would add a second key on every
// start, so the key is looked for in this schema first.
constexpr std::string_view kMySQLFKCount =
    "SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND "
    "REFERENCED_TABLE_NAME IS NOT NULL";
constexpr std::string_view kMySQLAddFK =
    "ALTER TABLE policy_runhistory ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id)";
// Must equal the name spelled out in both CREATE INDEX texts below, since the check for an
// existing index goes by this constant.
constexpr std::string_view kRunningIndex = "ic_tierstatus";
constexpr std::string_view kMySQLRunningIndex =
    "CREATE INDEX IF NOT EXISTS ic_tierstatus ON policy_runhistory (cloudtierid, status)";
// The tier comes first in the index, so a search for one tier's runs can use it whatever the
// status.
constexpr std::string_view kMSSQLRunningIndex =
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ic_tierstatus') BEGIN CREATE INDEX "
    "ic_tierstatus ON policy_runhistory (cloudtierid, status) END";
// One batch of three steps, each with its own test, so it can be sent again to a table that is
// partly or fully migrated. The presence of estimatedspace stands for both estimate columns, as
// they are added together. The policy key comes with its column, so this dialect needs no separate
// key step.
constexpr std::string_view kMSSQLMigrate =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'estimatedspace') BEGIN ALTER TABLE policy_runhistory "
    "ADD estimatedspace BIGINT DEFAULT 0, estimateforrecall TINYINT DEFAULT 0 END "
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'policyid') BEGIN ALTER TABLE policy_runhistory ADD "
    "policyid int FOREIGN KEY REFERENCES policy_policies(id) END "
    "IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'errordetails' AND NOT (DATA_TYPE = 'nvarchar' AND "
    "CHARACTER_MAXIMUM_LENGTH = 200 AND IS_NULLABLE = 'YES')) BEGIN ALTER TABLE "
    "policy_runhistory ALTER COLUMN errordetails nvarchar(200) END";

// Each tier's run with the highest id, as a join on a derived table of
// those ids: a filter "id IN (SELECT MAX(id) ... GROUP BY cloudtierid)"
// made the server fetch every run of every tier it joined and test each.
// The tier comes from the derived table, so that a join on the view's
// cloudtierid looks the tier up there and then reads one run by its key.
// The columns are the table's, in its order (MySQL/MariaDB: all
// seventeen; SQL Server: without policyid, as before).
#define WYR_LATEST_RUN_VIEW(POLICYID)                                                           \
  "SELECT policy_runhistory.id, policy_runhistory.instance, newest.cloudtierid, "               \
  "policy_runhistory.starttime, policy_runhistory.endtime, policy_runhistory.lastupdatedtime, " \
  "policy_runhistory.status, policy_runhistory.errordetails, policy_runhistory.triggersource, " \
  "policy_runhistory.stopsource, policy_runhistory.filesmigrated, policy_runhistory.datasize, " \
  "policy_runhistory.filesdeleted, policy_runhistory.datasizedeleted, "                         \
  "policy_runhistory.estimatedspace, policy_runhistory.estimateforrecall" POLICYID              \
  " FROM (SELECT cloudtierid, MAX(id) AS id FROM policy_runhistory GROUP BY cloudtierid) "      \
  "newest INNER JOIN policy_runhistory ON policy_runhistory.id = newest.id"
// Example: if tier 5 has runs 3, 8 and 12, the derived table gives (5, 12) and the join reads run
// 12 alone. A tier without runs has no row in the view.
constexpr std::string_view kMySQLViewSelect = WYR_LATEST_RUN_VIEW(", policy_runhistory.policyid");
constexpr std::string_view kMSSQLViewSelect = WYR_LATEST_RUN_VIEW("");
#undef WYR_LATEST_RUN_VIEW
// MySQL/MariaDB: the view is current when it has these columns and reads
// the derived table (views of older starts filtered with IN).
constexpr std::string_view kMySQLViewColumns =
    "id,instance,cloudtierid,starttime,endtime,lastupdatedtime,status,errordetails,triggersource,"
    "stopsource,filesmigrated,datasize,filesdeleted,datasizedeleted,estimatedspace,"
    "estimateforrecall,policyid";
// The server stores a view's text with its names in backquotes, so the alias is looked for in that
// form. Renaming the alias in the view means changing it here too.
constexpr std::string_view kMySQLViewMark = "`newest`";

// Sixteen columns and sixteen placeholders; the id is left out because the server assigns it. The
// order must match the arguments in AddToRunHistoryJournal and the sample values in
// initRunHistoryJournal.
constexpr std::string_view kInsert =
    "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, "
    "status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?)";
// Added to the insert on SQL Server so that the same batch returns the new id. SCOPE_IDENTITY
// leaves out ids that a trigger's own inserts create.
constexpr std::string_view kScopeIdentity = "; select SCOPE_IDENTITY()";
// The column order has to fit what RunScan reads with stop source and estimates switched on.
// policyid is not selected, so a run found by id comes back without its policy.
constexpr std::string_view kByID =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
    "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted, estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = ? ";
// Has no estimate columns, so it must be read by a RunScan with estimates switched off. The
// trailing blank is needed: a WHERE clause is appended directly.
constexpr std::string_view kOfTierColumns =
    "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
    "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted FROM policy_runhistory ";
constexpr std::string_view kStatusOfAll =
    "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ";
// Runs that only estimate a recall are left out. The ascending order matters, because the reader
// keeps the last id it sees.
constexpr std::string_view kLastCompleted =
    "SELECT id FROM policy_runhistory WHERE cloudtierid = ? AND status = 'completed' AND "
    "estimateforrecall= 0 ORDER BY id ASC";
constexpr std::string_view kDeleteOfTier = "DELETE FROM policy_runhistory WHERE cloudtierid = ?";
constexpr std::string_view kCountPolicy =
    "SELECT COUNT(*) FROM policy_runhistory where policyid = ?";

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// Takes off the part below a second: 10:00:00.9 becomes 10:00:00. Otherwise MySQL, which by
// default rounds a fraction for a plain DATETIME column, would store 10:00:01.
wyrtime::Time CutToSecond(const wyrtime::Time& t) {
  return t.Add(-wyrtime::Duration(t.Nanosecond()));
}

}  // namespace

// Only builds text and touches no database, so it can be called at any time. Any type other than
// kMSSQL gets the MySQL texts.
RunHistorySchemaSQL RunHistorySchema(DatastoreType type) {
  const bool ms = type == kMSSQL;
  RunHistorySchemaSQL s;
  s.create = CreateTableIfMissingSQL(type, kTable, ms ? kMSSQLBody : kMySQLBody);
  s.migrate = ms ? kMSSQLMigrate : kMySQLMigrate;
  // On SQL Server both fields stay empty, and MigrateRunHistory takes the empty count query as the
  // sign to skip the key step.
  if (!ms) {
    s.fkOnPolicyCount = kMySQLFKCount;
    s.addPolicyFK = kMySQLAddFK;
  }
  s.runningIndex = ms ? kMSSQLRunningIndex : kMySQLRunningIndex;
  s.view = ReplaceViewSQL(type, kView, ms ? kMSSQLViewSelect : kMySQLViewSelect);
  s.insert = std::string(kInsert) + std::string(ms ? kScopeIdentity : "");
  s.byID = kByID;
  // "running" exactly: both servers compare texts without regard to case
  // under their usual collations.
  s.runningOfTier = std::string(kOfTierColumns) +
                    (ms ? "WHERE cloudtierid = ? AND status COLLATE Latin1_General_BIN2 = 'running'"
                        : "WHERE cloudtierid = ? AND status = CAST('running' AS BINARY)");
  // Here the comparison follows the column's collation, unlike the one for "running": under a
  // collation that ignores case, "Stopped" matches too.
  s.stoppedOfTier = std::string(kOfTierColumns) + "WHERE cloudtierid = ? AND status = 'stopped'";
  s.statusOfAll = kStatusOfAll;
  return s;
}

// Needs the migrated table, since the view names the estimate columns and, on MySQL/MariaDB,
// policyid. The first text of the pair asks whether the view is already current, the second
// replaces it.
wyrerr::Err managePolicyRunHistoryView(const SqlDB& db) {
  return RunSchema(
      db, {ViewIs(kView, kMySQLViewColumns, kMySQLViewMark), RunHistorySchema(db.dbType()).view},
      "Error creating view for run information for latest");
}

namespace {

// Brings a table from an earlier start up to date: columns, then the policy key, then the index.
// The key step must follow the columns because it refers to policyid. The first failure ends the
// sequence, and a later start can pick it up, since each step tests for its own result.
wyrerr::Err MigrateRunHistory(const SqlDB& db, const RunHistorySchemaSQL& s) {
  constexpr std::string_view kStep = "Error altering run-history table";
  const std::string migrated =
      ColumnsExist(kTable, {"estimatedspace", "estimateforrecall", "policyid"}) + " AND " +
      ColumnIs(kTable, "errordetails", kMySQLErrorDetailsDone);
  if (wyrerr::Err err = RunSchema(db, {migrated, s.migrate}, kStep)) return err;
  if (!s.fkOnPolicyCount.empty()) {
    // The count becomes a yes-or-no test: 0 keys on policyid means the key is still to be added, 1
    // or more means the step is done.
    if (wyrerr::Err err = RunSchema(db, {"(" + s.fkOnPolicyCount + ") <> 0", s.addPolicyFK}, kStep))
      return err;
  }
  return RunSchema(db, {IndexExists(kTable, kRunningIndex), s.runningIndex}, kStep);
}

}  // namespace

// Creates the table, migrates it, renews the view and then prepares the statements. Each step
// relies on the one before, so after the first error the rest are skipped and that error is
// returned. Statements prepared before a failure are not closed here.
wyrerr::Err internal::initRunHistoryJournal(SqlDB& db) {
  const RunHistorySchemaSQL s = RunHistorySchema(db.dbType());
  wyrerr::Err err =
      RunSchema(db, {TableExists(kTable), s.create}, "Error creating run-history table");
  if (!err) err = MigrateRunHistory(db, s);
  if (!err) err = managePolicyRunHistoryView(db);
  // Owns nothing: it refers to the texts in s and to the packed arguments below, so those must be
  // named variables that live until the loop is done.
  struct Prep {
    StmtSlot& slot;
    const std::string& sql;
    std::string_view what;
    std::span<const sqlclient::Value> like;
  };
  // As AddToRunHistoryJournal binds them.
  const qalmsg::DbRunHistory run{};
  const sqlclient::DateTime at{2000, 1, 1};
  // Order and C++ types follow the insert's real arguments. The estimate kind is an int32 here
  // because AddToRunHistoryJournal converts it to one before binding, so a change to either place
  // belongs in both.
  const auto insertLike = sqlclient::PackArgs(
      run.Instance, run.ClTierID, at, at, at, run.Status, run.ErrorDetails, run.TriggerSource,
      run.StopSource, run.FilesMigrated, run.DataSize, run.FilesDeleted, run.DataSizeDeleted,
      run.EstimatedSpace, std::int32_t{0}, run.PolicyID);
  const auto idLike = sqlclient::PackArgs(run.ID);
  const auto tierLike = sqlclient::PackArgs(run.ClTierID);
  // The status appears twice: first the new value, last the one that rows must have now to be
  // changed.
  const auto statusLike = sqlclient::PackArgs(run.Status, run.ErrorDetails, run.Status);
  const Prep preps[] = {
      {g_insertRun, s.insert, "Error preparing statement for inserting to run-history table",
       insertLike},
      {g_runByID, s.byID, "Error preparing statement for query by ID run-history table", idLike},
      {g_runningOfTier, s.runningOfTier,
       "Error preparing statement for query by tier(running) from run-history table", tierLike},
      {g_stoppedOfTier, s.stoppedOfTier,
       "Error preparing statement for query by tier(stopped) from run-history table", tierLike},
      {g_statusOfAll, s.statusOfAll,
       "Error preparing statement for updating status for all running jobs in run-history "
       "table",
       statusLike},
  };
  for (const Prep& p : preps) {
    if (err) break;
    // The text was already chosen for the dialect in RunHistorySchema, so the same one is passed
    // for both text arguments.
    if (wyrerr::Err e = db.Prepare(p.slot, p.sql, p.sql, p.like)) {
      err = wyrerr::New(wyrerr::ErrInitDBFailed, std::string(p.what), e);
    }
  }
  // The one log line for a failure in any step above; the error itself tells which.
  if (err) Log(qlog::kOpInit, err).Errorf("Run history table Initialization failed");
  return err;
}

void internal::finiRunHistoryJournal(SqlDB& db) {
  db.CloseStmt(g_statusOfAll);
  db.CloseStmt(g_runByID);
  db.CloseStmt(g_runningOfTier);
  db.CloseStmt(g_insertRun);
}

// Stores a new run and returns a copy of it with the id the server assigned; the caller's record
// is not changed. Any ID set in the input is ignored.
wyrerr::Result<qalmsg::DbRunHistory> AddToRunHistoryJournal(const SqlDB& db,
                                                            const qalmsg::DbRunHistory& run) {
  const sqlclient::DateTime start = ToDBTime(CutToSecond(run.StartTime));
  const sqlclient::DateTime end = ToDBTime(CutToSecond(run.EndTime));
  const std::int32_t estimateKind = run.EstimateForRecall;
  // The start time is bound twice, the second time as lastupdatedtime: a new run counts as last
  // updated when it started.
  auto id = db.InsertWrapperStmt(
      g_insertRun, run.Instance, run.ClTierID, start, end, start, run.Status, run.ErrorDetails,
      run.TriggerSource, run.StopSource, run.FilesMigrated, run.DataSize, run.FilesDeleted,
      run.DataSizeDeleted, run.EstimatedSpace, estimateKind, run.PolicyID);
  if (!id.ok()) {
    std::string msg =
        vfmt::Sprintf("Error adding new run details to WYR, cloud-tier: %d", run.ClTierID);
    Log(qlog::kOpCreate, id.err()).Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, id.err());
  }
  // The copy keeps the caller's times with their fractions, while the row holds whole seconds. A
  // run read back can therefore differ from this one by less than a second.
  qalmsg::DbRunHistory out = run;
  out.ID = static_cast<qalmsg::RunIDT>(*id);
  Log(qlog::kOpCreate)
      .Debugf("Added new run to run history, run: %d, cloud tier ID: %d", out.ID, out.ClTierID);
  return out;
}

// Tells a missing run apart from a failed query: no row gives ErrUnknownRunInfo, anything else
// ErrDBAccessFailed. Callers can so treat an unknown id as an answer and not as a database fault.
wyrerr::Result<qalmsg::DbRunHistory> FindByRunIDInRunHistory(const SqlDB& db, qalmsg::RunIDT id) {
  (void)db;
  qalmsg::DbRunHistory r;
  RunScan scan({.stopSource = true, .estimate = true});
  sqlclient::Row row = db.Stmt(g_runByID).QueryRow(id);
  // A failed query also surfaces here, since QueryRow returns no error of its own; that is why the
  // one check covers both cases.
  if (wyrerr::Err err = scan.Read(row, r)) {
    if (sqlclient::IsNoRows(err)) {
      std::string cause = vfmt::Sprintf("No rows found with run ID: %d", id);
      Log(qlog::kOpRead).Debugf("%s", cause);
      return wyrerr::New(wyrerr::ErrUnknownRunInfo, "Queried run details not found in WYR",
                         wyrerr::Plain(cause));
    }
    Log(qlog::kOpRead, err).Debugf("Error occurred querying DB with run ID: %d", id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  Log(qlog::kOpRead)
      .Debugf("Retrieved run information for run: %d, cloud tier ID: %d", r.ID, r.ClTierID);
  return r;
}

// Finds a run of the tier whose status is exactly "running"; having none is reported as
// ErrNoRunningJobs, not as an empty record. The query sets no order, so if a tier had two such
// runs, either could come back. The estimate fields are not read.
wyrerr::Result<qalmsg::DbRunHistory> FindRunningJobInRunHistory(const SqlDB& db,
                                                                qalmsg::TierIDT tier) {
  (void)db;
  qalmsg::DbRunHistory r;
  RunScan scan({.stopSource = true, .estimate = false});
  sqlclient::Row row = db.Stmt(g_runningOfTier).QueryRow(tier);
  if (wyrerr::Err err = scan.Read(row, r)) {
    if (sqlclient::IsNoRows(err)) {
      std::string cause = vfmt::Sprintf("No running jobs found for cloud tier ID: %d", tier);
      Log(qlog::kOpRead).Debugf("%s", cause);
      return wyrerr::New(wyrerr::ErrNoRunningJobs, "No running jobs found for cloud tier",
                         wyrerr::Plain(cause));
    }
    Log(qlog::kOpRead, err)
        .Debugf("Error occurred querying DB for run information for tier ID: %d", tier);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB");
  }
  Log(qlog::kOpRead)
      .Debugf("Retrieved runing job information for tier: %d, run ID: %d", tier, r.ID);
  return r;
}

// Returns a record in which only the ID is filled in. If the tier has no completed run, the result
// is an untouched record without an error, so callers have to look at the ID.
wyrerr::Result<qalmsg::DbRunHistory> FindLastCompletedJobInRunHistory(const SqlDB& db,
                                                                      qalmsg::TierIDT tier) {
  auto rows = db.db().Query(kLastCompleted, tier);
  if (!rows.ok()) {
    Log(qlog::kOpRead, rows.err()).Warnf("Error quering completed jobs for tier id %v", tier);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during DB access for querying ",
                       rows.err());
  }
  constexpr std::string_view kScanMsg = "Error occurred during DB access for run history ";
  qalmsg::DbRunHistory out;
  // Goes through all matching ids and lets each overwrite the one before: with 4, 9 and 15 the
  // result is 15, the newest.
  while (rows->Next()) {
    qalmsg::RunIDT id = 0;
    if (wyrerr::Err err = rows->Scan(&id)) {
      // Leaving in the middle of the rows, so the result set is closed by hand before returning.
      rows->Close();
      Log(qlog::kOpRead, err).Warnf("Error scanning run history details");
      return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kScanMsg), err);
    }
    out.ID = id;
  }
  // A fetch that fails also ends Next(): the id kept so far need not be the
  // newest.
  if (wyrerr::Err err = rows->Err()) {
    Log(qlog::kOpRead, err).Warnf("Error scanning run history details");
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kScanMsg), err);
  }
  return out;
}

// Runs inside the caller's transaction and neither commits nor rolls back; after an error that is
// up to the caller. A tier without runs is no error, as a DELETE that matches nothing succeeds.
wyrerr::Err DeletefromRunHistoryForTierIDwithTx(const SqlDB& db, sqlclient::Tx& tx,
                                                qalmsg::TierIDT tier) {
  (void)db;
  auto r = tx.Exec(kDeleteOfTier, tier);
  if (!r.ok()) {
    std::string msg = vfmt::Sprintf("Deleting an entry with tierid: %d from run history failed, %v",
                                    tier, r.err());
    Log(qlog::kOpDelete, r.err()).Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, r.err());
  }
  return nullptr;
}

// Tells whether any run refers to the policy, for example true for a count of 3. COUNT yields a
// row even when nothing matches, so an unused policy gives 0 and false, not a no-rows error. A
// database error is passed on as it is, without logging.
wyrerr::Result<bool> CheckForPolicyIDInRHist(const SqlDB& db, qalmsg::PolicyIDT policy) {
  std::int64_t n = 0;
  if (wyrerr::Err err = db.db().QueryRow(kCountPolicy, policy).Scan(&n)) return err;
  return n != 0;
}

}  // namespace wyrsql
