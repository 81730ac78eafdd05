/*
 * Drives the policy writes, the pool inserts and the backup refresh against real tables and
 * compares what they leave behind. The fixture's helpers write through the public functions and
 * read back with plain SQL, so a result does not depend on GetEncryptPolicy alone. A typical test
 * commits a change with WritePolicy, refreshes with RefreshBoth and compares bk_ and source tables
 * row by row. The bkk_ tables serve as a signal: they appear when a refresh has failed. The
 * reading helpers use MySQL functions.
 */
#include "microservices/common/db/wyrsql/encrypt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::finiEncryptJournal;
using internal::initEncryptJournal;

namespace {

using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

// The 256 and 16 must stay equal to what WritePolicy passes, since rows read from the table are
// compared with this text.
std::string PolicyText(std::uint8_t type, std::uint16_t version) {
  return jsoncodec::Encode(CryptPolicy{type, version, 256, 16});
}

// Gives repeatable bytes, each cut to eight bits: seed 1 starts 31, 32, 33, and seed 1000 starts
// with 31000 mod 256 = 24. Seeds that differ by a multiple of 256 give the same key.
sqlclient::Bytes Key(int seed, std::size_t size = 32) {
  sqlclient::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return b;
}

// Helpers that must return a value use EXPECT, because ASSERT can only leave a void function. An
// ASSERT inside a void helper ends that helper, and the calling test goes on.
class EncryptTest : public test::DatabaseTest {
 protected:
  EncryptTest() : DatabaseTest("encrypt") {}
  void Prepare() override { ASSERT_EQ(initEncryptJournal(db_), nullptr); }

  // The rows in the order an unordered read gives them.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_.db().Query(sql);
    EXPECT_THAT(rows, wyrtest::IsOk()) << sql;
    // The failure is already recorded, so the caller gets an empty list and its own comparison
    // reports the rest.
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string v;
      EXPECT_EQ(rows->Scan(&v), nullptr);
      out.push_back(v);
    }
    // Tells a read that broke off midway from one that reached the last row.
    EXPECT_EQ(rows->Err(), nullptr);
    return out;
  }
  // The table has no ordering column, so "first row" means first in this plain read, the same kind
  // of read that GetEncryptPolicy makes.
  std::vector<std::string> Policies() { return Column("SELECT encryptPol FROM encrypt_policy"); }
  // Every column of every row, sorted, so that two tables compare as sets
  // with duplicates.
  std::vector<std::string> Contents(const std::string& table) {
    // Matches encrypt_pool and its bk_ and bkk_ copies alike. HEX makes the binary key comparable
    // as text.
    if (table.find("pool") != std::string::npos) {
      return Column("SELECT CONCAT(encryptid, '|', HEX(encryptKey)) FROM " + table + " ORDER BY 1");
    }
    // With createtime in the text, a backup has to carry the row's time too, not just its policy.
    return Column("SELECT CONCAT(encryptPol, '|', createtime) FROM " + table + " ORDER BY 1");
  }
  bool TableExists(const std::string& table) {
    std::int64_t n = 0;
    EXPECT_EQ(db_.db()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                            "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                            table)
                  .Scan(&n),
              nullptr);
    // The count covers the current database only, so a table of the same name elsewhere on the
    // server does not matter.
    return n == 1;
  }
  // What the engine does for a change of the policy.
  void WritePolicy(std::uint8_t type, std::uint16_t version, int keys = 0) {
    // Ids start at version * 1000, so versions do not collide below 1000 keys each: version 2 with
    // 4 keys takes 2000 to 2003. The stored pool size stays 16 whatever `keys` is.
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < keys; ++i) {
      ASSERT_EQ(AddtoEncryptPoolwithTx(db_, version * 1000 + i, Key(version * 1000 + i), *tx),
                nullptr);
    }
    ASSERT_EQ(UpdateEncryptPolicyTr(db_, type, version, 256, 16, *tx), nullptr);
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  // Called after the commit: the refresh takes the database and not the caller's transaction.
  void RefreshBoth() {
    UpdateBackupTables(db_, "encrypt_policy");
    UpdateBackupTables(db_, "encrypt_pool");
  }
  void ExpectBackupsInStep(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(Contents("bk_encrypt_policy"), Contents("encrypt_policy"));
    EXPECT_EQ(Contents("bk_encrypt_pool"), Contents("encrypt_pool"));
  }
};

TEST_F(EncryptTest, PolicyWritesKeepTheLatestFirstAndTheHistoryAfter) {
  auto none = GetEncryptPolicy(db_);
  ASSERT_THAT(none, wyrtest::IsOk());
  // An empty table is a success without a value, not an error.
  EXPECT_FALSE(none->has_value());

  // Pins the key names and their order in the stored text, on which the row comparisons below
  // rest.
  EXPECT_EQ(PolicyText(2, 3),
            R"({"encMgmtType":2,"version":3,"encryptKeySize":256,"encryptPoolSize":16})");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> types;  // one write each, versions 1, 2, ...
    std::vector<std::string> rows;
  } cases[] = {
      {"one of type 2 leaves two equal rows", {2}, {PolicyText(2, 1), PolicyText(2, 1)}},
      {"k of type 2 leave k+1 rows",
       {2, 2, 2, 2},
       {PolicyText(2, 4), PolicyText(2, 1), PolicyText(2, 2), PolicyText(2, 3), PolicyText(2, 4)}},
      {"other types only insert into an empty table", {1}, {PolicyText(1, 1)}},
      {"then only update the first row", {1, 1, 1}, {PolicyText(1, 3)}},
      {"mixed", {1, 2, 1}, {PolicyText(1, 3), PolicyText(2, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table, and the first write behaves differently when it is empty.
    Exec("DELETE FROM encrypt_policy");
    std::uint16_t version = 0;
    // Traced for {1, 2, 1}: version 1 inserts the only row, version 2 overwrites it and appends a
    // copy, version 3 overwrites the first row again. What remains is version 3, then the history
    // row of version 2.
    for (std::uint8_t type : c.types) WritePolicy(type, ++version);
    EXPECT_EQ(Policies(), c.rows);
    auto got = GetEncryptPolicy(db_);
    ASSERT_THAT(got, wyrtest::IsOk());
    ASSERT_TRUE(got->has_value());
    // The reader has to return the first row, which holds the latest write, and not a history row.
    EXPECT_EQ(jsoncodec::Encode(**got), c.rows.front());
  }
}

TEST_F(EncryptTest, UnreadablePolicyRowIsAnInternalError) {
  // Goes round UpdateEncryptPolicyTr to store text that cannot be decoded. The read itself
  // succeeds, so the error must be the internal one and not the access one.
  Exec("INSERT INTO encrypt_policy (encryptPol) VALUES ('not json')");
  auto got = GetEncryptPolicy(db_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.err(), HasCode(wyrerr::ErrInternalError));
  EXPECT_THAT(got.err(), HasMessage("Failed to unmarshal encryption Policy from database"));
  EXPECT_THAT(got.err(), HasCauses(SizeIs(1u)));

  // Without the table, both the read and the write fail at the database and must report
  // ErrDBAccessFailed.
  Exec("DROP TABLE encrypt_policy");
  got = GetEncryptPolicy(db_);
  EXPECT_THAT(got.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(got.err(), HasMessage("Failed to read encryption policy from database"));

  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  wyrerr::Err err = UpdateEncryptPolicyTr(db_, 2, 1, 128, 4, *tx);
  EXPECT_THAT(err, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(err, HasMessage("Failed to update encrypt policy, query faile"));
}

TEST_F(EncryptTest, RolledBackChangeLeavesNoKeyAndNoPolicyChange) {
  // Commits ids 1000 to 1002, the state that the rollback must restore.
  WritePolicy(2, 1, 3);
  const auto poolBefore = Contents("encrypt_pool");
  const auto policyBefore = Policies();
  ASSERT_EQ(poolBefore.size(), 3u);

  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_EQ(AddtoEncryptPoolwithTx(db_, 2000, Key(1), *tx), nullptr);
  // A 16-byte key, as a 128-bit policy uses, fits the same column.
  ASSERT_EQ(AddtoEncryptPoolwithTx(db_, 2001, Key(2, 16), *tx), nullptr);
  ASSERT_EQ(UpdateEncryptPolicyTr(db_, 2, 2, 128, 3, *tx), nullptr);
  // An id of the older version: the insert fails with the driver's error.
  wyrerr::Err dup = AddtoEncryptPoolwithTx(db_, 1000, Key(3), *tx);
  ASSERT_NE(dup, nullptr);
  // The driver's error must still be found in what the function returns.
  EXPECT_NE(sqlclient::AsDbError(dup), nullptr);
  ASSERT_EQ(tx->Rollback(), nullptr);

  EXPECT_EQ(Contents("encrypt_pool"), poolBefore);
  EXPECT_EQ(Policies(), policyBefore);

  // A key longer than the column is refused too.
  auto tx2 = db_.Begin();
  ASSERT_TRUE(tx2.ok());
  // 33 bytes is one more than the column holds.
  EXPECT_NE(AddtoEncryptPoolwithTx(db_, 3000, Key(4, 33), *tx2), nullptr);
}

TEST_F(EncryptTest, BackupsEqualTheirTablesAfterEachRefresh) {
  // A fresh system: the first refresh makes both backups.
  WritePolicy(2, 1, 4);
  RefreshBoth();
  ExpectBackupsInStep("first change");
  // No second copy means that the refresh took its normal path.
  EXPECT_FALSE(TableExists("bkk_encrypt_policy"));
  EXPECT_FALSE(TableExists("bkk_encrypt_pool"));

  // The first row changes in place and a history row is appended: the
  // backup takes both, with no row twice.
  WritePolicy(2, 2, 4);
  RefreshBoth();
  ExpectBackupsInStep("second change");
  // One current row plus one history row for each of the two type 2 writes.
  EXPECT_EQ(Contents("bk_encrypt_policy").size(), 3u);

  // Nothing changed: the refresh leaves the backups as they are.
  RefreshBoth();
  ExpectBackupsInStep("no change");

  // A backup holding more rows than its table is brought back in step.
  Exec("INSERT INTO bk_encrypt_pool VALUES (999999, 0x00)");
  // Naming only encryptPol works because a backup made with LIKE keeps the default of createtime.
  Exec("INSERT INTO bk_encrypt_policy (encryptPol) VALUES ('stale')");
  RefreshBoth();
  ExpectBackupsInStep("stale rows");
  EXPECT_FALSE(TableExists("bkk_encrypt_pool"));
}

TEST_F(EncryptTest, FailedRefreshKeepsTheBackupAndMakesTheSecondCopy) {
  WritePolicy(2, 1, 2);
  RefreshBoth();
  const auto backup = Contents("bk_encrypt_pool");
  ASSERT_EQ(backup, Contents("encrypt_pool"));

  // A backup whose layout no longer takes T's rows: the copy fails.
  Exec("ALTER TABLE bk_encrypt_pool ADD COLUMN extra INT NOT NULL DEFAULT 0");
  // Adds rows so that the tables differ and a copy is attempted. SELECT * then yields two columns
  // for a backup that has three, and the INSERT fails.
  WritePolicy(2, 2, 2);
  UpdateBackupTables(db_, "encrypt_pool");
  // Emptying and copying share one transaction, so the failed copy must undo the delete as well.
  EXPECT_EQ(Contents("bk_encrypt_pool"), backup) << "the failed copy emptied the backup";
  ASSERT_TRUE(TableExists("bkk_encrypt_pool"));
  EXPECT_EQ(Contents("bkk_encrypt_pool"), Contents("encrypt_pool"));

  // The next failure replaces the second copy with the current rows.
  WritePolicy(2, 3, 2);
  UpdateBackupTables(db_, "encrypt_pool");
  // The old second copy has to be dropped first. If it stayed, it would still hold the four keys
  // of versions 1 and 2 and not all six.
  EXPECT_EQ(Contents("bkk_encrypt_pool"), Contents("encrypt_pool"));
  EXPECT_EQ(Contents("bk_encrypt_pool"), backup);
}

// The task after each change runs beside others: refreshes of one table
// may meet, and the backup still ends equal to its table.
TEST_F(EncryptTest, ConcurrentRefreshesEndInStep) {
  WritePolicy(2, 1, 50);
  RefreshBoth();
  // Makes the backups stale, so that the threads have rows to copy and do not merely find the
  // tables equal.
  WritePolicy(2, 2, 50);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) tasks.emplace_back([this] { RefreshBoth(); });
  for (auto& t : tasks) t.join();
  ExpectBackupsInStep("after concurrent refreshes");
}

TEST_F(EncryptTest, OnlyTheTwoEncryptionTablesHaveBackups) {
  // The table exists, so a missing bk_other shows a refusal and not a missing source.
  Exec("CREATE TABLE other (id INT)");
  for (const char* table :
       {"other", "encrypt_pool; DROP TABLE encrypt_pool", "core_encrypt_journal"}) {
    UpdateBackupTables(db_, table);
  }
  // Shows that the second name was not run as SQL.
  EXPECT_TRUE(TableExists("encrypt_pool"));
  EXPECT_FALSE(TableExists("bk_other"));
  EXPECT_FALSE(TableExists("bk_core_encrypt_journal"));
  EXPECT_TRUE(BackupStatements(kMySQL, "other").createBackup.empty());
}

TEST_F(EncryptTest, StartStepIsRepeatableAndKeepsRows) {
  WritePolicy(2, 1, 2);
  const auto pool = Contents("encrypt_pool");
  const auto policy = Policies();
  // Closes and repeats the start step on tables that already hold rows; creating them again must
  // change nothing.
  finiEncryptJournal(db_);
  ASSERT_EQ(initEncryptJournal(db_), nullptr);
  EXPECT_EQ(Contents("encrypt_pool"), pool);
  EXPECT_EQ(Policies(), policy);
  EXPECT_TRUE(TableExists("core_encrypt_journal"));
}

}  // namespace
}  // namespace wyrsql
