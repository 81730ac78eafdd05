/*
 * Builds connection strings from the test environment and prepares the database for each test. The
 * suite setup creates the database over a plain connection, then each test opens its own pool on
 * it, over TLS or not by its parameter, and makes tables through that pool.
 */
#include "shared/sqlclient/testing.h"

#include <cctype>

#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace sqlclient::test {

ConnString Base(bool tls, const std::string& user, const std::string& pass,
                const std::string& port) {
  const testenv::Env& env = *testenv::Get();
  ConnString cs;
  cs.Set("DRIVER", kMariaDBDriver)
      .Set("SERVER", env.MariadbHost())
      .Set("PORT", port.empty() ? std::to_string(env.MariadbPort()) : port)
      .Set("UID", user)
      .Set("PWD", pass)
      .Set("CHARSET", "utf8mb4");
  if (tls) {
    cs.Set("SSLCA", env.TlsCa())
        .Set("SSLCERT", env.TlsClientCert())
        .Set("SSLKEY", env.TlsClientKey())
        .Set("SSLVERIFY", "1");
  }
  return cs;
}

std::string ConnStr(bool tls, bool with_db, const std::string& port) {
  const testenv::Env& env = *testenv::Get();
  ConnString cs = tls ? Base(true, env.MariadbX509User(), env.MariadbX509Pass(), port)
                      : Base(false, env.MariadbUser(), env.MariadbPass(), port);
  if (with_db) cs.Set("DATABASE", kDatabase);
  return *cs.Build();
}

DB MustOpen(const std::string& s) {
  auto db = DB::Open(s);
  EXPECT_TRUE(db.ok());
  return *db;
}

void SqlTest::SetUpTestSuite() {
  // Without an environment there is nothing to create; SetUp then deals with the absent services
  // for each test.
  if (testenv::Get() == nullptr) return;
  // Connects without naming a database, since kDatabase may not exist yet.
  DB server = MustOpen(ConnStr(false, false));
  auto r = server.Exec(std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase);
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  server.Close();
}

void SqlTest::SetUp() {
  WYR_REQUIRE_SERVICES();
  db_ = MustOpen(ConnStr(GetParam()));
  ASSERT_THAT(db_.Ping(), wyrtest::IsOk());
}

std::string SqlTest::Table(const std::string& columns) {
  std::string name =
      std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // A parameterised test's name holds a slash, so "Inserts/0" gives the table t_Inserts_0, and
  // each transport gets a table of its own.
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  EXPECT_TRUE(db_.Exec("DROP TABLE IF EXISTS " + name).ok());
  auto r = db_.Exec("CREATE TABLE " + name + " (" + columns + ")");
  EXPECT_TRUE(r.ok()) << r.err()->Error();
  return name;
}

std::int64_t SqlTest::Count(const std::string& table) {
  // COUNT(*) cannot give -1, so a failed query is not mistaken for an empty table.
  std::int64_t n = -1;
  wyrerr::Err e = db_.QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n);
  EXPECT_EQ(e, nullptr);
  return n;
}

}  // namespace sqlclient::test
