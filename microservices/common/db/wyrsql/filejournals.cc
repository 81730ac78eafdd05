/*
 * Creates and upgrades the object, chunk, file and metadata journal tables on MySQL/MariaDB and
 * SQL Server, and prepares the statements that use them. FileJournalsSchema builds the SQL for one
 * dialect; each init function applies its share through Change and then prepares into the slots
 * below, which the matching fini function closes. Foreign keys fix the order: the policy tables
 * come first, then the object, chunk and file journals. A failed create or prepare ends the step,
 * whereas a failed trigger or offset rename does not.
 */
#include "microservices/common/db/wyrsql/filejournals.h"

#include <span>
#include <tuple>
#include <utility>

#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::AddColumnIfMissingSQL;
using internal::ApplySchemaChange;
using internal::ColumnIs;
using internal::ColumnsExist;
using internal::CreateTableIfMissingSQL;
using internal::IndexExists;
using internal::manageCoreChunkTriggers;
using internal::manageCoreMetadataJournalTriggers;
using internal::TableExists;

namespace {

// One slot per prepared statement, at namespace scope so that the init functions, the accessors
// and the fini functions share it. A new slot needs both a Prepare in an init function and a
// CloseStmt in its fini function.
StmtSlot g_selectObject("object journal select");
StmtSlot g_selectChunkObject("chunk journal object");
StmtSlot g_selectChunkObjectUTC("chunk journal object with time");
StmtSlot g_selectFileChunks("file journal chunks");
StmtSlot g_selectFileTime("file journal time");
StmtSlot g_dueFiles("file monitor due files");
StmtSlot g_dueFilesAfter("file monitor due files after");
StmtSlot g_insertMetadata("metadata journal insert");
StmtSlot g_selectMetadata("metadata journal select");
StmtSlot g_updateMetadata("metadata journal update");
StmtSlot g_selectMetadataName("metadata journal name");

// MySQL wants a foreign key column to match the referenced integer in size and sign, so source and
// target are unsigned like the ids they point to. usecount is signed and nullable, which is the
// layout that initObjectJournal tests for.
constexpr std::string_view kMySQLObjectBody =
    "objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, target INT UNSIGNED NOT NULL, "
    "bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT SIGNED, "
    "PRIMARY KEY (objectid), FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), INDEX ih_object (hash), "
    "INDEX it_object (target), INDEX ib_object (bucket), INDEX ie_object (enckey), "
    "INDEX iu_object (usecount)";
// SQL Server has no unsigned INT. The indexes are absent here because manageObjectIndexes adds
// them one by one.
constexpr std::string_view kMSSQLObjectBody =
    "objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, "
    "bucket NVARCHAR(64) NOT NULL, size INT, hash CHAR(64) NOT NULL, enckey BIGINT, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), usecount INT, PRIMARY KEY (objectid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id)";

// UNIQUE on objectid allows one chunk per object, and the cascade removes the chunk row together
// with its object. The time moves on with every change of the row.
constexpr std::string_view kMySQLChunkBody =
    "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL UNIQUE, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE CASCADE";
// There is no ON UPDATE clause in SQL Server, so this default sets the time on insert only; a
// later change depends on the trigger that initChunkJournal installs.
constexpr std::string_view kMSSQLChunkBody =
    "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL UNIQUE, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE CASCADE";

// There is no primary key, because a file has one row per chunk and a chunk may appear in several
// files. The foreign key does not cascade, so a chunk cannot be deleted while a row here names it.
constexpr std::string_view kMySQLFileBody =
    "fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid), INDEX ic_file (chunkid), "
    "INDEX if_file (fileid)";
constexpr std::string_view kMSSQLFileBody =
    "fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid)";

// Serves both dialects. UNIQUE keeps one row per file, so a second plain insert for the same
// fileid fails.
constexpr std::string_view kMonitorBody =
    "fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL, UNIQUE (fileid)";

// isYBRProcessed needs its default: insertMetadata does not name the column, so new rows start at
// 0.
constexpr std::string_view kMySQLMetadataBody =
    "fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, parentid VARCHAR(36) NOT NULL, "
    "name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, "
    "isYBRProcessed TINYINT NOT NULL DEFAULT 0, metadata TEXT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (fileid), FOREIGN KEY (source) REFERENCES policy_tiers(id)";
constexpr std::string_view kMSSQLMetadataBody =
    "fileid VARCHAR(36) NOT NULL, source INT NOT NULL, parentid VARCHAR(36) NOT NULL, "
    "name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, "
    "isYBRProcessed TINYINT NOT NULL DEFAULT 0, metadata TEXT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (fileid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id)";

// Ends in a comma so that a time expression can be put between head and tail. Without it size is
// the sixth column of the result; with it the time is sixth and size seventh. Code that scans the
// rows depends on these positions.
constexpr std::string_view kChunkObjectHead =
    "SELECT core_object_journal.objectid, core_object_journal.target, "
    "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, ";
constexpr std::string_view kChunkObjectTail =
    "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid "
    "= ?";

// Restricted to this database (MySQL/MariaDB) or schema (SQL Server): a
// same-named table elsewhere on the server must not be altered here.
constexpr std::string_view kFindCascadeKey =
    "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner "
    "join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
    "and ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
    "tab.TABLE_NAME='core_file_journal' and tab.CONSTRAINT_SCHEMA=";

// The test looks for the index name alone, not for its table. Index names must therefore be unique
// across the tables of the database, or the second index is silently left out. The names go into
// the text unquoted, so pass only fixed identifiers.
std::string IndexIfMissingSQL(std::string_view name, std::string_view table,
                              std::string_view column) {
  return vfmt::Sprintf(
      "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='%s') BEGIN CREATE INDEX %s ON "
      "%s (%s) END",
      name, name, table, column);
}

qlog::LogFields Log(std::string_view module = qlog::kModData, wyrerr::Err err = nullptr) {
  return qlog::LogFields{module, qlog::kOpInit, std::move(err)};
}

// A change of the layout, made unless the catalogue says it is (`done`,
// MySQL/MariaDB only).
wyrerr::Err Change(const SqlDB& db, std::string done, const std::string& sql) {
  return ApplySchemaChange(db, {std::move(done), sql});
}

// SQL Server batches that test the catalogue themselves.
wyrerr::Err ChangeAll(const SqlDB& db, const std::vector<std::string>& sqls) {
  // Stops at the first failure and leaves the earlier changes in place. An empty list, as MySQL
  // has for its indexes, counts as success.
  for (const auto& sql : sqls) {
    if (auto err = Change(db, "", sql)) return err;
  }
  return nullptr;
}

// The arguments' types: every id is text (objectid, chunkid, fileid).
constexpr std::string_view kLikeID;
// Lives at namespace scope because the default argument of Prepare is a span over it, and a span
// does not keep its data alive.
const auto kIDLike = sqlclient::PackArgs(kLikeID);

// `like` must match the placeholders of `sql` in number, order and type. The default fits a
// statement whose one placeholder is an id.
wyrerr::Err Prepare(SqlDB& db, StmtSlot& slot, const std::string& sql,
                    std::span<const sqlclient::Value> like = kIDLike) {
  return db.Prepare(slot, sql, sql, like);
}

// Replaces one cascading foreign key of core_file_journal by a plain one:
// a chunk that a file still names must not vanish with its object.
wyrerr::Err replaceCascadeKey(const SqlDB& db, const FileJournalsSchemaSQL& s) {
  std::string name;
  // QueryRow takes a single row, so one call replaces at most one key.
  if (auto err = db.db().QueryRow(s.findCascadeKey).Scan(&name)) {
    // No cascading key means that the table already has the wanted layout, as after a fresh
    // create. This is what lets the step run at every start.
    if (sqlclient::IsNoRows(err)) return nullptr;
    Log().Errorf("Alter File journal failed to find constraint to drop, %v\n", err);
    return err;
  }
  Log().Debugf("Constraint to drop be dropped %s\n", name);
  // Both run: the key was just found.
  if (auto err = Change(db, "", vfmt::Sprintf(s.dropKey, QuoteIdentifier(db.dbType(), name)))) {
    Log().Errorf("Alter File journal drop failed, %v\n", err);
    return err;
  }
  if (auto err = Change(db, "", s.addPlainKey)) {
    Log().Errorf("Alter File journal add failed, %v\n", err);
    return err;
  }
  return nullptr;
}

}  // namespace

std::string QuoteIdentifier(DatastoreType type, std::string_view name) {
  const char open = type == kMSSQL ? '[' : '`';
  const char close = type == kMSSQL ? ']' : '`';
  std::string out(1, open);
  for (char c : name) {
    out += c;
    // Doubling the closing character keeps it part of the name: a]b becomes [a]]b] on SQL Server,
    // and a`b becomes `a``b` on MySQL. An opening bracket needs no doubling.
    if (c == close) out += c;
  }
  out += close;
  return out;
}

// Builds text only and does not touch the database. Parts that a dialect does not need stay empty:
// alterUsecount on SQL Server, and the two index lists on MySQL, whose CREATE statements already
// contain the indexes. Callers must treat an empty entry as nothing to do.
FileJournalsSchemaSQL FileJournalsSchema(DatastoreType type) {
  const bool ms = type == kMSSQL;
  FileJournalsSchemaSQL s;
  s.createObject = CreateTableIfMissingSQL(type, "core_object_journal",
                                           ms ? kMSSQLObjectBody : kMySQLObjectBody);
  if (!ms) s.alterUsecount = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
  if (ms) {
    // Keep names and columns in step with the INDEX clauses of the MySQL table body, so that both
    // dialects have the same indexes.
    s.objectIndexes = {IndexIfMissingSQL("iu_object", "core_object_journal", "usecount"),
                       IndexIfMissingSQL("ih_object", "core_object_journal", "hash"),
                       IndexIfMissingSQL("it_object", "core_object_journal", "target"),
                       IndexIfMissingSQL("ib_object", "core_object_journal", "bucket"),
                       IndexIfMissingSQL("ie_object", "core_object_journal", "enckey")};
  }
  s.selectObject = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";

  s.createChunk =
      CreateTableIfMissingSQL(type, "core_chunk_journal", ms ? kMSSQLChunkBody : kMySQLChunkBody);
  s.selectChunkObject = std::string(kChunkObjectHead) + std::string(kChunkObjectTail);
  // Both forms turn the server's local time into UTC. On SQL Server the distance between the two
  // clocks is added: at UTC+2 it is -7200 seconds, so a stored 12:00 comes out as 10:00. MySQL
  // converts from the session's time zone.
  s.selectChunkObjectUTC =
      std::string(kChunkObjectHead) +
      (ms ? "DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), "
            "CAST(core_chunk_journal.time as datetime)), "
          : "CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00'), ") +
      std::string(kChunkObjectTail);

  s.createFile =
      CreateTableIfMissingSQL(type, "core_file_journal", ms ? kMSSQLFileBody : kMySQLFileBody);
  // The shared text ends in "CONSTRAINT_SCHEMA=", and the function that names the current schema
  // or database completes it.
  s.findCascadeKey = std::string(kFindCascadeKey) + (ms ? "SCHEMA_NAME()" : "DATABASE()");
  // The placeholder takes a name that QuoteIdentifier has already quoted.
  s.dropKey = ms ? "ALTER TABLE core_file_journal DROP CONSTRAINT %s"
                 : "ALTER TABLE core_file_journal DROP FOREIGN KEY %s";
  // Has no ON DELETE clause, so the database refuses to delete a chunk that is still referenced.
  s.addPlainKey =
      "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
      "(chunkid)";
  // NOT NULL as a new table has it; sp_rename keeps the column's nullability.
  s.renameOffset =
      ms ? "IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
           "'core_file_journal' AND COLUMN_NAME = 'offset') BEGIN exec sp_rename @objname = "
           "'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN' END"
         : "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11) NOT NULL";
  if (ms) {
    s.fileIndexes = {IndexIfMissingSQL("ic_file", "core_file_journal", "chunkid"),
                     IndexIfMissingSQL("if_file", "core_file_journal", "fileid")};
  }
  s.createMonitor = CreateTableIfMissingSQL(type, "file_status_monitor", kMonitorBody);
  // The due-file read pages in (ttl, fileid) order: the index hands it the
  // rows in that order, so no page sorts or scans the whole table. The
  // sibling services that write the table do not see it.
  s.indexMonitor =
      ms ? IndexIfMissingSQL("ittl_monitor", "file_status_monitor", "ttl, fileid")
         : "CREATE INDEX IF NOT EXISTS ittl_monitor ON file_status_monitor (ttl, fileid)";
  // Gives one row per chunk of the file and no set order; chunkoffset is selected so that the
  // reader can place the chunks.
  s.selectFileChunks = "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
  // Style 121 makes SQL Server return the time as text such as 2000-01-01 00:00:00.000. A file
  // with several chunks yields several rows.
  s.selectFileTime =
      ms ? "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?"
         : "SELECT time FROM core_file_journal  WHERE fileid = ?";

  s.createMetadata = CreateTableIfMissingSQL(type, "core_metadata_journal",
                                             ms ? kMSSQLMetadataBody : kMySQLMetadataBody);
  // For tables created before the column existed. NOT NULL with a default lets the rows already
  // there take 0.
  s.addYBRProcessed = AddColumnIfMissingSQL(type, "core_metadata_journal", "isYBRProcessed",
                                            "TINYINT DEFAULT 0 NOT NULL");
  if (!ms) {
    // The lower-case "if" of the form the sibling services send.
    s.addYBRProcessed =
        "ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isYBRProcessed TINYINT "
        "DEFAULT 0 NOT NULL";
  }
  // The placeholder order is repeated in insertLike in initMetadataJournal; change both together.
  s.insertMetadata =
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?)";
  s.selectMetadata =
      "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid "
      "= ?";
  // Here fileid comes last, unlike in the insert, and updateLike follows that order.
  // isYBRProcessed is not written, so an update leaves it as it was.
  s.updateMetadata =
      "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? "
      "WHERE fileid=?";
  s.selectMetadataName = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
  return s;
}

// Does nothing on MySQL, where the list is empty.
wyrerr::Err manageObjectIndexes(const SqlDB& db) {
  return ChangeAll(db, FileJournalsSchema(db.dbType()).objectIndexes);
}

wyrerr::Err manageFileIndexes(const SqlDB& db) {
  return ChangeAll(db, FileJournalsSchema(db.dbType()).fileIndexes);
}

// Usable between initFileJournal and finiFileJournal, which prepare and close the slot.
const sqlclient::Stmt& FileJournalChunksStmt(const SqlDB& db) {
  return db.Stmt(g_selectFileChunks);
}
const sqlclient::Stmt& MetadataSelectStmt(const SqlDB& db) { return db.Stmt(g_selectMetadata); }
// Pass false for the first page, whose statement binds nothing, and true for later pages, which
// bind the ttl twice and then the fileid of the last row read.
const sqlclient::Stmt& DueFilesStmt(const SqlDB& db, bool after) {
  return db.Stmt(after ? g_dueFilesAfter : g_dueFiles);
}

// Needs policy_tiers and policy_cloudaccounts to exist, because the table's foreign keys refer to
// them. Every failure comes back as ErrInitDBFailed with the database's error as its cause.
wyrerr::Err internal::initObjectJournal(SqlDB& db) {
  const FileJournalsSchemaSQL s = FileJournalsSchema(db.dbType());
  // `line` is a format with a place for the error, while `message` is used as it stands and must
  // already be complete.
  auto fail = [](std::string_view message, std::string_view line, const wyrerr::Err& err) {
    Log(qlog::kModPolicy).Debugf(line, err);
    return wyrerr::New(wyrerr::ErrInitDBFailed, std::string(message), err);
  };
  if (auto err = Change(db, TableExists("core_object_journal"), s.createObject)) {
    return fail("Init Object journal failed", "Init Object journal failed, %v\n", err);
  }
  if (!s.alterUsecount.empty()) {
    // True once the column is a signed, nullable int, so that the ALTER is not repeated at every
    // start. A column type such as "int unsigned" fails the NOT LIKE test and is changed.
    const std::string signedUsecount =
        ColumnIs("core_object_journal", "usecount",
                 "DATA_TYPE = 'int' AND COLUMN_TYPE NOT LIKE '%unsigned%' AND IS_NULLABLE = 'YES'");
    if (auto err = Change(db, signedUsecount, s.alterUsecount)) {
      return fail("Alter Object journal failed", "Alter Object journal failed, %v\n", err);
    }
  }
  if (auto err = manageObjectIndexes(db)) {
    return fail("Init Object journal failed", "Init Object journal failed, %v\n", err);
  }
  // Prepared last, when the table has its final layout.
  if (auto err = Prepare(db, g_selectObject, s.selectObject)) {
    return fail(vfmt::Sprintf("Prepared statement for querying from object journal failed %v", err),
                "Prepared statement for querying from object journal failed %v\n", err);
  }
  return nullptr;
}

void internal::finiObjectJournal(SqlDB& db) { db.CloseStmt(g_selectObject); }

// Run after initObjectJournal: the chunk table refers to core_object_journal, and both selects
// join it.
wyrerr::Err internal::initChunkJournal(SqlDB& db) {
  const FileJournalsSchemaSQL s = FileJournalsSchema(db.dbType());
  if (auto err = Change(db, TableExists("core_chunk_journal"), s.createChunk)) {
    Log().Errorf("Init Chunk journal failed, %v\n", err);
    return wyrerr::New(
        wyrerr::ErrInitDBFailed,
        vfmt::Sprintf("Error preparing statement for inserting to chunk table, query: %s",
                      s.createChunk),
        err);
  }
  // Without the trigger only the time column goes stale on SQL Server.
  (void)manageCoreChunkTriggers(db);
  // Both statements take one chunkid, so the default argument types fit.
  for (auto [slot, sql] : {std::pair{&g_selectChunkObject, &s.selectChunkObject},
                           std::pair{&g_selectChunkObjectUTC, &s.selectChunkObjectUTC}}) {
    if (auto err = Prepare(db, *slot, *sql)) {
      std::string msg = vfmt::Sprintf(
          " Prepared statement for querying from chunk and object journal failed, %v", err);
      Log().Errorf("%s", msg);
      return wyrerr::New(wyrerr::ErrInitDBFailed, msg, err);
    }
  }
  return nullptr;
}

void internal::finiChunkJournal(SqlDB& db) {
  db.CloseStmt(g_selectChunkObject);
  db.CloseStmt(g_selectChunkObjectUTC);
}

// Run after initChunkJournal, whose table the foreign key names. Failures reach the caller in two
// forms: those of the indexes and of the file-time statement are wrapped as ErrInitDBFailed, the
// others come back as they were received.
wyrerr::Err internal::initFileJournal(SqlDB& db) {
  const FileJournalsSchemaSQL s = FileJournalsSchema(db.dbType());
  if (auto err = Change(db, TableExists("core_file_journal"), s.createFile)) {
    Log().Errorf("Init File journal failed, %v\n", err);
    return err;
  }
  if (auto err = replaceCascadeKey(db, s)) return err;
  // The test is negated: the rename counts as done when no `offset` column is left, which is also
  // the case for a newly created table. A failure is only logged and the step goes on.
  if (auto err =
          Change(db, "NOT " + ColumnsExist("core_file_journal", {"offset"}), s.renameOffset)) {
    Log().Debugf(
        "Alter File journal offset chunk failed, maybe column has been already altered, %v\n", err);
  }
  if (auto err = manageFileIndexes(db)) {
    Log().Debugf("Init File journal failed, %v\n", err);
    return wyrerr::New(wyrerr::ErrInitDBFailed, "Init File journal failed", err);
  }
  // The order matters, because the index can only be created on an existing table.
  for (const auto& [done, sql] :
       {std::pair{TableExists("file_status_monitor"), &s.createMonitor},
        std::pair{IndexExists("file_status_monitor", "ittl_monitor"), &s.indexMonitor}}) {
    if (auto err = Change(db, done, *sql)) {
      Log(qlog::kModMData).Errorf("Init File Monitors failed, %v\n", err);
      return err;
    }
  }
  // Read page after page through a whole pass.
  const FileStatusSQL due = FileStatusStatements(db.dbType());
  // The last (ttl, ttl, fileid) of the page before, as GetAllFilesForStatusCheck binds it.
  const sqlclient::DateTime ttl{2000, 1, 1};
  const auto afterLike = sqlclient::PackArgs(ttl, ttl, kLikeID);
  // The first-page statement has no placeholders, so it passes an empty span explicitly; the
  // default of Prepare would announce one id.
  for (auto [slot, sql, like] :
       {std::tuple{&g_dueFiles, &due.dueFiles, std::span<const sqlclient::Value>()},
        std::tuple{&g_dueFilesAfter, &due.dueFilesAfter,
                   std::span<const sqlclient::Value>(afterLike)}}) {
    if (auto err = Prepare(db, *slot, *sql, like)) {
      Log(qlog::kModMData).Errorf("Prepared statement for the due file monitors failed, %v\n", err);
      return err;
    }
  }
  if (auto err = Prepare(db, g_selectFileChunks, s.selectFileChunks)) {
    Log().Errorf("Prepared statement for retrieving from file journal failed, %v\n", err);
    return err;
  }
  if (auto err = Prepare(db, g_selectFileTime, s.selectFileTime)) {
    std::string msg =
        vfmt::Sprintf(" Prepared statement for querying from file journal failed, %v", err);
    Log().Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrInitDBFailed, msg, err);
  }
  return nullptr;
}

void internal::finiFileJournal(SqlDB& db) {
  db.CloseStmt(g_dueFiles);
  db.CloseStmt(g_dueFilesAfter);
  db.CloseStmt(g_selectFileChunks);
  db.CloseStmt(g_selectFileTime);
}

// Needs policy_tiers for the foreign key. Each stage of the if chain runs only when the one before
// it succeeded, and all of them meet at the end, where a failure is logged once. The result of the
// trigger set-up is ignored.
wyrerr::Err internal::initMetadataJournal(SqlDB& db) {
  const FileJournalsSchemaSQL s = FileJournalsSchema(db.dbType());
  wyrerr::Error err;
  if (auto e = Change(db, TableExists("core_metadata_journal"), s.createMetadata)) {
    err = wyrerr::New(wyrerr::ErrInitDBFailed, "Init Metadata journal failed", e);
  } else if (auto e2 = Change(db, ColumnsExist("core_metadata_journal", {"isYBRProcessed"}),
                              s.addYBRProcessed)) {
    err = wyrerr::New(wyrerr::ErrInitDBFailed, "Error altering core_metadata_journal", e2);
  } else {
    (void)manageCoreMetadataJournalTriggers(db);
    // Holds references and spans only, so the schema text and the packed arguments must outlive
    // the loop; they are locals of this function.
    struct Prep {
      StmtSlot& slot;
      const std::string& sql;
      std::string_view failed;
      std::span<const sqlclient::Value> like;
    };
    // A record's fields (qalmsg::MetadataInfo; the metadata as its text).
    const qalmsg::MetadataInfo m{};
    // In the column order of insertMetadata: fileid, source, parentid, name, isfile, metadata.
    const auto insertLike =
        sqlclient::PackArgs(kLikeID, m.Source, kLikeID, m.Name, m.Isfile, std::string_view());
    // The same fields with fileid moved to the end, where the WHERE clause of the update has its
    // placeholder.
    const auto updateLike =
        sqlclient::PackArgs(m.Source, kLikeID, m.Name, m.Isfile, std::string_view(), kLikeID);
    const Prep preps[] = {
        {g_insertMetadata, s.insertMetadata,
         "Prepared statement for inserting into metadata journal failed", insertLike},
        {g_selectMetadata, s.selectMetadata,
         "Prepared statement for querying from metadata journal failed", kIDLike},
        {g_updateMetadata, s.updateMetadata,
         "Prepared statement for updating into metadata journal failed", updateLike},
        {g_selectMetadataName, s.selectMetadataName,
         "Prepared statement for checking fileid from metadata journal failed", kIDLike},
    };
    for (const Prep& p : preps) {
      if (auto e3 = Prepare(db, p.slot, p.sql, p.like)) {
        err = wyrerr::New(wyrerr::ErrInitDBFailed, std::string(p.failed), e3);
        // The first failure decides the error returned; the statements after it are not prepared.
        break;
      }
    }
  }
  if (err) Log(qlog::kModData, err).Error("Metadata journal Initialization failed");
  return err;
}

void internal::finiMetadataJournal(SqlDB& db) {
  // Must list every slot that initMetadataJournal prepares.
  for (StmtSlot* slot :
       {&g_insertMetadata, &g_selectMetadata, &g_updateMetadata, &g_selectMetadataName}) {
    db.CloseStmt(*slot);
  }
}

}  // namespace wyrsql
