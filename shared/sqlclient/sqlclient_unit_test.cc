/*
 * Checks without a database server how connection strings are quoted and built, which alternative
 * a Value holds for each C++ type, and how a DB fails when it was never opened, is given an empty
 * string or cannot connect. The last test joins the pieces: the built string goes to DB::Open,
 * which is expected to succeed, and the connect error is expected only from Ping.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"

namespace sqlclient {
namespace {

// A value goes inside braces with each closing brace doubled, while an opening brace stays single:
// "a}b" becomes "{a}}b}". So text such as "p;UID=root" stays one value and cannot add pairs.
TEST(ConnStringTest, QuotesEveryValue) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "{plain}"},
      {"", "{}"},
      {"a;b", "{a;b}"},
      {"a=b", "{a=b}"},
      {"a}b", "{a}}b}"},
      {"}}", "{}}}}}"},
      {"{x", "{{x}"},
      {"p;UID=root;PWD={x}", "{p;UID=root;PWD={x}}}"},
      {" padded ", "{ padded }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteValue(c.value), c.want) << c.value;
  }
}

TEST(ConnStringTest, BuildsPairsInOrderAndReplacesKeys) {
  ConnString cs;
  // "pwd" replaces "PWD" whatever the case; the first spelling and position stay, with the last
  // value.
  cs.Set("DRIVER", kMariaDBDriver).Set("SERVER", "127.0.0.1").Set("PWD", "a").Set("pwd", "b;c");
  auto s = cs.Build();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "DRIVER={MariaDB Unicode};SERVER={127.0.0.1};PWD={b;c};");
}

TEST(ConnStringTest, RefusesKeysThatAreNotPlainWords) {
  for (std::string key : {"", "PWD=x", "A;B", "{K}", " K", "K "}) {
    ConnString cs;
    cs.Set(key, "v");
    // Set returns the object for chaining, so a bad key shows up only in Build.
    EXPECT_FALSE(cs.Build().ok()) << key;
  }
  ConnString ok;
  ok.Set("TDS_Version", "7.4").Set("Client Charset", "UTF-8");
  EXPECT_TRUE(ok.Build().ok());
}

TEST(ValueTest, IntegersKeepSignAndWidth) {
  EXPECT_TRUE(std::holds_alternative<std::int32_t>(Value(std::int16_t{-3}).data()));
  EXPECT_TRUE(std::holds_alternative<std::int32_t>(Value(-3).data()));
  EXPECT_TRUE(std::holds_alternative<std::uint32_t>(Value(3u).data()));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(Value(std::int64_t{-3}).data()));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(Value(std::uint64_t{3}).data()));
  EXPECT_TRUE(std::holds_alternative<bool>(Value(true).data()));
  EXPECT_TRUE(std::holds_alternative<std::string>(Value("x").data()));
  // An empty optional becomes Null, a filled one takes the alternative of its content.
  EXPECT_TRUE(std::holds_alternative<Null>(Value(std::optional<int>()).data()));
  EXPECT_EQ(std::get<std::int32_t>(Value(std::optional<int>(7)).data()), 7);
}

TEST(DBTest, UnopenedAndEmptyFailClearly) {
  DB none;
  auto r = none.Exec("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsDbError(r.err())->kind(), ErrorKind::kClosed);
  EXPECT_FALSE(DB::Open("").ok());
}

// FreeTDS against a port nobody listens on: a connect error with its
// SQLSTATE, returned promptly, and nothing left open.
TEST(DBTest, FreeTDSClosedPortFailsWithConnectError) {
  ConnString cs;
  cs.Set("DRIVER", kFreeTDSDriver)
      .Set("SERVER", "127.0.0.1")
      .Set("PORT", "1")
      .Set("TDS_Version", "7.4")
      .Set("ClientCharset", "UTF-8")
      .Set("UID", "sa")
      .Set("PWD", "secret;x}")
      .Set("DATABASE", "QORCore");
  auto s = cs.Build();
  ASSERT_TRUE(s.ok());
  auto db = DB::Open(*s);
  ASSERT_TRUE(db.ok());
  auto start = std::chrono::steady_clock::now();
  wyrerr::Err err = db->Ping();
  ASSERT_NE(err, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const DbError* e = AsDbError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), ErrorKind::kDriver);
  // Class 08 covers connection failures; comparing two characters leaves the exact code open.
  EXPECT_EQ(e->sqlstate().substr(0, 2), "08") << err->Error();
  // The password must not leak into the error text.
  EXPECT_EQ(err->Error().find("secret"), std::string::npos);
  EXPECT_EQ(db->Stats().open, 0);
  auto q = db->Query("SELECT 1");
  EXPECT_FALSE(q.ok());
}

}  // namespace
}  // namespace sqlclient
