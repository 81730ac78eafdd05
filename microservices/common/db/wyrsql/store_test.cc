// Init with production's settings sources: the named parameters of the real
// configuration store (over TLS), here with the environment fall-back for
// the address, user and password, as a store without "dburi" gives.

#include <cstdlib>

#include <gtest/gtest.h>

#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/qzk/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

class StoreInitTest : public qzk::test::StoreTest {
 protected:
  void TearDown() override {
    for (const char* v : {"DB_URI", "DB_USER", "DB_PASS"}) ::unsetenv(v);
    SetInitOptions({});
    StoreTest::TearDown();
  }
};

TEST_F(StoreInitTest, OpensWithTheStoresSettings) {
  if (IsSkipped() || testenv::Get() == nullptr) GTEST_SKIP() << "local services not running";
  const testenv::Env& e = *testenv::Get();
  test::ScopedDatabase s(e, "store");
  const DBCreds c = test::MariadbCreds(e);
  ::setenv("DB_URI", c.address.c_str(), 1);
  ::setenv("DB_USER", c.user.c_str(), 1);
  ::setenv("DB_PASS", c.password.c_str(), 1);
  InitOptions o;
  o.database = s.name();
  SetInitOptions(o);

  SqlDB db;
  wyrerr::Err err = db.Init();
  ASSERT_THAT(err, wyrtest::IsOk());
  std::string current;
  ASSERT_EQ(db.db().QueryRow("SELECT DATABASE()").Scan(&current), nullptr);
  EXPECT_EQ(current, s.name());
  db.Fini();
  // The opening created the parameters it read, with their defaults.
  EXPECT_EQ(AdminGet(Cfg("/dbsecure")), "no");
  EXPECT_EQ(AdminGet(Cfg("/dbconnparam")), "");
}

}  // namespace
}  // namespace wyrsql
