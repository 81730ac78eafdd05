/*
 * Gives tests a MariaDB database of their own and the pools and options to reach it.
 * ScopedDatabase picks a name and holds an admin pool, Create makes the database, and the
 * destructor drops it. DatabaseTest ties these together for each test, pointing db_ at the new
 * database before Prepare runs.
 */
#include "microservices/common/db/wyrsql/testing.h"

namespace wyrsql::test {

std::string UniqueDBName(std::string_view tag) {
  static std::atomic<int> n{0};
  // The process id separates concurrent test runs and the counter separates calls within one: tag
  // "store" in process 42 gives wyrsql_store_42_0 first.
  return "wyrsql_" + std::string(tag) + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

DBCreds MariadbCreds(const testenv::Env& e) {
  return {e.MariadbHost() + ":" + std::to_string(e.MariadbPort()), e.MariadbUser(),
          e.MariadbPass()};
}

InitOptions MariadbOptions(const testenv::Env& /*env*/, std::string database, DBCreds creds,
                           DBSecureInfo secure) {
  InitOptions o;
  o.database = std::move(database);
  // Captured by value, so the options can outlive this call's arguments.
  o.getDBCreds = [creds]() -> wyrerr::Result<DBCreds> { return creds; };
  o.getDBSecureInfo = [secure]() -> wyrerr::Result<DBSecureInfo> { return secure; };
  o.getDBConnParam = []() -> wyrerr::Result<std::string> { return std::string(); };
  o.connectUsingIP = [] { return std::string(); };
  return o;
}

// Names no database, so a pool opened from it can connect before the test's database exists.
sqlclient::ConnString ServerConnString(const testenv::Env& e) {
  sqlclient::ConnString cs;
  cs.Set("DRIVER", sqlclient::kMariaDBDriver)
      .Set("SERVER", e.MariadbHost())
      .Set("PORT", std::to_string(e.MariadbPort()))
      .Set("UID", e.MariadbUser())
      .Set("PWD", e.MariadbPass());
  return cs;
}

sqlclient::DB AdminPool(const testenv::Env& e) {
  return *sqlclient::DB::Open(*ServerConnString(e).Build());
}

sqlclient::DB OpenOn(const testenv::Env& e, const std::string& database) {
  sqlclient::ConnString cs = ServerConnString(e);
  cs.Set("DATABASE", database);
  return *sqlclient::DB::Open(*cs.Build());
}

sqlclient::DB OneConnectionOn(const testenv::Env& e, const std::string& database) {
  using namespace std::chrono_literals;
  sqlclient::DB pool = OpenOn(e, database);
  // At most one connection is open, so statements cannot spread over several sessions.
  pool.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  return pool;
}

ScopedDatabase::ScopedDatabase(const testenv::Env& e, std::string_view tag)
    : admin_(AdminPool(e)), name_(UniqueDBName(tag)) {}

// IF EXISTS covers a test that never called Create.
ScopedDatabase::~ScopedDatabase() {
  (void)admin_.Exec("DROP DATABASE IF EXISTS " + name_);
  admin_.Close();
}

bool ScopedDatabase::Create() const { return admin_.Exec("CREATE DATABASE " + name_).ok(); }

void DatabaseTest::SetUp() {
  WYR_REQUIRE_SERVICES();
  env_ = testenv::Get();
  scoped_.emplace(*env_, tag_);
  // A failure returns here, before Prepare and the test body.
  ASSERT_TRUE(scoped_->Create());
  db_.SetForTest(kMySQL, OpenOn(*env_, scoped_->name()), scoped_->name());
  Prepare();
}

void DatabaseTest::TearDown() { db_.Fini(); }

void DatabaseTest::Exec(const std::string& sql) {
  auto r = db_.db().Exec(sql);
  ASSERT_THAT(r, wyrtest::IsOk()) << sql;
}

}  // namespace wyrsql::test
