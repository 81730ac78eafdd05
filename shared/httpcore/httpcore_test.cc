#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/httpcore.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "shared/httpcore/internal/frame.h"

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
  int fd() const { return fd_; }
  // MSG_NOSIGNAL: a server that closed early fails the test, not the process.
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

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
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Bytes that arrive until the server closes the connection (or `wait`
  // passes), with what Read left unread.
  size_t Drain(std::chrono::milliseconds wait) {
    size_t n = pending_.size();
    pending_.clear();
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return n;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      n += static_cast<size_t>(got);
    }
  }

  // Half-closes: the server reads the end of the stream, as when the
  // client has gone, while this side can still see what it sends.
  void Leave() { ::shutdown(fd_, SHUT_WR); }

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

// However the bytes of requests are cut into sends, each request is read
// whole and answered in order on the same connection.
TEST(Server, ReadsRequestsHoweverTheyArrive) {
  Running r([](const Request& req) { return Response{200, {}, req.target + "=" + req.body}; });
  const std::string post = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;
    std::vector<std::string> bodies;
  } cases[] = {
      {"pipelined in one send", {Get("/a") + post + Get("/b")}, {"/a=", "/p=hello", "/b="}},
      {"head cut mid-line", {"POST /p HTTP/1.1\r\nHo", post.substr(20)}, {"/p=hello"}},
      {"body in a later send", {post.substr(0, post.size() - 5), "hel", "lo"}, {"/p=hello"}},
      {"second request cut",
       {post + "GET /b HT", "TP/1.1\r\nHost: t\r\n\r\n"},
       {"/p=hello", "/b="}},
      {"chunked, byte by byte", {}, {"/c=abc"}},
      {"chunked last after another coding, any case",
       {"POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n"
        "Transfer-Encoding: x ,CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       {"/c=abc"}},
  };
  for (char ch : chunked) cases[4].sends.emplace_back(1, ch);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    for (const std::string& part : tc.sends) {
      c.Send(part);
      std::this_thread::sleep_for(1ms);  // separate reads, most of the time
    }
    for (const std::string& body : tc.bodies) {
      std::string res = c.Read();
      EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK\r\n")) << res;
      EXPECT_TRUE(res.ends_with("\r\n\r\n" + body)) << res;
    }
  }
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

// A body whose length the server could read otherwise than a proxy in
// front of it: what one takes for the body the other takes for a request of
// its own. Refused before any handler runs, and the connection closed
// before the rest is read.
TEST(Server, RefusesAmbiguousFraming) {
  const std::string smuggled = Get("/smuggled");
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  auto post = [](std::string_view fields) {
    return "POST /p HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"coding other than chunked", post("Transfer-Encoding: gzip\r\n") + smuggled},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n") + chunk + smuggled},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + chunk + smuggled},
      {"chunked twice over two fields",
       post("Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n") + chunk +
           smuggled},
      {"chunked field then another",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + chunk + smuggled},
      {"empty coding list", post("Transfer-Encoding: \r\n") + smuggled},
      {"other coding beside a length", post("Transfer-Encoding: gzip\r\nContent-Length: " +
                                            std::to_string(smuggled.size()) + "\r\n") +
                                           smuggled},
      {"length then chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + chunk},
      {"chunked then length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + chunk},
      {"two lengths", post("Content-Length: 1\r\nContent-Length: 3\r\n") + "abc"},
  };
  std::atomic<int> handled{0};
  Running r([&](const Request&) {
    ++handled;
    return Response{};
  });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    c.Send(tc.request);
    std::string res = c.Read();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 400 ")) << res;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(Server, HandlerFailureIs500) {
  Running r([](const Request&) -> Response { throw std::runtime_error("x"); });
  Conn c(r.port);
  c.Send(Get("/"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 500 "));
}

TEST(Server, AnAbandonedRequestClosesTheConnectionUnanswered) {
  Running r([](const Request& req) -> Response {
    if (req.target == "/drop") throw AbandonRequest();
    return Response{200, {}, "v" + std::to_string(req.version)};
  });
  Conn c(r.port);
  c.Send("GET /keep HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\nv10"));
  c.Send(Get("/drop"));
  EXPECT_EQ(c.Read(), "");
  EXPECT_TRUE(c.ClosedByPeer());
  Conn other(r.port);  // the server itself serves on
  other.Send(Get("/keep"));
  EXPECT_TRUE(other.Read().ends_with("\r\n\r\nv11"));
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

// The status line's code of a response, 0 for none.
int StatusOf(const std::string& res) {
  return res.starts_with("HTTP/1.1 ") ? std::atoi(res.c_str() + 9) : 0;
}

// Threads of the tasks whose real user is `uid`, from /proc.
int TasksOfUser(uid_t uid) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.starts_with("Uid:")) mine = std::stoul(line.substr(4)) == uid;
      if (line.starts_with("Threads:") && mine) n += std::stoi(line.substr(8));
    }
  }
  closedir(d);
  return n;
}

int ThreadsOfProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Reads from every connection until `done` holds or `wait` passes; the
// status of each answer lands in `status` (0 while unanswered).
void ReadAnswers(std::vector<std::unique_ptr<Conn>>& conns, std::vector<int>& status,
                 const std::function<bool()>& done, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (!done() && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (status[i] == 0) status[i] = StatusOf(conns[i]->Read(1ms));
    }
  }
}

TEST(Workers, BusyBeyondTheQueueIs503) {
  std::latch release(1);
  std::atomic<int> entered{0};
  Options o;
  o.max_workers = 2;
  o.max_queued = 1;
  Running r(
      [&](const Request&) {
        ++entered;
        release.wait();
        return Response{200, {}, "done"};
      },
      o);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<Conn>(r.port));
    conns.back()->Send(Get("/"));
  }
  std::vector<int> status(conns.size(), 0);
  auto count = [&](int code) { return std::count(status.begin(), status.end(), code); };
  // Two run, one waits, two are turned away at once.
  ReadAnswers(
      conns, status, [&] { return entered.load() == 2 && count(503) == 2; }, 10s);
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(count(503), 2);
  release.count_down();
  ReadAnswers(
      conns, status, [&] { return count(0) == 0; }, 10s);
  EXPECT_EQ(count(200), 3);
  EXPECT_EQ(entered.load(), 3);
  for (size_t i = 0; i < conns.size(); ++i) {
    if (status[i] == 503) {
      EXPECT_TRUE(conns[i]->ClosedByPeer()) << i;
    }
  }
  Conn after(r.port);
  after.Send(Get("/"));
  EXPECT_EQ(StatusOf(after.Read()), 200);
}

// Handlers waiting on a peer that does not answer fill their own
// max_workers, and the next ones wait for a turn or are refused; a request
// that needs no peer still runs at once on a fresh connection. Before, they
// counted against one bound: a quick request waited behind them until they
// ended.
TEST(Workers, HandlersWaitingOnPeersLeaveTheOthersRunning) {
  std::latch release(1);
  std::atomic<int> reached{0};
  Options o;
  o.max_workers = 2;
  o.max_queued = 1;
  Running r(
      [&](const Request& req) {
        if (req.target == "/peer") {
          if (!AwaitPeerTurn()) return Response{200, {}, "refused"};
          ++reached;
          release.wait();
        }
        return Response{200, {}, req.target};
      },
      o);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(r.port));
    held.back()->Send(Get("/peer"));
  }
  while (reached.load() < 2) std::this_thread::sleep_for(1ms);
  // One more waits for a turn, the next finds the queue full.
  std::vector<std::unique_ptr<Conn>> beyond;
  for (int i = 0; i < 2; ++i) {
    beyond.push_back(std::make_unique<Conn>(r.port));
    beyond.back()->Send(Get("/peer"));
  }
  std::vector<int> status(beyond.size(), 0);
  ReadAnswers(
      beyond, status, [&] { return std::count(status.begin(), status.end(), 503) == 1; }, 10s);
  ASSERT_EQ(std::count(status.begin(), status.end(), 503), 1);
  Conn& refused = *beyond[status[0] == 503 ? 0 : 1];
  Conn& waiting = *beyond[status[0] == 503 ? 1 : 0];
  EXPECT_TRUE(refused.ClosedByPeer());
  for (int i = 0; i < 3; ++i) {
    Conn quick(r.port);
    quick.Send(Get("/quick"));
    EXPECT_TRUE(quick.Read(1s).ends_with("\r\n\r\n/quick")) << i;
  }
  EXPECT_EQ(StatusOf(waiting.Read(50ms)), 0);
  release.count_down();
  for (auto& c : held) EXPECT_TRUE(c->Read().ends_with("/peer"));
  EXPECT_TRUE(waiting.Read().ends_with("/peer"));
  EXPECT_EQ(reached.load(), 3);
}

// A request still waiting when its client goes is dropped at its turn: the
// connection closes unanswered and the handler (or, waiting for a turn on
// peers, the peer call) never runs. They used to run for clients long
// gone, holding agent connections for minutes.
TEST(Workers, AWaitingRequestWhoseClientLeftNeverRuns) {
  struct Case {
    const char* name;
    bool peer;
  } cases[] = {{"waiting for a worker", false}, {"waiting for a turn on peers", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::latch release(1);
    std::atomic<int> entered{0};
    Options o;
    o.max_workers = 1;
    Running r(
        [&](const Request& req) {
          if (tc.peer && !AwaitPeerTurn()) return Response{200, {}, "refused"};
          if (req.target == "/hold") {
            ++entered;
            release.wait();
          } else if (req.target == "/late") {
            ++entered;
          }
          return Response{200, {}, req.target};
        },
        o);
    Conn hold(r.port);
    hold.Send(Get("/hold"));
    while (entered.load() < 1) std::this_thread::sleep_for(1ms);
    Conn late(r.port);
    late.Send(Get("/late"));
    EXPECT_EQ(StatusOf(late.Read(100ms)), 0);  // waiting, whichever queue
    late.Leave();
    release.count_down();
    EXPECT_TRUE(hold.Read().ends_with("/hold"));
    EXPECT_TRUE(late.ClosedByPeer(10s));  // and nothing came before the end
    EXPECT_EQ(entered.load(), 1);
    Conn after(r.port);  // the place went on to the next request
    after.Send(Get("/late"));
    EXPECT_TRUE(after.Read().ends_with("/late"));
    EXPECT_EQ(entered.load(), 2);
  }
}

// Handlers that wait briefly, as on a database statement, are served by the
// base threads in turn: a wait adds no thread that would stay and run
// another statement beside them. Busy connections had made as many I/O
// threads, and as many statements at once, as there were connections.
TEST(Workers, BriefWaitsShareTheBaseThreads) {
  Options o;
  o.io_threads = 2;
  Running r(
      [](const Request&) {
        std::this_thread::sleep_for(2ms);
        return Response{200, {}, "x"};
      },
      o);
  {
    Conn c(r.port);
    c.Send(Get("/"));
    ASSERT_EQ(StatusOf(c.Read()), 200);
  }
  const int before = ThreadsOfProcess();
  constexpr int kConns = 24;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Conn>(r.port));
    conns.back()->Send(Get("/"));
    fds.push_back({conns.back()->fd(), POLLIN, 0});
  }
  // Each connection sends its next request as soon as its answer is in.
  int answered = 0, peak = before;
  auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 10) < 0) break;
    for (int i = 0; i < kConns; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      std::string res = conns[i]->Read(1s);
      ASSERT_EQ(StatusOf(res), 200) << res;
      ++answered;
      conns[i]->Send(Get("/"));
    }
    peak = std::max(peak, ThreadsOfProcess());
  }
  EXPECT_GT(answered, kConns);
  EXPECT_LE(peak - before, 6) << "threads before " << before << ", at most " << peak;
}

TEST(Workers, IdleWorkersEnd) {
  std::latch release(1);
  std::atomic<int> entered{0};
  Options o;
  o.worker_idle_timeout = 50ms;
  Running r(
      [&](const Request& req) {
        if (req.target == "/slow") {
          ++entered;
          release.wait();
        }
        return Response{200, {}, "done"};
      },
      o);
  {  // the I/O threads start with the first connection's work
    Conn c(r.port);
    c.Send(Get("/"));
    ASSERT_EQ(StatusOf(c.Read()), 200);
  }
  auto idle_end = std::chrono::steady_clock::now() + 10s;
  int before = ThreadsOfProcess();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<Conn>(r.port));
    conns.back()->Send(Get("/slow"));
  }
  while (entered.load() < 8) std::this_thread::yield();
  EXPECT_GE(ThreadsOfProcess(), before + 7);
  release.count_down();
  for (auto& c : conns) EXPECT_EQ(StatusOf(c->Read()), 200);
  // Each worker ends on its own clock; wait for the last of them.
  while (ThreadsOfProcess() > before && std::chrono::steady_clock::now() < idle_end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(ThreadsOfProcess(), before);
  Conn again(r.port);  // and new ones start when wanted
  again.Send(Get("/"));
  EXPECT_EQ(StatusOf(again.Read()), 200);
}

// Runs in a child process: a server whose process may start only three
// more threads gets a dozen blocked requests. Exit status 0 when every
// request was answered, 200 or 503, and both happened.
[[noreturn]] void ServeUnderTaskLimit() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    _exit(1);
  };
  // The task limit binds neither root nor other tasks of the user: root
  // moves to a user of its own.
  uid_t uid = getuid();
  if (uid == 0) {
    uid = 3000000 + static_cast<uid_t>(getpid() % 1000000);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      fail("cannot leave root");
    }
  }
  constexpr int kRequests = 12, kThreads = 3;
  std::latch gate(1);
  std::atomic<int> entered{0};
  Options o;
  o.max_queued = 2;
  auto r = std::make_unique<Running>(
      [&](const Request& req) {
        if (req.target != "/warm") {
          ++entered;
          gate.wait();
        }
        return Response{200, {}, "done"};
      },
      o);
  {
    Conn c(r->port);  // the I/O threads and one worker, before the limit
    c.Send(Get("/warm"));
    if (StatusOf(c.Read()) != 200) fail("no answer before the limit");
  }
  int tasks = TasksOfUser(uid);
  rlimit lim{static_cast<rlim_t>(tasks + kThreads), static_cast<rlim_t>(tasks + kThreads)};
  if (tasks <= 0 || setrlimit(RLIMIT_NPROC, &lim) != 0) fail("cannot set the task limit");
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kRequests; ++i) {
    conns.push_back(std::make_unique<Conn>(r->port));
    conns.back()->Send(Get("/"));
  }
  std::vector<int> status(conns.size(), 0);
  auto count = [&](int code) {
    return static_cast<int>(std::count(status.begin(), status.end(), code));
  };
  // Every request runs, waits in the queue or is turned away.
  ReadAnswers(
      conns, status,
      [&] { return count(503) + entered.load() + static_cast<int>(o.max_queued) >= kRequests; },
      20s);
  gate.count_down();
  ReadAnswers(
      conns, status, [&] { return count(0) == 0; }, 20s);
  std::fprintf(stderr, "ran %d, 200: %d, 503: %d, unanswered: %d\n", entered.load(), count(200),
               count(503), count(0));
  if (count(0) != 0) fail("requests left unanswered");
  if (count(503) == 0) fail("the task limit did not bind");
  if (count(200) == 0) fail("no request ran");
  r.reset();  // every thread joined, as a sanitizer wants at exit
  _exit(0);
}

TEST(Workers, TaskLimitIsAnswered503) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeUnderTaskLimit(), ::testing::ExitedWithCode(0), "");
}

// Beyond the cap a new connection closes the one idle the longest: first
// those that never sent a byte, in the order they came, then one kept alive
// after its answer. Each new connection is answered.
TEST(Connections, IdleOnesMakeRoomOldestFirst) {
  Options o;
  o.max_connections = 3;
  Running r([](const Request&) { return Response{200, {}, "x"}; }, o);
  // Taken in the order they connected: their idle clocks start in that order.
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Conn>(r.port));
  std::vector<std::unique_ptr<Conn>> kept;
  for (size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    kept.push_back(std::make_unique<Conn>(r.port));
    kept.back()->Send(Get("/"));
    EXPECT_EQ(StatusOf(kept.back()->Read()), 200);
    EXPECT_TRUE(silent[i]->ClosedByPeer());
  }
  // Only kept-alive ones are left: the next connection closes one of them.
  Conn next(r.port);
  next.Send(Get("/"));
  EXPECT_EQ(StatusOf(next.Read()), 200);
  std::vector<pollfd> fds;
  for (auto& c : kept) fds.push_back({c->fd(), POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), 5000), 1);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (fds[i].revents == 0) {
      kept[i]->Send(Get("/"));  // the others serve on
      EXPECT_EQ(StatusOf(kept[i]->Read()), 200) << i;
    } else {
      EXPECT_TRUE(kept[i]->ClosedByPeer()) << i;
    }
  }
}

// A connection whose request is being read, handled or answered is never
// closed to make room: with the cap reached by such connections, a new one
// is closed unanswered, and they all finish.
TEST(Connections, NoneIdleClosesTheNewOne) {
  std::latch entered(1), release(1);
  Options o;
  o.max_connections = 2;
  Running r(
      [&](const Request& req) {
        if (req.target == "/block") {
          entered.count_down();
          release.wait();
        }
        return Response{200, {}, req.target + "=" + req.body};
      },
      o);
  Conn handled(r.port);
  handled.Send(Get("/block"));
  entered.wait();
  Conn reading(r.port);
  reading.Send(
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The header has been read: the body is awaited.
  ASSERT_TRUE(reading.Read().starts_with("HTTP/1.1 100 Continue\r\n"));
  {
    Conn refused(r.port);
    refused.Send(Get("/"));
    EXPECT_EQ(refused.Read(), "");
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  reading.Send("hello");
  EXPECT_TRUE(reading.Read().ends_with("\r\n\r\n/read=hello"));
  release.count_down();
  EXPECT_TRUE(handled.Read().ends_with("\r\n\r\n/block="));
  // Both idle once their answers are written: room for a new one.
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       status != 200 && std::chrono::steady_clock::now() < until;) {
    Conn after(r.port);
    after.Send(Get("/"));
    status = StatusOf(after.Read());
  }
  EXPECT_EQ(status, 200);
}

// The bytes that requests hold, from the header that announces a body to
// the answer, stay within the bound: a request that would need more is
// answered 503 and its connection closed, and once the holder is answered
// the room is there again.
TEST(BodyMemory, BeyondTheBoundIs503UntilRoomComesBack) {
  constexpr size_t kKiB = 1024;
  std::latch entered(1), release(1);
  Options o;
  o.body_memory = 256 * kKiB;
  o.body_limit = 1024 * kKiB;
  Running r(
      [&](const Request& req) {
        if (req.target == "/block") {
          entered.count_down();
          release.wait();
        }
        return Response{200, {}, std::to_string(req.body.size())};
      },
      o);
  auto post = [](size_t length, std::string_view extra = "") {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
  };
  // 200 KiB held while its handler runs: 56 KiB of room left.
  Conn holder(r.port);
  holder.Send("POST /block HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(200 * kKiB) +
              "\r\n\r\n" + std::string(200 * kKiB, 'h'));
  entered.wait();
  std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // -1: closed, answered 503 or not at all (the rest of the
                 // request unread, the client may see a reset first)
  } cases[] = {
      // Refused from the header: the client is not asked for the body.
      {"announced beyond the room", post(100 * kKiB, "Expect: 100-continue\r\n"), 503},
      {"within the room", post(40 * kKiB) + std::string(40 * kKiB, 'w'), 200},
      {"no body", Get("/"), 200},
      {"chunked, growing beyond the room", chunked, -1},
      {"header beyond the room", Get("/", "X-Long: " + std::string(100 * kKiB, 'l') + "\r\n"), -1},
      {"within the room again", post(50 * kKiB) + std::string(50 * kKiB, 'w'), 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    c.Send(tc.request);
    std::string res = c.Read();
    if (tc.status > 0) {
      EXPECT_EQ(StatusOf(res), tc.status) << res;
    } else {
      EXPECT_TRUE(res.empty() || StatusOf(res) == 503) << res.substr(0, 40);
    }
    if (tc.status != 200) {
      EXPECT_EQ(res.find("100 Continue"), std::string::npos);
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
  release.count_down();
  EXPECT_TRUE(holder.Read().ends_with("\r\n\r\n" + std::to_string(200 * kKiB)));
  Conn again(r.port);
  again.Send(post(100 * kKiB) + std::string(100 * kKiB, 'a'));
  EXPECT_TRUE(again.Read().ends_with("\r\n\r\n" + std::to_string(100 * kKiB)));
}

// Runs in a child process: with no descriptor left, a connection waits in
// the listener's queue while accepting pauses between tries (it does not
// spin), and once one is free the connection is taken and answered.
[[noreturn]] void ServeWithoutDescriptors() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    _exit(1);
  };
  auto r = std::make_unique<Running>([](const Request&) { return Response{200, {}, "x"}; });
  {
    Conn warm(r->port);  // the I/O threads up
    warm.Send(Get("/", "Connection: close\r\n"));
    if (StatusOf(warm.Read()) != 200 || !warm.ClosedByPeer()) fail("no answer before the limit");
  }
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  rlimit lim{256, 256};
  if (client < 0 || client >= 200 || setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    fail("cannot set the descriptor limit");
  }
  std::vector<int> filler;
  auto fill = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE) fail("descriptors not exhausted");
  };
  fill();
  // The server closes its side of the warm-up connection just after it
  // shuts it down: that descriptor too.
  std::this_thread::sleep_for(100ms);
  fill();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("no connection");
  const std::string req = Get("/", "Connection: close\r\n");
  (void)!::send(client, req.data(), req.size(), MSG_NOSIGNAL);
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(1s);
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) fail("answered without a descriptor");
  if (r->served.wait_for(0s) != std::future_status::timeout) fail("serving ended");
  ::close(filler.back());
  if (::poll(&p, 1, 10000) != 1) fail("not answered once a descriptor was free");
  char buf[64] = {};
  if (::read(client, buf, sizeof buf - 1) <= 0 || StatusOf(buf) != 200) fail("no 200");
  std::fprintf(stderr, "cpu while out of descriptors: %lld ms in 1 s\n",
               static_cast<long long>(used.count()));
  if (used > 300ms) fail("accepting spins");
  for (int fd : filler) ::close(fd);
  r.reset();
  _exit(0);
}

TEST(Connections, NoDescriptorLeftPausesAccepting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Out of descriptors, UBSan cannot check a vtable (its probe of memory
  // needs a pipe) and reports any type it has not cached as having an
  // invalid vptr: the child, which inherits this environment, runs without
  // that one check. Elsewhere the variable is unused.
  const std::string supp = (std::filesystem::temp_directory_path() /
                            ("httpcore-vptr-" + std::to_string(::getpid()) + ".supp"))
                               .string();
  std::ofstream(supp) << "vptr:*\n";
  const char* old = std::getenv("UBSAN_OPTIONS");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("UBSAN_OPTIONS", (saved + ":suppressions=" + supp).c_str(), 1);
  EXPECT_EXIT(ServeWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
  if (old != nullptr) {
    ::setenv("UBSAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("UBSAN_OPTIONS");
  }
  std::filesystem::remove(supp);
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
  const std::string big(64u << 20, 'b');  // beyond what the socket buffers hold
  Running r(
      [&](const Request& req) {
        if (req.target == "/late") std::this_thread::sleep_for(600ms);
        return Response{200, {}, req.target == "/big" ? big : "x"};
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
    // A handler that outlasts the write time-out: its time is not the
    // writing's, so the answer goes out and the connection serves on.
    Conn c(r.port);
    c.Send(Get("/late"));
    EXPECT_TRUE(c.Read(2s).ends_with("\r\n\r\nx"));
    c.Send(Get("/"));
    EXPECT_TRUE(c.Read(2s).ends_with("\r\n\r\nx"));
  }
  {
    Conn c(r.port);  // a client that does not take its answer is cut off
    c.Send(Get("/big"));
    // The clock starts at the first byte written, not at the request:
    // a slow build (sanitizers) must not let the whole answer through.
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    std::this_thread::sleep_for(600ms);
    size_t got = c.Drain(5s);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, big.size());
  }
}

// The bytes Beast's own serializer writes for an answer built field by
// field, as a response object is: what FrameResponse must match.
std::string BeastBytes(const Response& r, bool keep) {
  namespace http = boost::beast::http;
  auto clean = [](std::string s) {
    for (char& c : s) {
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return s;
  };
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(r.status));
  bool has_type = false;
  for (const auto& [k, v] : r.headers) {
    if (boost::beast::iequals(k, "Content-Length") ||
        boost::beast::iequals(k, "Transfer-Encoding") || boost::beast::iequals(k, "Connection")) {
      continue;
    }
    if (boost::beast::iequals(k, "Content-Type")) has_type = true;
    res.insert(clean(k), clean(v));
  }
  if (!has_type && !r.body.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = r.body;
  res.keep_alive(keep);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

std::string Framed(Response r, bool keep) {
  std::string head, body;
  if (!internal::FrameResponse(r, keep, head, body)) return "(refused)";
  return head + body;
}

TEST(Frame, SameBytesAsBeastsSerializer) {
  struct Case {
    const char* name;
    Response res;
  } cases[] = {
      {"json", {200, {{"Content-Type", "application/json"}}, R"({"a":1})"}},
      {"body without a type", {404, {}, "404 page not found\n"}},
      {"empty body", {405, {{"Allow", "POST"}}, ""}},
      {"same names kept together, first place and order kept",
       {200, {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}, {"X-B", "5"}}, "b"}},
      {"framing is ours",
       {200,
        {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"CONNECTION", "keep-alive"}},
        "abc"}},
      {"no field can start another",
       {201, {{"X-A", "b\r\nX-Evil: 1"}, {"X\nB", "v\0w"}, {"X-C", "\r\nlead"}}, "x"}},
      {"blanks around values", {200, {{"X-A", " \t v w \t"}, {"X-B", ""}, {"X-C", "   "}}, ""}},
      {"unknown and odd statuses", {299, {}, "x"}},
      {"no reason known", {599, {}, ""}},
      {"two digits", {42, {}, ""}},
      {"no content", {204, {{"X-A", "1"}}, ""}},
      {"not modified", {304, {}, ""}},
      {"503", {503, {}, "503 Service Unavailable"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool keep : {true, false}) {
      EXPECT_EQ(Framed(tc.res, keep), BeastBytes(tc.res, keep)) << "keep " << keep;
    }
  }
}

// Answers the serializer threw on (which ended the process) are sent or
// refused instead.
TEST(Frame, AnswersBeyondTheSerializer) {
  EXPECT_EQ(Framed({204, {}, "dropped"}, true),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Framed({1000, {}, ""}, true), "(refused)");
  EXPECT_EQ(Framed({-1, {}, ""}, true), "(refused)");
  std::string big(70000, 'v');
  EXPECT_NE(Framed({200, {{"X-Big", big}}, ""}, true).find("X-Big: " + big + "\r\n"),
            std::string::npos);

  // Through the server: a status no status line carries is the handler's failure.
  Running r([](const Request& req) {
    return Response{req.target == "/bad" ? 1000 : 204, {}, "body"};
  });
  Conn c(r.port);
  c.Send(Get("/"));
  EXPECT_EQ(c.Read(), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  c.Send(Get("/bad"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(c.ClosedByPeer());
}

}  // namespace
}  // namespace httpcore
