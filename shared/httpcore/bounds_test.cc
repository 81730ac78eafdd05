// The connection and memory bounds.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/httpcore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "shared/httpcore/testing.h"

namespace httpcore {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::Get;
using test::ReadAnswers;
using test::Running;
using test::StatusOf;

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

// A connection whose request is being handled is never closed to make
// room: with the cap and the reserve taken by such connections, a new one
// is closed unanswered, and they all finish.
TEST(Connections, NoneButHandledOnesClosesTheNewOne) {
  std::latch entered(2), release(1);
  Options o;
  o.max_connections = 1;
  o.reserved_connections = 1;
  Running r(
      [&](const Request& req) {
        if (req.target == "/block") {
          entered.count_down();
          release.wait();
        }
        return Response{200, {}, req.target};
      },
      o);
  Conn first(r.port), second(r.port);  // one under the cap, one in reserve
  first.Send(Get("/block"));
  second.Send(Get("/block"));
  entered.wait();
  {
    Conn refused(r.port);
    refused.Send(Get("/"));
    EXPECT_EQ(refused.Read(), "");
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  release.count_down();
  EXPECT_TRUE(first.Read().ends_with("\r\n\r\n/block"));
  EXPECT_TRUE(second.Read().ends_with("\r\n\r\n/block"));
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

// Whatever holds the connections under the cap, a fresh one is read and
// answered at once: connections that each sent a byte of a request (the
// oldest of them closed to make room when there is no reserve), handlers
// blocked, answers their clients do not take. Before, only connections
// that had sent nothing could be closed, and a byte each, or hung
// handlers, refused every new connection, a health probe's included.
TEST(Connections, AFreshConnectionIsAnsweredWhateverHoldsTheOthers) {
  enum class Hold { kOneByte, kHandler, kUnreadAnswer };
  struct Case {
    const char* name;
    Hold hold;
    size_t reserved;
  } cases[] = {
      {"a byte each, no reserve", Hold::kOneByte, 0},
      {"a byte each, with the reserve", Hold::kOneByte, 8},
      {"handlers blocked", Hold::kHandler, 8},
      {"answers not read, no reserve", Hold::kUnreadAnswer, 0},
  };
  const std::string big(32u << 20, 'b');  // beyond what the socket buffers hold
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::latch release(1);
    std::atomic<int> blocked{0};
    Options o;
    o.max_connections = 4;
    o.reserved_connections = tc.reserved;
    o.min_data_rate = 0;  // no cut-off of their own: only room to make
    o.min_rate_grace = 200ms;
    Running r(
        [&](const Request& req) {
          if (req.target == "/block") {
            ++blocked;
            release.wait();
          }
          return Response{200, {}, req.target == "/big" ? big : "alive"};
        },
        o);
    auto answered_in = [&] {
      const auto start = std::chrono::steady_clock::now();
      Conn c(r.port);
      c.Send(Get("/isalive"));
      std::string res = c.Read(10s);
      EXPECT_TRUE(res.ends_with("\r\n\r\nalive")) << res.substr(0, 40);
      return std::chrono::steady_clock::now() - start;
    };
    const auto control = answered_in();
    std::vector<std::unique_ptr<Conn>> holders;
    for (int i = 0; i < 4; ++i) {
      holders.push_back(std::make_unique<Conn>(r.port));
      switch (tc.hold) {
        case Hold::kOneByte:
          holders.back()->Send("G");
          break;
        case Hold::kHandler:
          holders.back()->Send(Get("/block"));
          break;
        case Hold::kUnreadAnswer:
          holders.back()->Send(Get("/big"));
          break;
      }
      std::this_thread::sleep_for(20ms);  // their clocks start in this order
    }
    if (tc.hold == Hold::kHandler) {
      while (blocked.load() < 4) std::this_thread::sleep_for(1ms);
    } else {
      // Each answer begun (its handler done: a connection in a handler is
      // never closed), then past the grace writing; a slow build (the
      // sanitizers) takes long to make 32 MiB.
      for (int i = 0; i < 4 && tc.hold == Hold::kUnreadAnswer; ++i) {
        pollfd p{holders[i]->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1) << i;
      }
      std::this_thread::sleep_for(300ms);  // read, or past the grace writing
    }
    // Within 1 s, or far more than the control took on a loaded machine.
    const auto limit = std::max<std::chrono::steady_clock::duration>(1s, 20 * control);
    EXPECT_LT(answered_in(), limit);
    if (tc.reserved == 0) {  // the oldest went, the others stay
      if (tc.hold == Hold::kUnreadAnswer) {
        // The answer writing the longest went; which one that is follows
        // when each handler ran, not only the order of the requests.
        int cut = 0;
        for (auto& h : holders) cut += h->Drain(5s) < big.size() ? 1 : 0;
        EXPECT_GE(cut, 1);
      } else {
        EXPECT_TRUE(holders[0]->ClosedByPeer(1s));
      }
      for (int i = 1; i < 4 && tc.hold == Hold::kOneByte; ++i) {
        pollfd p{holders[i]->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
      }
    }
    release.count_down();
  }
}

// The bytes that requests hold, from a body's first bytes to the answer,
// stay within the bound: a request that would need more is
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

// Only bytes that have arrived are held: heads that announce bodies they
// do not send, a body that drips, a chunked one that has grown hold what
// came and no more, and a small request beside them gets its handler's
// answer. Announced lengths had been held from the head on: four heads of
// 64 KiB, 300 bytes in all, held the whole bound until the read time-out.
TEST(BodyMemory, OnlyBytesThatArriveAreHeld) {
  constexpr size_t kKiB = 1024;
  const auto head = [](std::string_view framing) {
    return "POST /hold HTTP/1.1\r\nHost: t\r\n" + std::string(framing) +
           "Expect: 100-continue\r\n\r\n";
  };
  const auto length = [&](size_t n) {
    return head("Content-Length: " + std::to_string(n) + "\r\n");
  };
  std::string chunks;
  for (int i = 0; i < 25; ++i) chunks += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  struct Case {
    const char* name;
    int conns;
    std::string head;   // answered 100 Continue once the server has it
    std::string body;   // sent after it, all but the end
    bool drip = false;  // the body a byte every 20 ms, while the request is made
  } cases[] = {
      {"four heads announcing 64 KiB", 4, length(64 * kKiB), ""},
      {"heads announcing the whole bound", 8, length(256 * kKiB), ""},
      {"a body dripping", 4, length(64 * kKiB), std::string(40, 'd'), true},
      {"a chunked body grown to 100 KiB", 1, head("Transfer-Encoding: chunked\r\n"), chunks},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.body_memory = 256 * kKiB;
    o.body_limit = 1024 * kKiB;
    Running r(
        [](const Request& req) {
          return Response{200, {}, std::to_string(req.body.size())};
        },
        o);
    std::vector<std::unique_ptr<Conn>> holders;
    for (int i = 0; i < tc.conns; ++i) {
      holders.push_back(std::make_unique<Conn>(r.port));
      holders.back()->Send(tc.head);
      ASSERT_TRUE(holders.back()->Read().starts_with("HTTP/1.1 100 ")) << i;
      if (!tc.drip) holders.back()->Send(tc.body);
    }
    std::atomic<bool> dripping{tc.drip};
    std::thread drip([&] {
      for (size_t at = 0; dripping.load() && at < tc.body.size(); ++at) {
        for (auto& h : holders) h->Send(tc.body.substr(at, 1));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::this_thread::sleep_for(200ms);  // the server has read what was sent
    Conn c(r.port);
    c.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" +
           std::string(100, 's'));
    std::string res = c.Read();
    dripping = false;
    drip.join();
    EXPECT_EQ(StatusOf(res), 200) << res;
    EXPECT_TRUE(res.ends_with("\r\n\r\n100")) << res;
  }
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
}  // namespace
}  // namespace httpcore
