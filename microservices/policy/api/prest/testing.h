#pragma once
// Test support for the REST API: Server, prest's own server on a loopback
// port, and HandlerTest, the handler tests' world around it.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "microservices/policy/api/prest/prest.h"
#include "microservices/policy/pqal/pqal.h"
#include "testing/restclient/restclient.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest::test {

// Prest's own server (NewHTTPRest, Do) on a free loopback port for the life
// of the object, with access tokens signed by a test key that the token
// check is set to.
//
//   prest::test::Server srv;
//   auto reply = srv.Client().Post("/api/v1/policy/tiers/get_list", "",
//                                  srv.Auth("readadmin"));
class Server {
 public:
  // `options.address` is replaced by a free port of the IPv4 loopback, or
  // of the IPv6 one when it begins "[::1]" (Client then needs host "::1"). Handlers swapped
  // through internal::SwapHandlerForTest before this are served.
  explicit Server(ServerOptions options = {});
  ~Server();  // Stop, then the package's state back to load time
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  restclient::Client Client() const { return restclient::Client(port_); }
  // Shutdown and what Do returned; later calls return that again.
  wyrerr::Err Stop();

  // The key tokens are checked with while a Server lives.
  static std::string_view TokenKey();
  // A "uauth" token of `roles` valid for an hour, and its header.
  static std::string Token(std::string_view roles);
  static restclient::Headers Auth(std::string_view roles);

 private:
  pqal::QAL qal_;
  int port_ = 0;
  std::future<wyrerr::Err> served_;
  bool stopped_ = false;
  wyrerr::Err result_;
};

// The process's database (wyrsql::Instance()) on a database of its own on the
// private MariaDB, with every journal; the process's engine
// (policy::Instance()) over it; a Server. The engine lives for the whole
// binary, so what a test leaves in its scheduler is seen by the next.
//
//   class TierHandlersTest : public prest::test::HandlerTest {};
//   TEST_F(TierHandlersTest, ...) {
//     auto reply = Client().Post("/api/v1/policy/tiers/get_list", "", Auth("readadmin"));
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    const testenv::Env* env = testenv::Get();
    scoped_.emplace(*env, "prest");
    wyrsql::SetInitOptions(
        wyrsql::test::MariadbOptions(*env, scoped_->name(), wyrsql::test::MariadbCreds(*env)));
    wyrerr::Err err = wyrsql::Instance().Init();
    ASSERT_THAT(err, wyrtest::IsOk());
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
