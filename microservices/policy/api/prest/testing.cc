#include "microservices/policy/api/prest/testing.h"

#include <chrono>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/policy/api/prest/internal/routes.h"

namespace prest::test {

namespace {

std::string_view Key() {
  static const std::string key(32, 'K');
  return key;
}

}  // namespace

Server::Server(ServerOptions options) {
  qjwtclient::SetTokenKeySource(&Key);
  // The IPv6 loopback when asked for, else the IPv4 one.
  options.address = options.address.starts_with("[::1]") ? "[::1]:0" : "127.0.0.1:0";
  SetServerOptions(options);
  std::shared_ptr<HTTPRest> h = NewHTTPRest(qal_);
  served_ = std::async(std::launch::async, [h] { return h->Do(); });
  // Until Do listens, or has ended without (its error is Stop's).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (std::optional<int> port = internal::WaitListeningForTest(std::chrono::milliseconds(5))) {
      port_ = *port;
      return;
    }
    if (served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  }
}

Server::~Server() {
  (void)Stop();  // a test that cares has called Stop itself
  internal::ResetForTest();
  internal::ResetHandlersForTest();
  qjwtclient::SetTokenKeySource(nullptr);
}

wyrerr::Err Server::Stop() {
  if (stopped_) return result_;
  stopped_ = true;
  Shutdown();
  result_ = served_.get();
  return result_;
}

std::string_view Server::TokenKey() { return Key(); }

std::string Server::Token(std::string_view roles) { return restclient::UserToken(roles, Key()); }

restclient::Headers Server::Auth(std::string_view roles) {
  return {{"Authorization", "Bearer " + Token(roles)}};
}

}  // namespace prest::test
