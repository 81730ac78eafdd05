// The server's count of prepared statements, against the local MariaDB:
// each connection keeps a bounded number of kept statements prepared, and
// a prepare the server refuses for its count runs the text instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace sqlclient {
namespace {

using namespace std::chrono_literals;
using wyrtest::IsOk;

DB Open(const testenv::Env& env, std::string_view database = {}) {
  ConnString cs;
  cs.Set("DRIVER", kMariaDBDriver)
      .Set("SERVER", env.MariadbHost())
      .Set("PORT", std::to_string(env.MariadbPort()))
      .Set("UID", env.MariadbUser())
      .Set("PWD", env.MariadbPass())
      .Set("CHARSET", "utf8mb4");
  if (!database.empty()) cs.Set("DATABASE", std::string(database));
  auto db = DB::Open(*cs.Build());
  EXPECT_THAT(db, IsOk());
  return db.ok() ? *db : DB();
}

// A session counter of the connection `db` runs on.
std::int64_t Status(const DB& db, const std::string& name) {
  std::string got;
  std::int64_t n = -1;
  EXPECT_THAT(db.QueryRow("SHOW SESSION STATUS LIKE '" + name + "'").Scan(&got, &n), IsOk());
  return n;
}

// Statements prepared on the connection and not closed.
std::int64_t Open(const DB& db) {
  return Status(db, "Com_stmt_prepare") - Status(db, "Com_stmt_close");
}

class KeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    db_ = Open(*testenv::Get());
    db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
    ASSERT_THAT(db_.Ping(), IsOk());
  }
  void TearDown() override { db_.Close(); }
  DB db_;
};

// More texts than the bound, each run once: the connection holds the bound
// of them prepared. The newest are the ones kept, the oldest prepared
// again when they come back.
TEST_F(KeptTest, EachConnectionKeepsTheBoundOfThemPrepared) {
  constexpr std::size_t kTexts = DB::kMaxKeptPerConnection + 12;
  auto text = [](std::size_t i) { return "SELECT ? + " + std::to_string(i); };
  auto run = [&](std::size_t i) {
    std::int64_t n = 0;
    ASSERT_THAT(db_.Kept(text(i))->QueryRow(1).Scan(&n), IsOk());
    EXPECT_EQ(n, static_cast<std::int64_t>(i) + 1);
  };
  const std::int64_t before = Open(db_);
  for (std::size_t i = 0; i < kTexts; ++i) run(i);
  EXPECT_EQ(Open(db_) - before, static_cast<std::int64_t>(DB::kMaxKeptPerConnection));

  const std::int64_t prepares = Status(db_, "Com_stmt_prepare");
  const std::int64_t probe = Status(db_, "Com_stmt_prepare") - prepares;
  run(kTexts - 1);
  EXPECT_EQ(Status(db_, "Com_stmt_prepare") - prepares - 2 * probe, 0) << "the newest stays";
  run(0);
  EXPECT_EQ(Status(db_, "Com_stmt_prepare") - prepares - 3 * probe, 1) << "the oldest went";
  EXPECT_EQ(Open(db_) - before, static_cast<std::int64_t>(DB::kMaxKeptPerConnection));
}

// The server at its limit: max_prepared_stmt_count lowered to the count it
// holds, with statements of the pool's connection among them (the setting
// is the server's: the test runs alone, and restores it).
class PreparedLimitTest : public KeptTest {
 protected:
  void SetUp() override {
    KeptTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = Open(*testenv::Get());
    ASSERT_THAT(admin_.QueryRow("SELECT @@GLOBAL.max_prepared_stmt_count").Scan(&saved_), IsOk());
    ASSERT_THAT(admin_.Exec("CREATE DATABASE IF NOT EXISTS sqlclient_test"), IsOk());
    ASSERT_THAT(db_.Exec("USE sqlclient_test"), IsOk());
    ASSERT_THAT(db_.Exec("CREATE TEMPORARY TABLE reports (id INT, n INT)"), IsOk());
    // The connection's own: the journals' kind and kept ones.
    insert_ = db_.Prepare("INSERT INTO reports VALUES (?, ?)");
    ASSERT_THAT(insert_, IsOk());
    ASSERT_THAT(insert_->Exec(0, 0), IsOk());
    for (int i = 0; i < 3; ++i) {
      ASSERT_THAT(db_.Kept("UPDATE reports SET n = n + ? WHERE id = " + std::to_string(i))->Exec(1),
                  IsOk());
    }
    std::string name;
    std::int64_t held = 0;
    ASSERT_THAT(admin_.QueryRow("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'").Scan(&name, &held),
                IsOk());
    ASSERT_THAT(admin_.Exec("SET GLOBAL max_prepared_stmt_count = " + std::to_string(held)),
                IsOk());
    lowered_ = true;
  }
  void TearDown() override {
    if (lowered_) {
      EXPECT_THAT(admin_.Exec("SET GLOBAL max_prepared_stmt_count = " + std::to_string(saved_)),
                  IsOk());
    }
    admin_.Close();
    KeptTest::TearDown();
  }
  DB admin_;
  std::int64_t saved_ = 0;
  bool lowered_ = false;
  wyrerr::Result<Stmt> insert_ = Stmt();
};

// Reports of shapes the connection has not prepared yet are stored all the
// same, run as text in the room its own statements leave; logged once.
TEST_F(PreparedLimitTest, RefusedPreparesRunAsTextAndAreLoggedOnce) {
  wyrtest::LogCapture log;
  for (int i = 1; i <= 6; ++i) {
    const std::string shape = "UPDATE reports SET n = n + ? WHERE id = ? AND " + std::to_string(i) +
                              " = " + std::to_string(i);
    auto r = db_.Kept(shape)->Exec(i, 0);
    ASSERT_THAT(r, IsOk()) << shape;
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto tx = db_.Begin();
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT(tx->Exec(*db_.Kept("UPDATE reports SET n = n + ? WHERE id = ? AND 7 = 7"), 7, 0),
              IsOk());
  std::int64_t n = 0;
  ASSERT_THAT(tx->QueryRow(*db_.Kept("SELECT n + ? FROM reports WHERE id = 0"), 0).Scan(&n),
              IsOk());
  EXPECT_EQ(n, 29);
  ASSERT_THAT(tx->Commit(), IsOk());
  auto fresh = db_.Prepare("SELECT n FROM reports WHERE id = ?");
  ASSERT_THAT(fresh, IsOk());
  ASSERT_THAT(fresh->QueryRow(0).Scan(&n), IsOk());
  EXPECT_EQ(n, 29);
  EXPECT_EQ(log.Count("warning", "refused to prepare a statement"), 1) << log.Text();
}

}  // namespace
}  // namespace sqlclient
