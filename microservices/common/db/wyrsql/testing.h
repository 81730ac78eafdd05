#pragma once
// Test support: settings that point Init at the private MariaDB, under a
// database name of its own so parallel tests never collide.

#include <gtest/gtest.h>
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

std::string UniqueDBName(std::string_view tag);

DBCreds MariadbCreds(const testenv::Env& e);

// Options for Init on the private MariaDB, plain unless `secure` is given.
InitOptions MariadbOptions(const testenv::Env& env, std::string database, DBCreds creds,
                           DBSecureInfo secure = {"no", "", "", ""});

sqlclient::ConnString ServerConnString(const testenv::Env& e);

// A server-level pool for checks and clean-up, outside the handle.
sqlclient::DB AdminPool(const testenv::Env& e);

// A pool working in `database`, opened without Init.
sqlclient::DB OpenOn(const testenv::Env& e, const std::string& database);

// The same with a single connection, so that killing it hits every use.
sqlclient::DB OneConnectionOn(const testenv::Env& e, const std::string& database);

// Runs `call` on `db` while `admin` kills the handle's connection `after`
// into it: reads that stream rows must fail, not stop short.
template <typename Call>
auto KillDuring(const SqlDB& db, const sqlclient::DB& admin, std::chrono::milliseconds after,
                Call call) {
  std::int64_t victim = 0;
  EXPECT_EQ(db.db().QueryRow("SELECT CONNECTION_ID()").Scan(&victim), nullptr);
  std::jthread killer([&] {
    std::this_thread::sleep_for(after);
    EXPECT_THAT(admin.Exec("KILL " + std::to_string(victim)), wyrtest::IsOk());
  });
  return call();
}

// Drops the database when the test ends.
class ScopedDatabase {
 public:
  ScopedDatabase(const testenv::Env& e, std::string_view tag);
  ~ScopedDatabase();
  const std::string& name() const { return name_; }
  const sqlclient::DB& admin() const { return admin_; }
  bool Create() const;

 private:
  sqlclient::DB admin_;
  std::string name_;
};

// A handle on a database of its own, dropped afterwards. Subclasses put
// their journals and rows into Prepare; a failed ASSERT there ends SetUp.
class DatabaseTest : public ::testing::Test {
 protected:
  explicit DatabaseTest(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override;
  void TearDown() override;
  virtual void Prepare() {}

  void Exec(const std::string& sql);

  const testenv::Env* env_ = nullptr;
  std::optional<ScopedDatabase> scoped_;
  SqlDB db_;

 private:
  std::string tag_;
};

}  // namespace wyrsql::test
