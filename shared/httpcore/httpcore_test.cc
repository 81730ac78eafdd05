#include "shared/httpcore/httpcore.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace httpcore {
namespace {

using namespace std::chrono_literals;

// A loopback client speaking raw HTTP/1.1, so that the tests see exactly
// what the server sends.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  void Send(std::string_view s) { (void)!::write(fd_, s.data(), s.size()); }

  // One response (headers and Content-Length body), or "" when the
  // connection closed first or nothing came within `wait`.
  std::string Read(std::chrono::milliseconds wait = 5s) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        size_t cl = pending_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) {
          len = std::stoul(pending_.substr(cl + 16));
        }
        if (pending_.size() >= head + 4 + len) {
          std::string out = pending_.substr(0, head + 4 + len);
          pending_.erase(0, head + 4 + len);
          return out;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the server closed the connection within `wait`.
  bool ClosedByPeer(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A server on a free loopback port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler h, Options o = {}) {
    o.address = "127.0.0.1:0";
    server = std::make_unique<Server>(o, std::move(h));
    EXPECT_EQ(server->Listen(), nullptr);
    port = server->Port();
    served = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~Running() {
    server->Shutdown();
    served.wait();
  }
  std::unique_ptr<Server> server;
  int port = 0;
  std::future<wyrerr::Err> served;
};

TEST(Server, PassesRequestAndWritesResponse) {
  Request seen;
  Running r([&](const Request& req) {
    seen = req;
    return Response{
        201, {{"Content-Type", "application/json"}, {"X-A", "b\r\nX-Evil: 1"}}, R"({"ok":true})"};
  });
  Conn c(r.port);
  ASSERT_TRUE(c.ok());
  c.Send(
      "POST /api/v1/x?q=1 HTTP/1.1\r\nHost: t\r\nX-Token: abc\r\n"
      "Content-Length: 5\r\n\r\nhello");
  std::string res = c.Read();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 201 Created\r\n")) << res;
  EXPECT_NE(res.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(res.find("\r\nX-Evil"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\n{\"ok\":true}")) << res;
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/x?q=1");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.Header("x-token"), "abc");
  EXPECT_EQ(seen.Header("missing"), "");
  EXPECT_EQ(seen.remote_ip, "127.0.0.1");
  EXPECT_TRUE(seen.remote_address.starts_with("127.0.0.1:"));
  EXPECT_TRUE(seen.remote_is_loopback);

  // Keep-alive: a second request on the same connection.
  c.Send(Get("/again"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 201"));
  EXPECT_EQ(seen.target, "/again");
}

TEST(Server, AnswersBrokenRequestsItself) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 413 "},
  };
  Options o;
  o.body_limit = 10;
  Running r([](const Request&) { return Response{}; }, o);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    c.Send(tc.request);
    EXPECT_TRUE(c.Read().starts_with(tc.status_line));
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST(Server, HandlerFailureIs500) {
  Running r([](const Request&) -> Response { throw std::runtime_error("x"); });
  Conn c(r.port);
  c.Send(Get("/"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 500 "));
}

TEST(Server, BlockedHandlersDoNotStallOthers) {
  std::latch release(1);
  std::atomic<int> blocked{0};
  Options o;
  o.io_threads = 1;
  Running r(
      [&](const Request& req) {
        if (req.target == "/slow") {
          ++blocked;
          release.wait();
        }
        return Response{200, {}, req.target};
      },
      o);
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Conn>(r.port));
    slow.back()->Send(Get("/slow"));
  }
  while (blocked.load() < 4) std::this_thread::sleep_for(1ms);
  Conn fast(r.port);
  fast.Send(Get("/fast"));
  EXPECT_TRUE(fast.Read().ends_with("/fast"));
  release.count_down();
  for (auto& c : slow) EXPECT_TRUE(c->Read().ends_with("/slow"));
}

TEST(Server, GracefulShutdown) {
  std::latch entered(1), release(1);
  auto server =
      std::make_unique<Server>(Options{.address = "127.0.0.1:0"}, [&](const Request& req) {
        if (req.target == "/slow") {
          entered.count_down();
          release.wait();
        }
        return Response{200, {}, "done"};
      });
  ASSERT_EQ(server->Listen(), nullptr);
  int port = server->Port();
  auto served = std::async(std::launch::async, [&] { return server->Serve(); });

  Conn idle(port);
  idle.Send(Get("/"));
  ASSERT_TRUE(idle.Read().ends_with("done"));  // now idle, kept alive
  Conn busy(port);
  busy.Send(Get("/slow"));
  entered.wait();

  auto stopped = std::async(std::launch::async, [&] { server->Shutdown(); });
  EXPECT_TRUE(IsServerClosed(served.get()));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(Conn(port).ok());  // no longer listening
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout)
      << "Shutdown returned with a request in progress";

  release.count_down();
  std::string res = busy.Read();
  EXPECT_TRUE(res.ends_with("done")) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos);
  stopped.get();
  server->Shutdown();  // again: returns at once
}

TEST(Server, ShutdownBeforeServe) {
  Server s(Options{.address = "127.0.0.1:0"}, [](const Request&) { return Response{}; });
  s.Shutdown();
  EXPECT_TRUE(IsServerClosed(s.Serve()));
}

TEST(Server, PortInUseIsAnotherError) {
  Running first([](const Request&) { return Response{}; });
  Server second(Options{.address = "127.0.0.1:" + std::to_string(first.port)},
                [](const Request&) { return Response{}; });
  wyrerr::Err err = second.Serve();
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(IsServerClosed(err));
  EXPECT_NE(err->Error().find("already in use"), std::string::npos) << err->Error();

  for (const char* bad : {"nocolon", "127.0.0.1:http", "127.0.0.1:70000"}) {
    Server s(Options{.address = bad}, [](const Request&) { return Response{}; });
    wyrerr::Err e = s.Listen();
    EXPECT_NE(e, nullptr) << bad;
    EXPECT_FALSE(IsServerClosed(e)) << bad;
  }
}

TEST(Server, TimeOuts) {
  Options o;
  o.read_timeout = 200ms;
  o.write_timeout = 200ms;
  Running r(
      [](const Request& req) {
        if (req.target == "/late") std::this_thread::sleep_for(400ms);
        return Response{200, {}, "x"};
      },
      o);
  {
    Conn c(r.port);  // a request that never completes
    c.Send("GET / HTTP/1.1\r\nHost:");
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  {
    Conn c(r.port);  // idle keep-alive ends at the read time-out too
    c.Send(Get("/"));
    EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(c.ClosedByPeer(2s));
  }
  {
    Conn c(r.port);  // answer ready after the write time-out: not sent
    c.Send(Get("/late"));
    EXPECT_EQ(c.Read(2s), "");
  }
}

}  // namespace
}  // namespace httpcore
