// Client behaviour that needs no ZooKeeper: server lists, unreachable,
// silent and misbehaving servers, error values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/zkclient/zkclient.h"

namespace zkclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback socket bound to a free port; listening when asked.
int Bound(bool listening, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listening && ::listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads exactly n bytes; false on end of file, error or `wait` without data.
bool ReadFull(int fd, char* out, size_t n, std::chrono::milliseconds wait) {
  for (size_t got = 0; got < n;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A loopback stand-in for a ZooKeeper server: answers each ConnectRequest
// with the given time-out, then closes the connection or breaks the
// protocol on it. Notes when each connection came; after max_accepts it
// stops listening, so that a client redialling in a loop runs out.
class FakeServer {
 public:
  enum class After { kClose, kBadFrame };

  FakeServer(int32_t timeout_ms, After after, size_t max_accepts = 1000)
      : timeout_ms_(timeout_ms), after_(after), max_accepts_(max_accepts) {
    listen_fd_ = Bound(true, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The times of the first n connections, or fewer when they did not come
  // within `bound`.
  std::vector<Clock::time_point> WaitFor(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, bound, [&] { return accepted_.size() >= n; });
    return accepted_;
  }

 private:
  void Run() {
    while (!stop_ && listen_fd_ >= 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      size_t count;
      {
        std::lock_guard l(mu_);
        accepted_.push_back(Clock::now());
        count = accepted_.size();
        cv_.notify_all();
      }
      Serve(fd);
      ::close(fd);
      if (count >= max_accepts_) {
        ::close(listen_fd_);
        listen_fd_ = -1;
      }
    }
  }

  void Serve(int fd) {
    uint32_t len = 0;
    if (!ReadFull(fd, reinterpret_cast<char*>(&len), 4, 2s) || ntohl(len) > 4096) return;
    std::string req(ntohl(len), '\0');
    if (!ReadFull(fd, req.data(), req.size(), 2s)) return;
    Writer w;
    w.Int(0);
    w.Int(timeout_ms_);
    w.Long(timeout_ms_ > 0 ? 0x5e55 : 0);
    w.Buffer(std::string(16, timeout_ms_ > 0 ? 'p' : '\0'));
    w.Bool(false);
    std::string out = std::move(w).Finish();
    if (after_ == After::kBadFrame) out += std::string(4, '\xff');  // length -1
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (after_ == After::kBadFrame) {
      // Held open: the client is the one to drop it.
      char sink[256];
      while (ReadFull(fd, sink, 1, 2s)) {
      }
    }
  }

  const int32_t timeout_ms_;
  const After after_;
  const size_t max_accepts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> accepted_;  // guarded by mu_
  std::thread thread_;
};

TEST(ClientTest, InvalidServerLists) {
  for (const char* list :
       {"", "host:", ",127.0.0.1:2181", "127.0.0.1:2181,", "h:99999", "h:12a", "[::1", "[::1]x"}) {
    Options o;
    o.servers = list;
    auto c = Client::Connect(o);
    ASSERT_FALSE(c.ok()) << list;
    EXPECT_EQ(CodeOf(c.err()), Code::kBadArguments) << list;
  }
}

// Every server is tried once and the error names the list and the cause.
TEST(ClientTest, UnreachableServersGiveAClearError) {
  // Bound but not listening: connections are refused.
  int closed1 = 0, closed2 = 0;
  int fd1 = Bound(false, &closed1);
  int fd2 = Bound(false, &closed2);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  Options o;
  o.servers = "127.0.0.1:" + std::to_string(closed1) + ",127.0.0.1:" + std::to_string(closed2);
  auto start = std::chrono::steady_clock::now();
  auto c = Client::Connect(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(CodeOf(c.err()), Code::kConnectionLoss);
  EXPECT_NE(c.err()->Error().find("no server reachable of \"" + o.servers + "\""),
            std::string::npos)
      << c.err()->Error();
  EXPECT_NE(c.err()->Error().find("refused"), std::string::npos) << c.err()->Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd1);
  ::close(fd2);

  o.servers = "no-such-host.invalid:2181";
  auto unresolved = Client::Connect(o);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_NE(unresolved.err()->Error().find("resolve"), std::string::npos)
      << unresolved.err()->Error();
}

// A server that accepts and never answers holds an attempt only for the
// bounded wait.
TEST(ClientTest, SilentServerAttemptIsBounded) {
  // The kernel completes the TCP handshake; nobody ever reads or answers.
  int port = 0;
  int fd = Bound(true, &port);
  ASSERT_GE(fd, 0);
  Options o;
  o.servers = "127.0.0.1:" + std::to_string(port);
  o.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto c = Client::Connect(o);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(CodeOf(c.err()), Code::kConnectionLoss);
  EXPECT_NE(c.err()->Error().find("no session within 300 ms"), std::string::npos)
      << c.err()->Error();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// A server that hands out a session and then drops the connection, at
// once or with a protocol error, is redialled once at once and then after
// pauses that grow up to a bound, not in a loop.
TEST(ClientTest, RedialAfterDroppedSessionBacksOff) {
  constexpr auto kBase = 40ms;
  constexpr int32_t kNegotiated = 1200;  // longest pause: a third of it
  constexpr auto kMost = std::chrono::milliseconds(kNegotiated / 3);
  for (auto after : {FakeServer::After::kClose, FakeServer::After::kBadFrame}) {
    SCOPED_TRACE(after == FakeServer::After::kClose ? "closed" : "bad frame");
    FakeServer server(kNegotiated, after);
    Options o;
    o.servers = server.Address();
    o.reconnect_pause = kBase;
    auto c = Client::Connect(o);
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    auto at = server.WaitFor(8, 20s);
    ASSERT_EQ(at.size(), 8u);
    // at[1] is the quick redial; then each pause is drawn from [p/2, p]
    // with p = kBase, 2 kBase, ... up to kMost.
    auto p = kBase;
    for (size_t i = 2; i < at.size(); ++i, p = std::min(p * 2, kMost)) {
      auto gap = at[i] - at[i - 1];
      EXPECT_GE(gap, p / 2) << "redial " << i;
      EXPECT_LT(gap, kMost + 2s) << "redial " << i;
    }
    (*c)->Close();
  }
}

// A new session refused with time-out 0 fails that server's attempt: Connect
// tries each server once and then fails as its contract says.
TEST(ClientTest, NewSessionRefusedFailsConnectAfterOneRound) {
  FakeServer first(0, FakeServer::After::kClose, 20);
  FakeServer second(0, FakeServer::After::kClose, 20);
  Options o;
  o.servers = first.Address() + "," + second.Address();
  auto c = Client::Connect(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(CodeOf(c.err()), Code::kConnectionLoss);
  EXPECT_NE(c.err()->Error().find("new session refused (time-out 0)"), std::string::npos)
      << c.err()->Error();
  EXPECT_EQ(first.WaitFor(1, 0ms).size(), 1u);
  EXPECT_EQ(second.WaitFor(1, 0ms).size(), 1u);
}

TEST(ClientTest, ErrorValues) {
  EXPECT_EQ(CodeOf(nullptr), Code::kOk);
  EXPECT_EQ(CodeOf(wyrerr::Plain("other")), Code::kSystemError);
  struct Case {
    Code code;
    std::string detail;
    std::string text;
  } cases[] = {
      {Code::kNoNode, "/a", "zk: node does not exist: /a"},
      {Code::kNodeExists, "", "zk: node exists"},
      {Code::kBadVersion, "/v", "zk: bad version: /v"},
      {Code::kNoAuth, "/p", "zk: not authenticated: /p"},
      {Code::kSessionExpired, "", "zk: session expired"},
      {static_cast<Code>(-999), "", "zk: unknown error -999"},
  };
  for (const auto& tc : cases) {
    auto err = MakeError(tc.code, tc.detail);
    EXPECT_EQ(CodeOf(err), tc.code);
    EXPECT_EQ(err->Error(), tc.text);
  }
}

}  // namespace
}  // namespace zkclient
