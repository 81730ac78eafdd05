/*
 * Keeps the integrity tool's run history in one table: an init step creates the table and prepares
 * the write statements into file-level slots, and the writers and readers build on that.
 * initIntegrityRunHistoryJournal has to succeed before a writer is called, since the writers
 * execute what those slots hold; the readers send their query text directly and need just the
 * table. A run counts as running by its status text, so the updates find rows by that text and not
 * by id. Failed writes come back as ErrDBAccessFailed around the client's error, failed reads as
 * the client gave them.
 */
#include "microservices/common/db/wyrsql/integrity.h"

#include <utility>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/qalmsg/integrity.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::CreateTableIfMissingSQL;
using internal::RunSchema;
using internal::TableExists;
using internal::ToDBTime;

namespace {

// Shared by the whole process: the init step fills the slots and the writers look their statements
// up by them.
StmtSlot g_insertIntegrity("integrity insert");
StmtSlot g_statusIntegrity("integrity status");
StmtSlot g_lastUpdateIntegrity("integrity last update");

constexpr std::string_view kTable = "integrity_runhistory";
constexpr std::string_view kMySQLBody =
    "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, starttime DATETIME NOT NULL, endtime DATETIME, "
    "lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), PRIMARY KEY (id)";
constexpr std::string_view kMSSQLBody =
    "id BIGINT NOT NULL IDENTITY(1,1), starttime DATETIME NOT NULL, endtime DATETIME, "
    "lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32), PRIMARY KEY (id)";
constexpr std::string_view kInsert =
    "INSERT INTO integrity_runhistory (starttime, lastupdatedtime, status) VALUES (?, ?, ?)";
// Joined to the insert for SQL Server, so that one batch both adds the row and returns its new
// identity value.
constexpr std::string_view kScopeIdentity = "; select SCOPE_IDENTITY()";
// Parameters in order: new status, last update, end, then the status to look for. Exec and the
// sample arguments in the init step must keep this order.
constexpr std::string_view kStatus =
    "UPDATE integrity_runhistory SET status = ?, lastupdatedtime = ?, endtime = ?  WHERE status "
    "= ? ";
constexpr std::string_view kLastUpdate =
    "UPDATE integrity_runhistory SET lastupdatedtime = ? WHERE status = ? ";
// The cast makes the comparison bytewise; under a collation that ignores case, "RUNNING" would
// match as well. Ordering by id picks the row added last even when several carry the same last
// update, as they do after an update of all running rows.
constexpr std::string_view kMySQLNewest =
    "SELECT id, lastupdatedtime FROM integrity_runhistory WHERE status = CAST(? AS BINARY) "
    "ORDER BY id DESC LIMIT 1";
// The binary collation does for SQL Server what the cast does for MySQL: the status must match in
// case too.
constexpr std::string_view kMSSQLNewest =
    "SELECT TOP(1) id, lastupdatedtime FROM integrity_runhistory WHERE status COLLATE "
    "Latin1_General_BIN2 = ? ORDER BY id DESC;";

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// Taken once per write, for all its time columns.
sqlclient::DateTime NowForDB() {
  wyrtime::Time now = RunClock().Now();
  // Subtracting the nanosecond part drops the fraction: 10:00:00.800 becomes 10:00:00. MySQL
  // rounds a fraction stored in a plain DATETIME, which would put that row at 10:00:01, ahead of
  // the clock.
  return ToDBTime(now.Add(-wyrtime::Duration(now.Nanosecond())));
}

// The newest row reading "Running" in exactly that case, its id and last
// update as text.
wyrerr::Err ReadNewestRunning(const SqlDB& db, std::string& id, std::string& last) {
  // The targets follow the SELECT list, id first. Finding no row is also reported as an error, so
  // callers have to tell it apart with IsNoRows.
  return db.db()
      .QueryRow(db.Pick(kMySQLNewest, kMSSQLNewest), qalmsg::kIntegrityRunning)
      .Scan(&id, &last);
}

}  // namespace

IntegritySchemaSQL IntegritySchema(DatastoreType type) {
  // Any type other than kMSSQL gets the MySQL texts.
  const bool ms = type == kMSSQL;
  IntegritySchemaSQL s;
  s.create = CreateTableIfMissingSQL(type, kTable, ms ? kMSSQLBody : kMySQLBody);
  s.insert = std::string(kInsert) + std::string(ms ? kScopeIdentity : "");
  s.status = kStatus;
  s.lastUpdate = kLastUpdate;
  s.newestRunning = ms ? kMSSQLNewest : kMySQLNewest;
  return s;
}

// Creates the table, then prepares the three writes, and stops at the first error, which is logged
// once and returned. Running it against an existing table is fine, as the create statement is
// conditional.
wyrerr::Err internal::initIntegrityRunHistoryJournal(SqlDB& db) {
  const IntegritySchemaSQL s = IntegritySchema(db.dbType());
  wyrerr::Err err = RunSchema(db, {TableExists(kTable), s.create},
                              "Error creating qorintegrity run-history table");
  constexpr std::string_view kStatusMsg =
      "Error preparing statement for updating status for all running jobs in run-history table";
  // Holds just references and a view, so the schema texts and the packed samples below must
  // outlive the loop.
  struct Prep {
    StmtSlot& slot;
    const std::string& sql;
    std::string_view what;
    std::span<const sqlclient::Value> like;
  };
  // Sample arguments for preparing; their values are never stored. What counts is that their types
  // and order match what the writers pass later.
  const sqlclient::DateTime at{2000, 1, 1};
  const std::string_view status;
  const auto insertLike = sqlclient::PackArgs(at, at, status);
  const auto statusLike = sqlclient::PackArgs(status, at, at, status);
  const auto lastUpdateLike = sqlclient::PackArgs(at, status);
  const Prep preps[] = {
      {g_insertIntegrity, s.insert, "Error preparing statement for inserting to run-history table",
       insertLike},
      {g_statusIntegrity, s.status, kStatusMsg, statusLike},
      {g_lastUpdateIntegrity, s.lastUpdate, kStatusMsg, lastUpdateLike},
  };
  for (const Prep& p : preps) {
    // Also covers a failed RunSchema: with err already set, nothing is prepared.
    if (err) break;
    if (wyrerr::Err e = db.Prepare(p.slot, p.sql, p.sql, p.like)) {
      err = wyrerr::New(wyrerr::ErrInitDBFailed, std::string(p.what), e);
    }
  }
  if (err) {
    Log(qlog::kOpInit, err)
        .Errorf("Integrity Run history table Initialization failed, err %v", err);
  }
  return err;
}

wyrerr::Err AddToIntegrityRunHistoryJournal(const SqlDB& db, std::string_view status) {
  // One reading serves both columns, so a new row's start and last update are equal; its end stays
  // NULL.
  const sqlclient::DateTime now = NowForDB();
  auto id = db.InsertWrapperStmt(g_insertIntegrity, now, now, status);
  if (!id.ok()) {
    std::string msg = vfmt::Sprintf("Error adding new run details to WYR, err %v", id.err());
    Log(qlog::kOpCreate, id.err()).Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, id.err());
  }
  Log(qlog::kOpCreate).Debugf("Added qorintegrity run, id: %d", *id);
  return nullptr;
}

wyrerr::Err UpdateIntegrityStausInRunHistory(const SqlDB& db, std::string_view status) {
  (void)db;
  const sqlclient::DateTime now = NowForDB();
  // Matching no row is still a success, so closing runs when none is running returns nullptr. The
  // end is set whatever the new status is.
  auto r = db.Stmt(g_statusIntegrity).Exec(status, now, now, qalmsg::kIntegrityRunning);
  if (!r.ok()) {
    std::string msg = vfmt::Sprintf("Failed to set the status for qor integrity, err: %v", r.err());
    Log(qlog::kOpModify, r.err()).Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, r.err());
  }
  Log(qlog::kOpModify).Debugf("Updated qorintegrity running status");
  return nullptr;
}

wyrerr::Err UpdateIntegrityLastUpdateInRunHistory(const SqlDB& db) {
  (void)db;
  // Leaves status and end alone, so a run that has already been closed is not touched.
  auto r = db.Stmt(g_lastUpdateIntegrity).Exec(NowForDB(), qalmsg::kIntegrityRunning);
  if (!r.ok()) {
    std::string msg = vfmt::Sprintf("Failed to set the status for qor integrity, err: %v", r.err());
    Log(qlog::kOpModify, r.err()).Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, r.err());
  }
  Log(qlog::kOpModify).Debugf("Updated qorintegrity last update time");
  return nullptr;
}

// Rewrites the text into RFC 3339 and leaves all range checks to the parser: "2024-05-01 10:00:00"
// becomes "2024-05-01T10:00:00Z".
wyrerr::Result<wyrtime::Time> ParseIntegrityTime(std::string_view text) {
  std::string rfc(text);
  if (auto blank = rfc.find(' '); blank != std::string::npos) rfc[blank] = 'T';
  // A zone, when there is one, follows the seconds: "Z" or a signed offset.
  bool zoned = false;
  // 19 is the length of "2024-05-01T10:00:00". Searching just behind it keeps the dashes of the
  // date from passing for an offset: the tail ".123" has no zone, "+02:00" has one.
  if (rfc.size() > 19) {
    std::string_view tail = std::string_view(rfc).substr(19);
    zoned = tail.find_first_of("Zz+-") != std::string_view::npos;
  }
  // An empty text turns into "Z", which the parser rejects like other bad input.
  if (!zoned) rfc += 'Z';
  return wyrtime::ParseRFC3339(rfc);
}

wyrerr::Result<wyrtime::Time> GetLastModifiedTimeForIntegrityRunningHistory(const SqlDB& db) {
  std::string id, last;
  if (wyrerr::Err err = ReadNewestRunning(db, id, last)) return err;
  auto t = ParseIntegrityTime(last);
  // Logged for a failed parse too, hence the zero time in place of a value that isn't there.
  Log(qlog::kOpRead, t.err())
      .Debugf("qor integrity last modified time:%v, time:%v, err:%v\n", last,
              t.ok() ? *t : wyrtime::Time(), t.err());
  return t;
}

wyrerr::Result<bool> CheckRunningHistoryStatusForIntegrity(const SqlDB& db) {
  std::string id, last;
  wyrerr::Err err = ReadNewestRunning(db, id, last);
  // Has to come before the general error check: no running row is an ordinary answer here, while a
  // real failure must not read as "not running".
  if (sqlclient::IsNoRows(err)) {
    Log(qlog::kOpRead, err).Debugf("No running entry found for qor entry err: %v", err);
    return false;
  }
  if (err) {
    Log(qlog::kOpRead, err)
        .Errorf("Error while fetching qor integrity running status, err: %v", err);
    return err;
  }
  return true;
}

}  // namespace wyrsql
