// Against the local MariaDB of scripts/testenv: the server-side statements
// of closed statements are freed when their connection next comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"
#include "testing/testenv/testenv.h"

namespace sqlclient {
namespace {

using namespace std::chrono_literals;

// A connection gives back a statement's handle only when one was closed
// since it last did: a Close, and the last copy of a statement going, each
// count; a statement that runs on stays prepared.
TEST(SqlPurgeTest, ClosedAndDroppedStatementsAreFreedOnTheirConnection) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  ConnString cs;
  cs.Set("DRIVER", kMariaDBDriver)
      .Set("SERVER", e.MariadbHost())
      .Set("PORT", std::to_string(e.MariadbPort()))
      .Set("UID", e.MariadbUser())
      .Set("PWD", e.MariadbPass());
  auto db = DB::Open(*cs.Build());
  ASSERT_TRUE(db.ok());
  db->SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  // The session's count of statements the server freed, read as text
  // after a call whose release purges what is due; the reading's own
  // frees are taken out.
  auto count = [&] {
    std::int32_t one = 0;
    EXPECT_EQ(db->QueryRow("SELECT 1").Scan(&one), nullptr);
    std::string name;
    std::int64_t n = -1;
    EXPECT_EQ(db->QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_close'").Scan(&name, &n), nullptr);
    return n;
  };
  const std::int64_t first = count();
  const std::int64_t probe = count() - first;
  std::int64_t last = count();
  auto freed = [&] {
    const std::int64_t now = count();
    const std::int64_t n = now - last - probe;
    last = now;
    return n;
  };
  auto runs = [](const Stmt& st) {
    std::int32_t v = 0;
    return st.QueryRow().Scan(&v) == nullptr;
  };
  auto keep = db->Prepare("SELECT 1");
  auto closed = db->Prepare("SELECT 2");
  std::optional<Stmt> dropped = *db->Prepare("SELECT 3");
  ASSERT_TRUE(keep.ok() && closed.ok());
  ASSERT_TRUE(runs(*keep) && runs(*closed) && runs(*dropped));
  EXPECT_EQ(freed(), 0);
  closed->Close();
  EXPECT_EQ(freed(), 1);
  dropped.reset();
  EXPECT_EQ(freed(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runs(*keep));
  EXPECT_EQ(freed(), 0);
  db->Close();
}

}  // namespace
}  // namespace sqlclient
