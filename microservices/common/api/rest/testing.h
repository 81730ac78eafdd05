#pragma once
// What the package's tests share: a server on a loopback port over a router
// of test routes, the log lines of a test, and the test token key.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/httpcore/httpcore.h"
#include "shared/qlog/qlog.h"
#include "testing/restclient/restclient.h"
#include "testing/wyrtest/wyrtest.h"

namespace rest::test {

inline std::string& TokenKey() {
  static std::string key(32, 'T');
  return key;
}
inline std::string_view TokenKeyView() { return TokenKey(); }

// The routes served on a free loopback port for the life of the object.
class Served {
 public:
  explicit Served(std::vector<Route> routes) {
    httpcore::Options o;
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<httpcore::Server>(o, NewRouter(std::move(routes)));
    EXPECT_EQ(server_->Listen(), nullptr);
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Served() {
    server_->Shutdown();
    served_.wait();
  }
  restclient::Client Client() const { return restclient::Client(server_->Port()); }

 private:
  std::unique_ptr<httpcore::Server> server_;
  std::future<wyrerr::Err> served_;
};

// The log lines (and the server's error output) written while it lives,
// at the level given.
class Logs {
 public:
  explicit Logs(std::string level = "debug") : log_(wyrtest::LogCapture::Options{.level = level}) {
    qlog::QlogInit();
    internal::SetServerErrorSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.emplace_back(text);
    });
  }
  ~Logs() { internal::SetServerErrorSink(nullptr); }
  std::vector<std::string> Lines() const { return log_.Lines(); }
  // The msg values, unescaped.
  std::vector<std::string> Msgs() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      std::size_t at = l.find("msg=\"");
      if (at == std::string::npos) {
        out.emplace_back();
        continue;
      }
      std::string m;
      for (std::size_t i = at + 5; i < l.size() && l[i] != '"'; ++i) {
        if (l[i] == '\\' && i + 1 < l.size()) {
          char e = l[++i];
          m += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          m += l[i];
        }
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  void Clear() {
    log_.Clear();
    std::lock_guard<std::mutex> lock(mu_);
    errors_.clear();
  }

 private:
  wyrtest::LogCapture log_;
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
};

}  // namespace rest::test
