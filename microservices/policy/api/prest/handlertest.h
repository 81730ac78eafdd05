#pragma once
// The handler tests' world: the process's database (wyrsql::Instance()) on
// a database of its own on the private MariaDB, with every journal; the
// process's engine (policy::Instance()) over it; prest's server on a
// loopback port. The engine lives for the whole binary, so what a test
// leaves in its scheduler is seen by the next.
//
//   class TierHandlersTest : public prest::test::HandlerTest {};
//   TEST_F(TierHandlersTest, ...) {
//     auto reply = Client().Post("/api/v1/policy/tiers/get_list", "", Auth("readadmin"));

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/testutil.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "microservices/policy/api/prest/testing.h"
#include "testing/testenv/testenv.h"

namespace prest::test {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    const testenv::Env* env = testenv::Get();
    scoped_.emplace(*env, "prest");
    wyrsql::SetInitOptions(
        wyrsql::test::MariadbOptions(*env, scoped_->name(), wyrsql::test::MariadbCreds(*env)));
    wyrerr::Err err = wyrsql::Instance().Init();
    ASSERT_EQ(err, nullptr) << err->Error();
    server_.emplace();
  }
  void TearDown() override {
    server_.reset();
    wyrsql::Instance().Fini();
    wyrsql::SetInitOptions({});
  }

  restclient::Client Client() const { return server_->Client(); }
  static restclient::Headers Auth(std::string_view roles) { return Server::Auth(roles); }
  wyrsql::SqlDB& DB() { return wyrsql::Instance(); }
  policy::Engine& Engine() { return policy::Instance(); }

  std::optional<wyrsql::test::ScopedDatabase> scoped_;
  std::optional<Server> server_;
};

}  // namespace prest::test
