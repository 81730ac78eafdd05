/*
 * Runs the journals' start steps against a live MySQL/MariaDB database and checks what they leave
 * in its catalog and tables. The fixture first puts in the two policy tables the foreign keys
 * need; a test then may lay down an older layout, runs the steps through Start, and reads the
 * outcome back as sorted text lines that can be compared whole. A restart is played as Stop
 * followed by a second Start on the same tables. The failure test calls single steps instead, as
 * each reports its errors in its own way.
 */
#include "microservices/common/db/wyrsql/filejournals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/wyrtest/wyrtest.h"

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
// that deletes in cascade (twice), no isYBRProcessed, a watch table
// without the index on its watch time.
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
    "CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL, "
    "UNIQUE (fileid))",
    "INSERT INTO file_status_monitor VALUES ('f1', '2024-05-01 10:00:00')",
};

// Tests share db_, the handle the steps work on, and scoped_, which gives the test database's name
// and an admin connection for work outside it.
class FileJournalsTest : public test::DatabaseTest {
 protected:
  FileJournalsTest() : DatabaseTest("files") {}
  // Must run before any start step: the object and metadata journals reference these tables and
  // cannot be created without them. The rows with id 1 are what the tests' journal rows name as
  // source 1 and target 1.
  void Prepare() override {
    for (const char* sql : kParents) Exec(sql);
  }
  // Drops the second database that one test creates. It is done here and not at the end of that
  // test, because a failed ASSERT leaves the test body early while TearDown still runs.
  void TearDown() override {
    DatabaseTest::TearDown();
    // IF EXISTS covers the tests that never made the database. The result is discarded, so a
    // failed drop does not fail a test.
    if (scoped_)
      (void)scoped_->admin().Exec("DROP DATABASE IF EXISTS " + scoped_->name() + "_other");
  }

  // Stops at the first step that fails and returns its error unchanged; null means all four steps
  // ran.
  wyrerr::Err Start() {
    // The order follows the foreign keys: core_chunk_journal references core_object_journal, and
    // core_file_journal references core_chunk_journal, so each referenced table has to exist
    // first.
    for (auto step : {initObjectJournal, initChunkJournal, initFileJournal, initMetadataJournal}) {
      if (wyrerr::Err err = step(db_)) return err;
    }
    return nullptr;
  }
  // Goes between two Starts on the same handle. It leaves the tables and their rows in place,
  // which is what lets the second Start meet an existing layout.
  void Stop() {
    finiObjectJournal(db_);
    finiChunkJournal(db_);
    finiFileJournal(db_);
    finiMetadataJournal(db_);
  }
  // The query must select one column and hold exactly one placeholder, which is bound to the test
  // database's name. Callers wrap nullable columns in IFNULL, since one NULL argument makes the
  // whole CONCAT NULL.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_.db().Query(sql, db_.database());
    EXPECT_THAT(rows, wyrtest::IsOk()) << sql;
    // The EXPECT above has already failed the test, so this empty result cannot pass for a real
    // "no rows" answer.
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string v;
      EXPECT_EQ(rows->Scan(&v), nullptr);
      out.push_back(v);
    }
    // Next() also returns false when a fetch fails; without this check a cut-off list would look
    // complete.
    EXPECT_EQ(rows->Err(), nullptr);
    return out;
  }
  // Everything that the start steps may create or change, one line each.
  std::vector<std::string> Schema() {
    // Columns come first, then indexes, then foreign keys, each group sorted so that two snapshots
    // compare equal line by line. An index gives one line per column: ittl_monitor on (ttl,
    // fileid) yields both "ittl_monitor(fileid)" and "ittl_monitor(ttl)".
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
  // Joins each row's fields without separators, table by table. It names chunkoffset and
  // isYBRProcessed, so on an older layout it works only after Start. The WHERE clauses merely take
  // up the parameter that Column binds; the tables are those of the connection's own database.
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
  // Sorted by name, so the result can be compared with a fixed list.
  std::vector<std::string> CascadeKeys() {
    return Column(
        "SELECT CONSTRAINT_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
        "CONSTRAINT_SCHEMA = ? AND TABLE_NAME = 'core_file_journal' AND DELETE_RULE = 'CASCADE' "
        "ORDER BY 1");
  }
};

// Besides comparing snapshots across a restart, this shows the two delete rules working together:
// deleting object 'o' would cascade to chunk 'c', but file 'f' still references that chunk through
// a restricting key, so the whole DELETE is refused.
TEST_F(FileJournalsTest, NewDatabaseGetsEveryTableAndASecondStartChangesNothing) {
  ASSERT_EQ(Start(), nullptr);
  const std::vector<std::string> schema = Schema();
  // Whole lines must match, in MariaDB's wording: "int(11) NO -" is a NOT NULL column without a
  // default, while "YES NULL" is a nullable one whose default the catalog gives as the text NULL.
  // A key made without ON DELETE appears as RESTRICT.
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
           "file_status_monitor.ittl_monitor(fileid)",
           "file_status_monitor.ittl_monitor(ttl)",
           "core_chunk_journal->core_object_journal CASCADE",
           "core_file_journal->core_chunk_journal RESTRICT",
           "core_metadata_journal->policy_tiers RESTRICT",
           "core_object_journal->policy_cloudaccounts RESTRICT",
       }) {
    EXPECT_NE(std::find(schema.begin(), schema.end(), want), schema.end()) << want;
  }
  // Inserted in foreign key order: object, chunk, file. With usecount left out, Rows gives
  // "o11bh-" for this row.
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
  // Confirms the starting point; without both keys present, the counts after each start would
  // prove nothing.
  ASSERT_EQ(CascadeKeys(), (std::vector<std::string>{"fk_old_a", "fk_old_b"}));

  // One cascading key is replaced per start.
  ASSERT_EQ(Start(), nullptr);
  // Only the number is checked, because the lookup has no ORDER BY and either key may be the one
  // replaced first.
  EXPECT_EQ(CascadeKeys().size(), 1u);
  Stop();
  // This start also has to accept a column that is already renamed and an isYBRProcessed that
  // already exists.
  ASSERT_EQ(Start(), nullptr);
  EXPECT_TRUE(CascadeKeys().empty());

  const std::vector<std::string> schema = Schema();
  for (const char* want : {
           "core_file_journal.chunkoffset int(11) NO -",
           "core_metadata_journal.isYBRProcessed tinyint(4) NO 0",
           "core_object_journal.usecount int(11) YES NULL",
           "core_file_journal->core_chunk_journal RESTRICT",
           "file_status_monitor.ittl_monitor(ttl)",
       }) {
    EXPECT_NE(std::find(schema.begin(), schema.end(), want), schema.end()) << want;
  }
  // The leading dot and trailing space match a column named exactly offset; ".chunkoffset " does
  // not contain that text.
  for (const auto& line : schema) EXPECT_EQ(line.find(".offset "), std::string::npos) << line;
  // The first line is o1, 1, 1, b, h1, 7 run together. In "d11rootdir00{}" the two zeros are
  // isfile and the added isYBRProcessed, which existing rows receive from its default.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"o111bh17", "c1o1", "f1c14096", "d11rootdir00{}",
                                              "f11roota.txt10{}", "f12024-05-01 10:00:00"}));

  // The statements the reads use run on the migrated tables.
  auto chunks = FileJournalChunksStmt(db_).Query("f1");
  ASSERT_THAT(chunks, wyrtest::IsOk());
  ASSERT_TRUE(chunks->Next());
  std::string chunk;
  std::int64_t offset = 0;
  ASSERT_EQ(chunks->Scan(&chunk, &offset), nullptr);
  // The value was inserted under the old column name, so reading it here shows that the rename
  // kept the data.
  EXPECT_EQ(offset, 4096);
}

// A same-named table with a cascading key in another database of the
// server is not this service's to alter.
TEST_F(FileJournalsTest, CascadingKeyElsewhereOnTheServerIsLeftAlone) {
  // Has to be the same name that TearDown drops.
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
  // Start builds its own core_file_journal with a plain key, so fk_elsewhere is the only cascading
  // key on a table of that name here. A lookup by table name alone would return it.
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

// Steps are called one at a time, as Start would stop at the first failure and never reach the
// later cases.
TEST_F(FileJournalsTest, StartFailuresNameTheirStep) {
  // policy_tiers missing: the object journal's keys cannot be made.
  Exec("DROP TABLE policy_tiers");
  wyrerr::Err err = initObjectJournal(db_);
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), wyrerr::ErrInitDBFailed);
  EXPECT_EQ(e->Message(), "Init Object journal failed");
  // The cause stays attached to the wrapping error, exactly once.
  EXPECT_EQ(e->OrigErrs().size(), 1u);

  // A metadata journal that cannot be altered.
  Exec("CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL PRIMARY KEY)");
  // A view takes the table's name. Creation gets past it, as the message expected below shows, and
  // ALTER TABLE then fails because it needs a base table.
  Exec("CREATE VIEW core_metadata_journal AS SELECT 1 AS fileid");
  err = initMetadataJournal(db_);
  e = wyrerr::AsErrorT(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "Error altering core_metadata_journal");

  // The file journal returns the driver's error as it came.
  Exec("CREATE VIEW core_chunk_journal AS SELECT 1 AS chunkid");
  // A foreign key cannot reference a view, so core_file_journal cannot be created. The view's name
  // was free because initChunkJournal has not run in this test.
  err = initFileJournal(db_);
  ASSERT_NE(err, nullptr);
  // Null here means the error carries no wrapper, unlike those of the two steps above.
  EXPECT_EQ(wyrerr::AsErrorT(err), nullptr);
  EXPECT_NE(sqlclient::AsDbError(err), nullptr);
}

}  // namespace
}  // namespace wyrsql
