// The two-class runner: workers, queues, turns on peers, threads.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/httpcore.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

// Handlers beyond max_workers of the others wait in their queue, and then,
// run from it, wait on a peer that holds them (a stalled broker): each
// leaves a thread free as one admitted at once does, so a quick request on
// a fresh connection is answered, and its place among the others goes on
// to the next request queued, quick ones included. Started from the queue
// without that, they had taken every I/O thread and nothing read new
// connections until the peer answered. With a peer bound below theirs,
// most of them wait for a turn on peers, each on its own thread as well.
TEST(Workers, HandlersRunFromTheQueueThatWaitOnPeersLeaveTheIOServed) {
  constexpr int kWorkers = 4, kPeers = 3 * kWorkers, kQueuedQuick = 2;
  for (int peer_workers : {0, 1}) {
    SCOPED_TRACE(peer_workers == 0 ? "peer bound as the others'" : "one turn on peers");
    std::latch checks(1), release(1);
    std::atomic<int> entered{0}, reached{0};
    Options o;
    o.max_workers = kWorkers;
    o.max_peer_workers = peer_workers;
    Running r(
        [&](const Request& req) {
          if (req.target == "/peer") {
            ++entered;
            checks.wait();  // its own checks, before the peer
            if (!AwaitPeerTurn()) return Response{200, {}, "refused"};
            ++reached;
            release.wait();
          }
          return Response{200, {}, req.target};
        },
        o);
    auto wait_for = [](auto done) {
      auto end = std::chrono::steady_clock::now() + 10s;
      while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    };
    std::vector<std::unique_ptr<Conn>> peers, quick_queued;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<Conn>(r.port));
      peers.back()->Send(Get("/peer"));
      // The first max_workers run; the rest, and two quick ones, queue.
      if (i == kWorkers - 1) wait_for([&] { return entered.load() == kWorkers; });
    }
    for (int i = 0; i < kQueuedQuick; ++i) {
      quick_queued.push_back(std::make_unique<Conn>(r.port));
      quick_queued.back()->Send(Get("/queued"));
    }
    for (auto& c : quick_queued) EXPECT_EQ(StatusOf(c->Read(50ms)), 0);  // queued indeed
    EXPECT_EQ(entered.load(), kWorkers);
    checks.count_down();
    // Each one that turns to its peer hands its place to the next queued.
    wait_for([&] { return entered.load() == kPeers; });
    EXPECT_EQ(entered.load(), kPeers);
    for (auto& c : quick_queued) EXPECT_TRUE(c->Read(10s).ends_with("\r\n\r\n/queued"));
    const int turns = peer_workers == 0 ? kWorkers : peer_workers;
    wait_for([&] { return reached.load() == turns; });
    EXPECT_EQ(reached.load(), turns);
    // Answered at once on a free thread; the old code never answered. The
    // bound is generous for a loaded machine.
    for (int i = 0; i < 3; ++i) {
      Conn quick(r.port);
      quick.Send(Get("/quick"));
      EXPECT_TRUE(quick.Read(3s).ends_with("\r\n\r\n/quick")) << i;
    }
    release.count_down();
    for (auto& c : peers) EXPECT_TRUE(c->Read(10s).ends_with("\r\n\r\n/peer"));
    EXPECT_EQ(reached.load(), kPeers);
  }
}

// A request still waiting when its client goes is dropped at its turn: the
// connection closes unanswered and the handler (or, waiting for a turn on
// peers, the peer call) never runs. They used to run for clients long
// gone, holding agent connections for minutes. A client that only
// half-closed after its request is still there and is answered: it had
// been taken for one that left.
TEST(Workers, AWaitingRequestRunsOnlyWhileItsClientIsThere) {
  enum class Left { kClosed, kReset, kHalfClosed };
  struct Case {
    const char* name;
    bool peer;
    Left left;
  } cases[] = {
      {"closed, waiting for a worker", false, Left::kClosed},
      {"closed, waiting for a turn on peers", true, Left::kClosed},
      {"reset, waiting for a worker", false, Left::kReset},
      {"reset, waiting for a turn on peers", true, Left::kReset},
      {"half-closed, waiting for a worker", false, Left::kHalfClosed},
      {"half-closed, waiting for a turn on peers", true, Left::kHalfClosed},
  };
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
    if (tc.left == Left::kHalfClosed) {
      late.Leave();
    } else {
      late.Close(tc.left == Left::kReset);
    }
    release.count_down();
    EXPECT_TRUE(hold.Read().ends_with("/hold"));
    const bool there = tc.left == Left::kHalfClosed;
    if (there) {
      EXPECT_TRUE(late.ReadFinal(10s).ends_with("\r\n\r\n/late"));
      EXPECT_TRUE(late.ClosedByPeer());
    }
    Conn after(r.port);  // the place went on to the next request
    after.Send(Get("/late"));
    EXPECT_TRUE(after.ReadFinal().ends_with("/late"));
    EXPECT_EQ(entered.load(), there ? 3 : 2);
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
}  // namespace
}  // namespace httpcore
