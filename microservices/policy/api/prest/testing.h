#pragma once
// Test support for the REST API: prest's own server (NewHTTPRest, Do) on a
// free loopback port for the life of the object, with access tokens signed
// by a test key that the token check is set to.
//
//   prest::test::Server srv;
//   auto reply = srv.Client().Post("/api/v1/policy/tiers/get_list", "",
//                                  srv.Auth("readadmin"));

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "microservices/policy/api/prest/prest.h"
#include "microservices/policy/pqal/pqal.h"
#include "testing/restclient/restclient.h"

namespace prest::test {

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

}  // namespace prest::test
