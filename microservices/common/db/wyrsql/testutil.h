#pragma once
// Test support: settings that point Init at the private MariaDB, under a
// database name of its own so parallel tests never collide.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/qlog/qlog.h"
#include "shared/sqlclient/connstr.h"
#include "shared/wyrerr/wyrerr.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql::test {

inline std::string UniqueDBName(std::string_view tag) {
  static std::atomic<int> n{0};
  return "wyrsql_" + std::string(tag) + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

inline DBCreds MariadbCreds(const testenv::Env& e) {
  return {e.MariadbHost() + ":" + std::to_string(e.MariadbPort()), e.MariadbUser(),
          e.MariadbPass()};
}

// Options for Init on the private MariaDB, plain unless `secure` is given.
inline InitOptions MariadbOptions(const testenv::Env& /*env*/, std::string database, DBCreds creds,
                                  DBSecureInfo secure = {"no", "", "", ""}) {
  InitOptions o;
  o.database = std::move(database);
  o.getDBCreds = [creds]() -> wyrerr::Result<DBCreds> { return creds; };
  o.getDBSecureInfo = [secure]() -> wyrerr::Result<DBSecureInfo> { return secure; };
  o.getDBConnParam = []() -> wyrerr::Result<std::string> { return std::string(); };
  o.connectUsingIP = [] { return std::string(); };
  return o;
}

inline sqlclient::ConnString ServerConnString(const testenv::Env& e) {
  sqlclient::ConnString cs;
  cs.Set("DRIVER", sqlclient::kMariaDBDriver)
      .Set("SERVER", e.MariadbHost())
      .Set("PORT", std::to_string(e.MariadbPort()))
      .Set("UID", e.MariadbUser())
      .Set("PWD", e.MariadbPass());
  return cs;
}

// A server-level pool for checks and clean-up, outside the handle.
inline sqlclient::DB AdminPool(const testenv::Env& e) {
  return *sqlclient::DB::Open(*ServerConnString(e).Build());
}

// A pool working in `database`, opened without Init.
inline sqlclient::DB OpenOn(const testenv::Env& e, const std::string& database) {
  sqlclient::ConnString cs = ServerConnString(e);
  cs.Set("DATABASE", database);
  return *sqlclient::DB::Open(*cs.Build());
}

// The same with a single connection, so that killing it hits every use.
inline sqlclient::DB OneConnectionOn(const testenv::Env& e, const std::string& database) {
  using namespace std::chrono_literals;
  sqlclient::DB pool = OpenOn(e, database);
  pool.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  return pool;
}

// Runs `call` on `db` while `admin` kills the handle's connection `after`
// into it: reads that stream rows must fail, not stop short.
template <typename Call>
auto KillDuring(const SqlDB& db, const sqlclient::DB& admin, std::chrono::milliseconds after,
                Call call) {
  std::int64_t victim = 0;
  EXPECT_EQ(db.db().QueryRow("SELECT CONNECTION_ID()").Scan(&victim), nullptr);
  std::jthread killer([&] {
    std::this_thread::sleep_for(after);
    EXPECT_TRUE(admin.Exec("KILL " + std::to_string(victim)).ok());
  });
  return call();
}

// Drops the database when the test ends.
class ScopedDatabase {
 public:
  ScopedDatabase(const testenv::Env& e, std::string_view tag)
      : admin_(AdminPool(e)), name_(UniqueDBName(tag)) {}
  ~ScopedDatabase() {
    (void)admin_.Exec("DROP DATABASE IF EXISTS " + name_);
    admin_.Close();
  }
  const std::string& name() const { return name_; }
  const sqlclient::DB& admin() const { return admin_; }
  bool Create() const { return admin_.Exec("CREATE DATABASE " + name_).ok(); }

 private:
  sqlclient::DB admin_;
  std::string name_;
};

// A handle on a database of its own, dropped afterwards. Subclasses put
// their journals and rows into Prepare; a failed ASSERT there ends SetUp.
class DatabaseTest : public ::testing::Test {
 protected:
  explicit DatabaseTest(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    env_ = testenv::Get();
    scoped_.emplace(*env_, tag_);
    ASSERT_TRUE(scoped_->Create());
    db_.SetForTest(kMySQL, OpenOn(*env_, scoped_->name()), scoped_->name());
    Prepare();
  }
  void TearDown() override { db_.Fini(); }
  virtual void Prepare() {}

  void Exec(const std::string& sql) {
    auto r = db_.db().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err()->Error();
  }

  const testenv::Env* env_ = nullptr;
  std::optional<ScopedDatabase> scoped_;
  SqlDB db_;

 private:
  std::string tag_;
};

}  // namespace wyrsql::test
