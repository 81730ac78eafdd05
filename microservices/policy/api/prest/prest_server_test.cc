// The server of the REST API: listening, the default instance, Shutdown in
// its three moments, the body cap, and the health probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <string>

#include "microservices/common/api/rest/testing.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/prest.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/httpcore/httpcore.h"

namespace prest {
namespace {

using namespace std::chrono_literals;
using restclient::Headers;

constexpr char kAlive[] = "/api/v1/policy/isalive";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetForTest();
    internal::ResetHandlersForTest();
  }
  void TearDown() override {
    internal::ResetForTest();
    internal::ResetHandlersForTest();
  }
  pqal::QAL qal_;
};

TEST_F(ServerTest, PortTakenFailsAtOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SetServerOptions({.address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  wyrerr::Err err = NewHTTPRest(qal_)->Do();
  ::close(fd);
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(httpcore::IsServerClosed(err));
  EXPECT_NE(err->Error().find("bind"), std::string::npos) << err->Error();
}

TEST_F(ServerTest, ShutdownBeforeDoIsRemembered) {
  Shutdown();
  wyrerr::Err err = NewHTTPRest(qal_)->Do();
  EXPECT_TRUE(httpcore::IsServerClosed(err));
}

// A probe that names the object whose handler it is.
class Named final : public rest::RestHandler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  wyrerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request&) const override {
    w.Write(name_);
    return nullptr;
  }

 private:
  std::string name_;
};

TEST_F(ServerTest, FirstObjectIsTheDefaultAndServesJobStatus) {
  pqal::QAL other;
  std::shared_ptr<HTTPRest> first = NewHTTPRest(qal_);
  std::shared_ptr<HTTPRest> second = NewHTTPRest(other);
  EXPECT_EQ(internal::DefaultInstance(), first);
  EXPECT_EQ(first->QALSession, &qal_);
  EXPECT_EQ(second->QALSession, &other);
  first->MgmtUpdateJobStatus = std::make_shared<Named>("first");
  second->MgmtUpdateJobStatus = std::make_shared<Named>("second");
  test::Server srv;  // its own NewHTTPRest leaves the default as it is
  auto reply = srv.Client().Post("/api/v1/policy/jobs/mgmt_update_job_status", "{}",
                                 test::Server::Auth("executeadmin"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->body, "first");
}

// A handler held until the test lets it go.
struct Held {
  std::latch entered{1};
  std::latch release{1};
};

TEST_F(ServerTest, ShutdownAnswersTheRequestInProgress) {
  auto held = std::make_shared<Held>();
  internal::SwapHandlerForTest("GetAgentByNameForCollector",
                               [held](rest::ResponseWriter& w, rest::Request&) {
                                 held->entered.count_down();
                                 held->release.wait();
                                 w.Write("done");
                               });
  SetServerOptions({.address = "127.0.0.1:0"});
  std::shared_ptr<HTTPRest> h = NewHTTPRest(qal_);
  auto served = std::async(std::launch::async, [h] { return h->Do(); });
  std::optional<int> port = internal::WaitListeningForTest(10s);
  ASSERT_TRUE(port.has_value());

  auto answered = std::async(std::launch::async, [&] {
    return restclient::Client(*port).Post("/api/v1/policy/collector/get_agents_by_name", "{}");
  });
  held->entered.wait();
  auto shut = std::async(std::launch::async, [] { Shutdown(); });
  // Listening stops first: Do returns while the request is still held.
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(httpcore::IsServerClosed(served.get()));
  EXPECT_EQ(shut.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(restclient::Client(*port).Post(kAlive).ok(), false);  // no new connection

  held->release.count_down();
  auto reply = answered.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  shut.get();
}

std::string Chunked(std::size_t total, std::size_t piece) {
  std::string out;
  for (std::size_t sent = 0; sent < total; sent += piece) {
    std::size_t n = std::min(piece, total - sent);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += std::string(n, 'x');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string ChunkedRequest(std::size_t total) {
  return "POST /api/v1/policy/isalive HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
         "Connection: close\r\n\r\n" +
         Chunked(total, 300);
}

TEST_F(ServerTest, BodyCapAnswers413BeforeRouting) {
  constexpr std::size_t kCap = 1000;
  test::Server srv({.body_limit = kCap});
  auto client = srv.Client();
  struct Case {
    std::string name, request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"at cap", restclient::RawRequest("POST", kAlive, std::string(kCap, 'x')), "HTTP/1.1 200 OK"},
      {"one over", restclient::RawRequest("POST", kAlive, std::string(kCap + 1, 'x')),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked at cap", ChunkedRequest(kCap), "HTTP/1.1 200 OK"},
      {"chunked one over", ChunkedRequest(kCap + 1), "HTTP/1.1 413 Payload Too Large"},
      // Not even a path that no route serves is looked at.
      {"unrouted over", restclient::RawRequest("POST", "/nowhere", std::string(kCap + 1, 'x')),
       "HTTP/1.1 413 Payload Too Large"},
      // Refused from the header alone: the client is not asked for the body.
      {"expect continue over",
       "POST /api/v1/policy/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n"
       "Expect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = client.Raw(c.request);
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(raw->substr(0, raw->find("\r\n")), c.status_line);
    EXPECT_EQ(raw->find("100 Continue"), std::string::npos);
  }
}

TEST_F(ServerTest, DefaultCapIsEightMebibytes) {
  test::Server srv;
  auto client = srv.Client();
  auto at = client.Post(kAlive, std::string(std::size_t{8} << 20, 'x'));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at->status, 200);
  // Refused from its header: the client is not asked for the body.
  auto over = client.Raw(
      "POST /api/v1/policy/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 8388609\r\n"
      "Expect: 100-continue\r\n\r\n");
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_TRUE(over->starts_with("HTTP/1.1 413 ")) << over->substr(0, 40);
}

// The cap keeps the descriptors that the rest of the process needs: 250
// set aside, and four for each connection (its own and an agent call's).
TEST_F(ServerTest, ConnectionCapLeavesDescriptorsForTheRest) {
  struct Case {
    std::uint64_t open_files;
    std::size_t cap;
  } cases[] = {
      {1024, 193}, {4096, 961}, {65536, 16321}, {std::uint64_t{1} << 20, 262081},
      {300, 16},  // too few: a floor, the rest left to the accept pauses
      {0, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionCap(c.open_files), c.cap) << c.open_files;
  }
}

// The handlers waiting on agents fit inside the connection cap with a
// quarter of it left, and never beyond the configured bounds.
TEST_F(ServerTest, PeerBoundsLeaveConnectionsForTheRest) {
  struct Case {
    std::size_t connections;
    int max_workers;
    std::size_t max_queued;
    int workers;
    std::size_t queued;
  } cases[] = {
      {193, 1024, 1024, 96, 48},         // a limit of 1,024 open files
      {262081, 1024, 1024, 1024, 1024},  // a raised limit: the bounds as set
      {16, 1024, 1024, 8, 4},            // the cap's floor
      {1, 1024, 1024, 1, 1},
      {193, 10, 5, 10, 5},
  };
  for (const Case& c : cases) {
    PeerBounds b = PeerBoundsWithin(c.connections, c.max_workers, c.max_queued);
    EXPECT_EQ(b.workers, c.workers) << c.connections;
    EXPECT_EQ(b.queued, c.queued) << c.connections;
  }
}

// The limits of the options are the server's: a body announced beyond the
// memory bound is refused from its header, and a connection beyond the cap
// closes the idle one.
TEST_F(ServerTest, LimitsReachTheServer) {
  {
    test::Server srv({.body_memory = 1000});
    auto over = srv.Client().Raw(
        "POST /api/v1/policy/isalive HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n"
        "Expect: 100-continue\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(over.ok()) << over.error();
    EXPECT_TRUE(over->starts_with("HTTP/1.1 503 ")) << over->substr(0, 40);
    auto at = srv.Client().Post(kAlive, std::string(1000, 'x'));
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_EQ(at->status, 200);
  }
  test::Server srv({.max_connections = 1});
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval wait{10, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto fresh = srv.Client().Post(kAlive);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->status, 200);
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed to make room
  ::close(idle);
}

TEST_F(ServerTest, HealthAnswers200WithoutBody) {
  test::Server srv;
  for (auto [body, auth] :
       std::vector<std::pair<std::string, Headers>>{{"", {}},
                                                    {"not json", test::Server::Auth("server")},
                                                    {"{}", {{"Authorization", "x"}}}}) {
    rest::test::Logs logs;
    auto reply = srv.Client().Post(kAlive, body, auth);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "");
    EXPECT_FALSE(reply->Header("Content-Type").has_value());
    std::vector<std::string> msgs = logs.Msgs();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "http status=200(OK)\n"), msgs.end());
  }
}

}  // namespace
}  // namespace prest
