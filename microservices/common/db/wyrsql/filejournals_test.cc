#include "microservices/common/db/wyrsql/filejournals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testutil.h"

namespace wyrsql {

using internal::finiChunkJournal;
using internal::finiFileJournal;
using internal::finiMetadataJournal;
using internal::finiObjectJournal;
using internal::initChunkJournal;
using internal::initFileJournal;
using internal::initMetadataJournal;
using internal::initObjectJournal;

namespace {

// The service tables the journals' foreign keys point to, reduced to their keys.
constexpr const char* kParents[] = {
    "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL PRIMARY KEY)",
    "CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL PRIMARY KEY)",
    "INSERT INTO policy_tiers VALUES (1)",
    "INSERT INTO policy_cloudaccounts VALUES (1)",
};

// The older layout: `offset` instead of `chunkoffset`, a file-to-chunk key
// that deletes in cascade (twice), no isYBRProcessed.
constexpr const char* kOldLayout[] = {
    "CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
    "NULL, target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash "
    "CHAR(64) NOT NULL, enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "usecount INT UNSIGNED, PRIMARY KEY (objectid))",
    "CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL "
    "UNIQUE, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), FOREIGN "
    "KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE CASCADE)",
    "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, "
    "`offset` INT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "CONSTRAINT fk_old_a FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid) ON DELETE "
    "CASCADE, CONSTRAINT fk_old_b FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid) "
    "ON DELETE CASCADE)",
    "CREATE TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
    "NULL, parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, "
    "metadata TEXT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY "
    "(fileid))",
    "INSERT INTO core_object_journal (objectid, source, target, bucket, hash, usecount) VALUES "
    "('o1', 1, 1, 'b', 'h1', 7)",
    "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1')",
    "INSERT INTO core_file_journal (fileid, chunkid, `offset`) VALUES ('f1', 'c1', 4096)",
    "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
    "VALUES ('f1', 1, 'root', 'a.txt', 1, '{}'), ('d1', 1, 'root', 'dir', 0, '{}')",
};

class FileJournalsTest : public testing::DatabaseTest {
 protected:
  FileJournalsTest() : DatabaseTest("files") {}
  void Prepare() override {
    for (const char* sql : kParents) Exec(sql);
  }
  void TearDown() override {
    DatabaseTest::TearDown();
    if (scoped_)
      (void)scoped_->admin().Exec("DROP DATABASE IF EXISTS " + scoped_->name() + "_other");
  }

  wyrerr::Err Start() {
    for (auto step : {initObjectJournal, initChunkJournal, initFileJournal, initMetadataJournal}) {
      if (wyrerr::Err err = step(db_)) return err;
    }
    return nullptr;
  }
  void Stop() {
    finiObjectJournal(db_);
    finiChunkJournal(db_);
    finiFileJournal(db_);
    finiMetadataJournal(db_);
  }
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_.db().Query(sql, db_.database());
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.err()->Error();
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string v;
      EXPECT_EQ(rows->Scan(&v), nullptr);
      out.push_back(v);
    }
    EXPECT_EQ(rows->Err(), nullptr);
    return out;
  }
  // Everything that the start steps may create or change, one line each.
  std::vector<std::string> Schema() {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME, ' ', COLUMN_TYPE, ' ', IS_NULLABLE, ' ', "
          "IFNULL(COLUMN_DEFAULT, '-')) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? "
          "ORDER BY 1",
          "SELECT CONCAT(TABLE_NAME, '.', INDEX_NAME, '(', COLUMN_NAME, ')') FROM "
          "information_schema.STATISTICS WHERE TABLE_SCHEMA = ? ORDER BY 1",
          "SELECT CONCAT(TABLE_NAME, '->', REFERENCED_TABLE_NAME, ' ', DELETE_RULE) FROM "
          "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ? ORDER BY 1"}) {
      for (auto& line : Column(sql)) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT CONCAT(objectid, source, target, bucket, hash, IFNULL(usecount, '-')) FROM "
          "core_object_journal WHERE ? <> '' ORDER BY 1",
          "SELECT CONCAT(chunkid, objectid) FROM core_chunk_journal WHERE ? <> '' ORDER BY 1",
          "SELECT CONCAT(fileid, chunkid, chunkoffset) FROM core_file_journal WHERE ? <> '' ORDER "
          "BY 1",
          "SELECT CONCAT(fileid, source, parentid, name, isfile, isYBRProcessed, metadata) FROM "
          "core_metadata_journal WHERE ? <> '' ORDER BY 1",
          "SELECT CONCAT(fileid, ttl) FROM file_status_monitor WHERE ? <> '' ORDER BY 1"}) {
      for (auto& line : Column(sql)) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> CascadeKeys() {
    return Column(
        "SELECT CONSTRAINT_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
        "CONSTRAINT_SCHEMA = ? AND TABLE_NAME = 'core_file_journal' AND DELETE_RULE = 'CASCADE' "
        "ORDER BY 1");
  }
};

TEST_F(FileJournalsTest, NewDatabaseGetsEveryTableAndASecondStartChangesNothing) {
  ASSERT_EQ(Start(), nullptr);
  const std::vector<std::string> schema = Schema();
  for (const char* want : {
           "core_file_journal.chunkoffset int(11) NO -",
           "core_metadata_journal.isYBRProcessed tinyint(4) NO 0",
           "core_object_journal.usecount int(11) YES NULL",
           "file_status_monitor.ttl datetime NO -",
           "core_object_journal.ih_object(hash)",
           "core_object_journal.iu_object(usecount)",
           "core_file_journal.ic_file(chunkid)",
           "core_file_journal.if_file(fileid)",
           "file_status_monitor.fileid(fileid)",
           "core_chunk_journal->core_object_journal CASCADE",
           "core_file_journal->core_chunk_journal RESTRICT",
           "core_metadata_journal->policy_tiers RESTRICT",
           "core_object_journal->policy_cloudaccounts RESTRICT",
       }) {
    EXPECT_NE(std::find(schema.begin(), schema.end(), want), schema.end()) << want;
  }
  Exec(
      "INSERT INTO core_object_journal (objectid, source, target, bucket, hash) VALUES ('o', 1, "
      "1, 'b', 'h')");
  Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c', 'o')");
  Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f', 'c', 0)");
  Exec("INSERT INTO file_status_monitor VALUES ('f', '2024-05-01 10:00:00')");
  const std::vector<std::string> rows = Rows();

  Stop();
  ASSERT_EQ(Start(), nullptr);
  EXPECT_EQ(Schema(), schema);
  EXPECT_EQ(Rows(), rows);

  // A file's chunk stays while the file names it.
  EXPECT_FALSE(db_.db().Exec("DELETE FROM core_object_journal").ok());
}

TEST_F(FileJournalsTest, OldLayoutMigratesAndKeepsItsData) {
  for (const char* sql : kOldLayout) Exec(sql);
  ASSERT_EQ(CascadeKeys(), (std::vector<std::string>{"fk_old_a", "fk_old_b"}));

  // One cascading key is replaced per start.
  ASSERT_EQ(Start(), nullptr);
  EXPECT_EQ(CascadeKeys().size(), 1u);
  Stop();
  ASSERT_EQ(Start(), nullptr);
  EXPECT_TRUE(CascadeKeys().empty());

  const std::vector<std::string> schema = Schema();
  for (const char* want : {
           "core_file_journal.chunkoffset int(11) NO -",
           "core_metadata_journal.isYBRProcessed tinyint(4) NO 0",
           "core_object_journal.usecount int(11) YES NULL",
           "core_file_journal->core_chunk_journal RESTRICT",
       }) {
    EXPECT_NE(std::find(schema.begin(), schema.end(), want), schema.end()) << want;
  }
  for (const auto& line : schema) EXPECT_EQ(line.find(".offset "), std::string::npos) << line;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"o111bh17", "c1o1", "f1c14096", "d11rootdir00{}",
                                              "f11roota.txt10{}"}));

  // The statements the reads use run on the migrated tables.
  auto chunks = FileJournalChunksStmt(db_).Query("f1");
  ASSERT_TRUE(chunks.ok()) << chunks.err()->Error();
  ASSERT_TRUE(chunks->Next());
  std::string chunk;
  std::int64_t offset = 0;
  ASSERT_EQ(chunks->Scan(&chunk, &offset), nullptr);
  EXPECT_EQ(offset, 4096);
}

// A same-named table with a cascading key in another database of the
// server is not this service's to alter.
TEST_F(FileJournalsTest, CascadingKeyElsewhereOnTheServerIsLeftAlone) {
  const std::string other = scoped_->name() + "_other";
  const sqlclient::DB& admin = scoped_->admin();
  for (const std::string& sql : {
           "CREATE DATABASE " + other,
           "CREATE TABLE " + other + ".core_chunk_journal (chunkid VARCHAR(36) PRIMARY KEY)",
           "CREATE TABLE " + other +
               ".core_file_journal (fileid VARCHAR(36), chunkid VARCHAR(36), "
               "CONSTRAINT fk_elsewhere FOREIGN KEY (chunkid) REFERENCES " +
               other + ".core_chunk_journal(chunkid) ON DELETE CASCADE)",
       }) {
    ASSERT_TRUE(admin.Exec(sql).ok()) << sql;
  }
  ASSERT_EQ(Start(), nullptr);
  std::int64_t n = 0;
  ASSERT_EQ(admin
                .QueryRow("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                          "CONSTRAINT_SCHEMA = ? AND DELETE_RULE = 'CASCADE'",
                          other)
                .Scan(&n),
            nullptr);
  EXPECT_EQ(n, 1);
}

TEST_F(FileJournalsTest, StartFailuresNameTheirStep) {
  // policy_tiers missing: the object journal's keys cannot be made.
  Exec("DROP TABLE policy_tiers");
  wyrerr::Err err = initObjectJournal(db_);
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), wyrerr::ErrInitDBFailed);
  EXPECT_EQ(e->Message(), "Init Object journal failed");
  EXPECT_EQ(e->OrigErrs().size(), 1u);

  // A metadata journal that cannot be altered.
  Exec("CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL PRIMARY KEY)");
  Exec("CREATE VIEW core_metadata_journal AS SELECT 1 AS fileid");
  err = initMetadataJournal(db_);
  e = wyrerr::AsErrorT(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "Error altering core_metadata_journal");

  // The file journal returns the driver's error as it came.
  Exec("CREATE VIEW core_chunk_journal AS SELECT 1 AS chunkid");
  err = initFileJournal(db_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(wyrerr::AsErrorT(err), nullptr);
  EXPECT_NE(sqlclient::AsDbError(err), nullptr);
}

TEST(FileJournalsStatements, BothDialects) {
  const FileJournalsSchemaSQL my = FileJournalsSchema(kMySQL);
  const FileJournalsSchemaSQL ms = FileJournalsSchema(kMSSQL);
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"mysql cascade lookup", my.findCascadeKey,
       "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner "
       "join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on "
       "ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
       "and ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
       "tab.TABLE_NAME='core_file_journal' and tab.CONSTRAINT_SCHEMA=DATABASE()"},
      {"mssql cascade lookup", ms.findCascadeKey,
       "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner "
       "join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on "
       "ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
       "and ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
       "tab.TABLE_NAME='core_file_journal' and tab.CONSTRAINT_SCHEMA=SCHEMA_NAME()"},
      {"mysql drop key", my.dropKey, "ALTER TABLE core_file_journal DROP FOREIGN KEY %s"},
      {"mssql drop key", ms.dropKey, "ALTER TABLE core_file_journal DROP CONSTRAINT %s"},
      {"add plain key", ms.addPlainKey,
       "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
       "(chunkid)"},
      {"mysql rename", my.renameOffset,
       "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11) NOT NULL"},
      {"mssql rename", ms.renameOffset,
       "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', "
       "@objtype = 'COLUMN'"},
      {"mysql usecount", my.alterUsecount,
       "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED"},
      {"mssql usecount", ms.alterUsecount, ""},
      {"mssql first object index", ms.objectIndexes.at(0),
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='iu_object') BEGIN CREATE INDEX "
       "iu_object ON core_object_journal (usecount) END"},
      {"mssql last object index", ms.objectIndexes.at(4),
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ie_object') BEGIN CREATE INDEX "
       "ie_object ON core_object_journal (enckey) END"},
      {"mssql file index", ms.fileIndexes.at(1),
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='if_file') BEGIN CREATE INDEX "
       "if_file ON core_file_journal (fileid) END"},
      {"mysql indexes", std::to_string(my.objectIndexes.size() + my.fileIndexes.size()), "0"},
      {"mssql monitor", ms.createMonitor,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') "
       "BEGIN CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT "
       "NULL, UNIQUE (fileid)) END"},
      {"mssql chunk", ms.createChunk,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') "
       "BEGIN CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid "
       "VARCHAR(36) NOT NULL UNIQUE, time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY "
       "(chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE "
       "CASCADE) END"},
      {"mssql chunk time", ms.selectChunkObjectUTC,
       "SELECT core_object_journal.objectid, core_object_journal.target, "
       "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
       "DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), CAST(core_chunk_journal.time "
       "as datetime)), core_object_journal.size FROM core_chunk_journal INNER JOIN "
       "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_chunk_journal.chunkid = ?"},
      {"mysql chunk time", my.selectChunkObjectUTC,
       "SELECT core_object_journal.objectid, core_object_journal.target, "
       "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
       "CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00'), "
       "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
       "core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_chunk_journal.chunkid = ?"},
      {"mssql file time", ms.selectFileTime,
       "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?"},
      {"mysql file time", my.selectFileTime,
       "SELECT time FROM core_file_journal  WHERE fileid = ?"},
      {"mssql ybr column", ms.addYBRProcessed,
       "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'core_metadata_journal' AND COLUMN_NAME = 'isYBRProcessed') BEGIN ALTER TABLE "
       "core_metadata_journal ADD isYBRProcessed TINYINT DEFAULT 0 NOT NULL END"},
      {"mysql ybr column", my.addYBRProcessed,
       "ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isYBRProcessed TINYINT "
       "DEFAULT 0 NOT NULL"},
      {"mssql quoted key", QuoteIdentifier(kMSSQL, "FK__core_fil]x"), "[FK__core_fil]]x]"},
      {"mysql quoted key", QuoteIdentifier(kMySQL, "fk`1"), "`fk``1`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace wyrsql
