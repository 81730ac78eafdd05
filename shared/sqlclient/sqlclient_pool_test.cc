// The pool and its connections against the local MariaDB of
// scripts/testenv, plain and over verified TLS: limits and lifetimes,
// connections the server kills or closes, deadlines (a hung server among
// them), parallel connects and a server restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/sqlclient/sqlclient.h"
#include "shared/sqlclient/testing.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace sqlclient {
namespace {

using namespace std::chrono_literals;
using test::ConnStr;
using test::MustOpen;
using test::SqlTest;
using wyrtest::ErrOf;
using wyrtest::IsOk;

// A loopback relay in front of the server that can hang as a stopped
// server process does: its connections stay open, and nothing is accepted,
// read or answered any more. Close() then drops them all, as a server that
// dies would, so that calls a hang holds come back.
class Relay {
 public:
  Relay() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(wake_) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Run(); });
  }
  ~Relay() {
    Signal(kStop);
    thread_.join();
    for (auto [a, b] : pairs_) {
      close(a);
      close(b);
    }
    if (listener_ >= 0) close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  std::string port() const { return std::to_string(port_); }
  void Hang() { Signal(kHang); }
  void Close() { Signal(kClose); }

 private:
  enum : char { kHang = 'h', kClose = 'c', kStop = 's' };
  void Signal(char what) { ASSERT_EQ(write(wake_[1], &what, 1), 1); }

  static int Upstream() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(testenv::Get()->MariadbPort()));
    inet_pton(AF_INET, testenv::Get()->MariadbHost().c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run() {
    bool hung = false;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (!hung) {
        fds.push_back({listener_, POLLIN, 0});
        for (auto [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char what = 0;
        if (read(wake_[0], &what, 1) != 1 || what == kStop) return;
        hung = true;
        if (what == kClose) {
          for (auto [a, b] : pairs_) {
            close(a);
            close(b);
          }
          pairs_.clear();
          close(listener_);  // and refuse new connections
          listener_ = -1;
        }
        continue;
      }
      if (fds[1].revents != 0) {
        int in = accept(listener_, nullptr, nullptr);
        int out = in >= 0 ? Upstream() : -1;
        if (out >= 0) {
          pairs_.emplace_back(in, out);
        } else if (in >= 0) {
          close(in);
        }
        continue;
      }
      std::vector<std::size_t> gone;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::size_t k = (i - 2) / 2;
        auto [a, b] = pairs_[k];
        int from = fds[i].fd, to = from == a ? b : a;
        char buf[65536];
        ssize_t n = read(from, buf, sizeof(buf));
        for (ssize_t off = 0; n > 0 && off < n;) {
          ssize_t w = send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            n = -1;
            break;
          }
          off += w;
        }
        // One side went: so does the other.
        if (n <= 0 && (gone.empty() || gone.back() != k)) gone.push_back(k);
      }
      for (auto k = gone.rbegin(); k != gone.rend(); ++k) {
        close(pairs_[*k].first);
        close(pairs_[*k].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*k));
      }
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<std::pair<int, int>> pairs_;
  std::jthread thread_;
};

TEST_P(SqlTest, PoolLimitsMakeCallersWaitNotFail) {
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 2, .max_open = 3});
  std::atomic<int> failures = 0;
  std::atomic<int> busy = 0, peak = 0;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 12; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
          auto rows = db_.Query("SELECT SLEEP(0.03)");
          if (!rows.ok()) {
            ++failures;
            continue;
          }
          int now = ++busy;
          for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
          }
          if (db_.Stats().open > 3) ++failures;
          --busy;
          while (rows->Next()) {
          }
          if (rows->Err()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, 3);
  PoolStats st = db_.Stats();
  EXPECT_GT(st.wait_count, 0);
  EXPECT_EQ(st.in_use, 0);
  EXPECT_LE(st.idle, 2);
  EXPECT_LE(st.open, 2);
}

TEST_P(SqlTest, ConnectionsAreReplacedAfterTheirLifetime) {
  db_.SetLimits({.max_lifetime = 1s, .max_idle = 1, .max_open = 1});
  std::int64_t first = 0, again = 0, later = 0;
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&first), IsOk());
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&again), IsOk());
  std::this_thread::sleep_for(1100ms);
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&later), IsOk());
  EXPECT_EQ(first, again);
  EXPECT_NE(first, later);
}

// A connection idle past the pool's check is checked on its own statement,
// which its text runs then reuse: the same connection serves on, its
// changed rows and insert ids as before the pause.
TEST_P(SqlTest, AConnectionCheckedAfterAPauseServesOn) {
  std::string t = Table("id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT");
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  std::int64_t before = 0, after = 0;
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&before), IsOk());
  auto a = db_.Exec("INSERT INTO " + t + " (v) VALUES (?)", 1);
  ASSERT_TRUE(a.ok()) << a.err()->Error();
  std::this_thread::sleep_for(1100ms);
  auto b = db_.Exec("INSERT INTO " + t + " (v) VALUES (?), (?)", 2, 3);
  ASSERT_TRUE(b.ok()) << b.err()->Error();
  EXPECT_EQ(b->rows_affected, 2);
  EXPECT_EQ(b->last_insert_id, a->last_insert_id + 1);
  std::this_thread::sleep_for(1100ms);
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&after), IsOk());
  EXPECT_EQ(after, before) << "the check passed: no new connection";
  EXPECT_EQ(Count(t), 3);
}

// The connection of a running query is killed from a second session: the
// reader gets an error, not a short list that looks complete.
TEST_P(SqlTest, KilledConnectionMidwayIsAnErrorNotTheEnd) {
  DB admin = MustOpen(ConnStr(false));
  std::int64_t victim = 0;
  // One connection, so the query below runs on the one whose id is known.
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&victim), IsOk());
  std::jthread killer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(admin.Exec("KILL " + std::to_string(victim)).ok());
  });
  std::size_t n = 0;
  wyrerr::Err err;
  auto r = db_.Query("SELECT seq, SLEEP(0.02) FROM seq_1_to_200");
  if (!r.ok()) {
    err = r.err();
  } else {
    while (r->Next()) ++n;
    err = r->Err();
  }
  killer.join();
  ASSERT_NE(err, nullptr) << "read " << n << " rows and no error";
  SCOPED_TRACE(err->Error());
  EXPECT_LT(n, 200u);
  // The broken connection was dropped: the next call gets a new one.
  std::int64_t next = 0;
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&next), IsOk());
  EXPECT_NE(next, victim);
}

// The server closes a pooled connection just after its last use: the next
// call, a write, sees that before sending and runs once, on a new one.
TEST_P(SqlTest, ConnectionClosedByTheServerIsReplacedBeforeUse) {
  std::string t = Table("id INT PRIMARY KEY");
  DB admin = MustOpen(ConnStr(false));
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  std::int64_t victim = 0;
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&victim), IsOk());
  ASSERT_TRUE(admin.Exec("KILL " + std::to_string(victim)).ok());
  // KILL returns before the session is gone and its socket closed.
  std::int64_t left = 1;
  for (int i = 0; left != 0 && i < 10000; ++i) {
    ASSERT_THAT(
        admin.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", victim)
            .Scan(&left),
        IsOk());
  }
  ASSERT_EQ(left, 0);
  auto r = db_.Exec("INSERT INTO " + t + " VALUES (1)");
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_EQ(Count(t), 1);
  std::int64_t next = 0;
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&next), IsOk());
  EXPECT_NE(next, victim);
  EXPECT_EQ(db_.Stats().open, 1);
}

TEST_P(SqlTest, DeadlineCancelsQueryAndFetch) {
  auto start = std::chrono::steady_clock::now();
  auto r = db_.Query(Deadline::After(300ms), "SELECT SLEEP(20)");
  auto took = std::chrono::steady_clock::now() - start;
  wyrerr::Err err = r.ok() ? (r->Next(), r->Err()) : r.err();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsCanceled(err)) << err->Error();
  EXPECT_LT(took, 5s);

  // The deadline covers the reading of the rows too. The pool opens its
  // connection first: a TLS connect may take longer than 300 ms under TSan.
  ASSERT_THAT(db_.Ping(), IsOk());
  auto rows = db_.Query(Deadline::After(300ms), "SELECT seq FROM seq_1_to_10");
  ASSERT_TRUE(rows.ok()) << rows.err()->Error();
  ASSERT_TRUE(rows->Next());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(IsCanceled(rows->Err()));

  // A deadline that does not pass changes nothing, and the pool still works.
  auto ok = db_.Query(Deadline::After(10s), "SELECT seq FROM seq_1_to_10");
  ASSERT_TRUE(ok.ok());
  int n = 0;
  while (ok->Next()) ++n;
  ASSERT_THAT(ok->Err(), IsOk());
  EXPECT_EQ(n, 10);
  ASSERT_THAT(db_.Ping(), IsOk());
}

// Runs `call`; when it has not come back after `limit`, the relay drops its
// connections (so that it does) and the test fails.
template <class F>
std::pair<wyrerr::Err, std::chrono::steady_clock::duration> Timed(Relay& relay,
                                                                  std::chrono::seconds limit,
                                                                  F call) {
  auto start = std::chrono::steady_clock::now();
  auto f = std::async(std::launch::async, call);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after " << limit.count() << " s";
    relay.Close();
  }
  wyrerr::Err err = f.get();
  return {err, std::chrono::steady_clock::now() - start};
}

// A server that stops answering (as one stopped by SIGSTOP does) holds no
// caller past its deadline, whatever the call waits for, and holds up no
// other deadline of the process.
TEST_P(SqlTest, DeadlineHoldsWhenTheServerHangs) {
  Relay relay;
  DB hung = MustOpen(ConnStr(GetParam(), true, relay.port()));
  hung.SetLimits({.max_lifetime = 0s, .max_idle = 3, .max_open = 3});
  {  // pooled connections opened before the hang
    auto tx1 = hung.Begin();
    auto tx2 = hung.Begin();
    ASSERT_TRUE(tx1.ok() && tx2.ok());
    ASSERT_THAT(hung.Ping(), IsOk());
  }
  ASSERT_EQ(hung.Stats().idle, 3);
  relay.Hang();
  const std::string big = "SELECT LENGTH('" + std::string(8 << 20, 'x') + "')";
  struct Case {
    const char* name;
    std::function<wyrerr::Err()> call;
  } cases[] = {
      {"waiting for the answer",
       [&] { return ErrOf(hung.Query(Deadline::After(1s), "SELECT 1")); }},
      {"sending more than the socket takes",
       [&] { return ErrOf(hung.Query(Deadline::After(1s), big)); }},
      {"a query elsewhere while one waits on the hung server",
       [&] {
         auto other = std::async(std::launch::async, [&] {
           return ErrOf(hung.Query(Deadline::After(300ms), "SELECT 1"));
         });
         wyrerr::Err err = ErrOf(db_.Query(Deadline::After(1s), "SELECT SLEEP(10)"));
         EXPECT_TRUE(IsCanceled(other.get()));
         return err;
       }},
      {"opening a connection", [&] { return ErrOf(hung.Query(Deadline::After(1s), "SELECT 1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, took] = Timed(relay, 8s, c.call);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsCanceled(err)) << err->Error();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
  }
  EXPECT_EQ(hung.Stats().in_use, 0);
}

// With every connection busy, the wait for one ends at the deadline.
TEST_P(SqlTest, WaitForAConnectionEndsAtTheDeadline) {
  auto st = db_.Prepare("SELECT 1");
  ASSERT_TRUE(st.ok());
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  std::function<wyrerr::Err()> calls[] = {
      [&] { return ErrOf(db_.Query(Deadline::After(300ms), "SELECT 1")); },
      [&] { return ErrOf(st->Query(Deadline::After(300ms))); },
  };
  for (const auto& call : calls) {
    auto start = std::chrono::steady_clock::now();
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 3 s";
      ASSERT_THAT(tx->Commit(), IsOk());  // lets it go
    }
    wyrerr::Err err = f.get();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsCanceled(err)) << err->Error();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  ASSERT_THAT(tx->Commit(), IsOk());
  auto r = db_.Query(Deadline::After(10s), "SELECT 1");
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  r->Close();
  EXPECT_EQ(db_.Stats().in_use, 0);
  EXPECT_EQ(db_.Stats().open, 1);
}

// With every connection held, a call without a deadline of its own waits
// for the pool's bound and then fails as such, whatever it was going to do;
// one with a deadline waits until that; a connection given back goes to
// the caller waiting for it.
TEST_P(SqlTest, WaitWithoutADeadlineEndsAtThePoolsBound) {
  auto st = db_.Prepare("SELECT 1");
  ASSERT_TRUE(st.ok());
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 2, .max_open = 2, .max_wait = 300ms});
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  auto held = db_.Query("SELECT 1");  // unread rows keep the second
  ASSERT_TRUE(held.ok());
  std::int32_t n = 0;
  const struct {
    const char* name;
    std::function<wyrerr::Err()> call;
  } calls[] = {
      {"Exec", [&] { return ErrOf(db_.Exec("SELECT 1")); }},
      {"Query", [&] { return ErrOf(db_.Query("SELECT 1")); }},
      {"QueryRow", [&] { return db_.QueryRow("SELECT 1").Scan(&n); }},
      {"Ping", [&] { return db_.Ping(); }},
      {"Begin", [&] { return ErrOf(db_.Begin()); }},
      {"Prepare", [&] { return ErrOf(db_.Prepare("SELECT 2")); }},
      {"Stmt::Exec", [&] { return ErrOf(st->Exec()); }},
      {"Stmt::Query", [&] { return ErrOf(st->Query()); }},
  };
  auto timed = [&](const std::function<wyrerr::Err()>& call) {
    auto start = std::chrono::steady_clock::now();
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 3 s";
      held->Close();  // lets it go
    }
    wyrerr::Err err = f.get();
    return std::make_pair(err, std::chrono::steady_clock::now() - start);
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto [err, took] = timed(c.call);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsPoolTimeout(err)) << err->Error();
    EXPECT_FALSE(IsCanceled(err));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  {
    auto [err, took] = timed([&] { return ErrOf(db_.Query(Deadline::After(900ms), "SELECT 1")); });
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsCanceled(err)) << err->Error();
    EXPECT_GE(took, 850ms);
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(db_.Stats().open, 2);

  db_.SetLimits({.max_lifetime = 0s, .max_idle = 2, .max_open = 2, .max_wait = 10s});
  auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&]() -> wyrerr::Err {
    std::int32_t v = 0;
    if (wyrerr::Err err = db_.QueryRow("SELECT 7").Scan(&v)) return err;
    if (v != 7) return wyrerr::Plain("read " + std::to_string(v));
    return nullptr;
  });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "did not wait";
  held->Close();
  ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready) << "not handed on";
  ASSERT_THAT(waiter.get(), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_THAT(tx->Commit(), IsOk());
  EXPECT_EQ(db_.Stats().in_use, 0);
  EXPECT_EQ(db_.Stats().open, 2);
}

// Connections opening in many threads at once (the driver's connect is not
// safe for that; run under ThreadSanitizer).
TEST_P(SqlTest, ConnectionsOpenInParallel) {
  constexpr int kThreads = 8;
  std::vector<DB> dbs;
  for (int i = 0; i < kThreads; ++i) dbs.push_back(MustOpen(ConnStr(GetParam())));
  std::vector<std::int64_t> ids(kThreads);
  std::atomic<int> ready = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (++ready; ready < kThreads;) std::this_thread::yield();
        EXPECT_EQ(dbs[i].QueryRow("SELECT CONNECTION_ID()").Scan(&ids[i]), nullptr);
      });
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(ids.front(), 0);
}

// Restarts the shared server, so once (plain) is enough.
class SqlRestartTest : public SqlTest {};
INSTANTIATE_TEST_SUITE_P(Transport, SqlRestartTest, ::testing::Values(false),
                         [](const auto&) { return "Plain"; });

TEST_P(SqlRestartTest, ServerRestartWhileIdleReconnects) {
  std::int64_t before = 0;
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&before), IsOk());
  ASSERT_TRUE(testenv::RestartMariadb());
  std::int64_t after = 0;
  ASSERT_THAT(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&after), IsOk());
  EXPECT_TRUE(db_.Exec("SELECT 1").ok());
  EXPECT_EQ(db_.Stats().open, 1);
}

}  // namespace
}  // namespace sqlclient
