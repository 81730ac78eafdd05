// The changes of a run against the private MariaDB: counters from
// concurrent reports, signed deltas, completion, status reports and
// failures, the instance count, and a change whose answer is lost.
#include "microservices/common/db/wyrsql/runchanges.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/testing_runhistory.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

using wyrtest::HasCode;

using qalmsg::RunIDT;
using qalmsg::TierIDT;
using test::RunHistoryTest;
using test::UTC;

TEST_F(RunHistoryTest, ChangeWithoutFlagsSendsNothing) {
  SqlDB closed;  // any statement would fail on it
  EXPECT_EQ(ModifyInRunHistory(closed, 1, {}), nullptr);
  qalmsg::RunHistoryModifyRequestT one;
  one.StatusChangeRequired = true;
  one.Status = "x";
  EXPECT_THAT(ModifyInRunHistory(closed, 1, one), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_EQ(ModifyInRunHistory(db_, 999999, one), nullptr);  // no such run: nothing changes
}

TEST_F(RunHistoryTest, CountersAddUpFromConcurrentReports) {
  RunIDT id = AddRun(MakeTier("agent-a"));
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        qalmsg::RunHistoryModifyRequestT req;
        req.FilesMigratedChangeRequired = true;
        req.FilesMigrated = 10;
        req.DataSizeChangeRequired = true;
        req.DataSize = 1000;
        req.FilesDeletedChangeRequired = true;
        req.FilesDeleted = 1;
        req.DataSizeDeletedChangeRequired = true;
        req.DataSizeDeleted = 2;
        req.InstanceChangeRequired = true;
        req.Instance = 1;
        if (ModifyInRunHistory(db_, id, req) != nullptr) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  auto got = FindByRunIDInRunHistory(db_, id);
  ASSERT_TRUE(got.ok());
  constexpr int n = kThreads * kEach;
  EXPECT_EQ(got->FilesMigrated, 10u * n);
  EXPECT_EQ(got->DataSize, 1000u * n);
  EXPECT_EQ(got->FilesDeleted, 1u * n);
  EXPECT_EQ(got->DataSizeDeleted, 2u * n);
  EXPECT_EQ(got->Instance, 1u + n);
}

// Signed deltas on stored counters: additions, subtractions that stay
// above 0 and ones that would go below it, on the unsigned columns.
TEST_F(RunHistoryTest, SignedMigrationDeltasStopAtZero) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::uint64_t files, size;
    std::int64_t filesDelta, sizeDelta;
    std::uint64_t wantFiles, wantSize;
  } cases[] = {
      {10, 1000, 7, 4096, 17, 5096}, {10, 1000, -3, -1000, 7, 0}, {5, 1000, -9, 0, 0, 1000},
      {0, 5, kMin, kMin, 0, 0},      {3, 0, 0, 0, 3, 0},
  };
  TierIDT tier = MakeTier("agent-a");
  for (const Case& c : cases) {
    SCOPED_TRACE(vfmt::Sprintf("%d%+d, %d%+d", c.files, c.filesDelta, c.size, c.sizeDelta));
    RunIDT id = AddRun(tier);
    ASSERT_TRUE(db_.db()
                    .Exec("UPDATE policy_runhistory SET filesmigrated = ?, datasize = ? WHERE id "
                          "= ?",
                          c.files, c.size, id)
                    .ok());
    ASSERT_EQ(AddMigrationStatsInRunHistory(db_, id, c.filesDelta, c.sizeDelta,
                                            UTC(2024, 5, 1, 11, 0, 0)),
              nullptr);
    auto got = FindByRunIDInRunHistory(db_, id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->FilesMigrated, c.wantFiles);
    EXPECT_EQ(got->DataSize, c.wantSize);
    EXPECT_EQ(got->LastUpdateTime, UTC(2024, 5, 1, 11, 0, 0));
  }
}

TEST_F(RunHistoryTest, CompleteKeepsAZeroEstimate) {
  TierIDT tier = MakeTier("agent-a");
  struct Case {
    std::uint64_t space;
    std::uint8_t kind;
    std::uint64_t wantSpace;
    std::uint8_t wantKind;
  } cases[] = {{0, 0, 50, 1}, {0, 2, 50, 2}, {70, 0, 70, 1}, {80, 3, 80, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vfmt::Sprintf("%d %d", c.space, c.kind));
    RunIDT id = AddRun(tier, "running", 1);
    ASSERT_TRUE(
        db_.db().Exec("UPDATE policy_runhistory SET estimatedspace = 50 WHERE id = ?", id).ok());
    ASSERT_EQ(CompleteJobInRunHistory(db_, id, UTC(2024, 5, 1, 12, 0, 0), c.space, c.kind),
              nullptr);
    auto got = FindByRunIDInRunHistory(db_, id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Status, "completed");
    EXPECT_EQ(got->EndTime, UTC(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(got->LastUpdateTime, UTC(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(got->EstimatedSpace, c.wantSpace);
    EXPECT_EQ(got->EstimateForRecall, c.wantKind);
  }
}

TEST_F(RunHistoryTest, StatusReportsAndFailures) {
  TierIDT tier = MakeTier("agent-a");
  const wyrtime::Time start = UTC(2024, 5, 1, 10, 0, 0), at = UTC(2024, 5, 1, 11, 30, 0);
  struct Case {
    const char* status;
    const char* details;
    const char* stopSource;
    bool failure;
    bool endSet;
    const char* wantStop;
  } cases[] = {
      {"running", "", "system", false, false, "system"},
      {"Yet to Start", "", "", false, false, "orig"},
      {"stopped", "", "manual", false, true, "manual"},
      {"volume offline", "disk gone", "", false, true, "orig"},
      {"failed", "Failed to connect to agent", "", true, false, "orig"},
      {"unknown", "No update", "", true, false, "orig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RunIDT id = AddRun(tier);
    ASSERT_TRUE(db_.db()
                    .Exec("UPDATE policy_runhistory SET errordetails = 'old', stopsource = "
                          "'orig' WHERE id = ?",
                          id)
                    .ok());
    wyrerr::Err err =
        c.failure ? UpdateJobFailureInRunHistory(db_, id, c.status, c.details, at)
                  : UpdateJobStatusInRunHistory(db_, id, c.status, c.details, c.stopSource, at);
    ASSERT_EQ(err, nullptr);
    auto got = FindByRunIDInRunHistory(db_, id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->ErrorDetails, c.details);  // an empty text clears the column
    EXPECT_EQ(got->StopSource, c.wantStop);
    EXPECT_EQ(got->LastUpdateTime, at);
    EXPECT_EQ(got->EndTime, c.endSet ? at : start);
  }
}

TEST_F(RunHistoryTest, IncrementInstanceAtTheClocksTime) {
  wyrtime::FakeClock clock(UTC(2024, 7, 1, 8, 0, 0));
  SetRunClock(&clock);
  RunIDT id = AddRun(MakeTier("agent-a"));
  ASSERT_TRUE(db_.db().Exec("UPDATE policy_runhistory SET instance = 3 WHERE id = ?", id).ok());
  wyrerr::Err err = IncrementInstanceInRunHistory(db_, id);
  SetRunClock(nullptr);
  ASSERT_EQ(err, nullptr);
  auto got = FindByRunIDInRunHistory(db_, id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Instance, 4u);
  EXPECT_EQ(got->LastUpdateTime, UTC(2024, 7, 1, 8, 0, 0));
}

// Forwards loopback connections to a port. Orphan() cuts the clients off
// and keeps the server's side open, as when an answer is lost on the way;
// CloseServers() then ends the server's side too.
class SplitProxy {
 public:
  explicit SplitProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy listen";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SplitProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    Orphan();
    CloseServers();
    for (std::thread& t : pumps_) t.join();
    for (int fd : clients_) ::close(fd);
    for (int fd : servers_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  void Orphan() {
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  void CloseServers() {
    std::lock_guard lock(mu_);
    for (int fd : servers_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void Accept() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = Loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      clients_.push_back(client);
      servers_.push_back(server);
      // Client to server: stops when the client is gone, leaving the server's
      // side open. Server to client: drains the server until it is closed.
      pumps_.emplace_back([client, server] { Pump(client, server); });
      pumps_.emplace_back([client, server] { Pump(server, client); });
    }
  }
  static void Pump(int from, int to) {
    char buf[16384];
    bool deliver = true;
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
      if (deliver && ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) deliver = false;
    }
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> clients_, servers_;  // guarded by mu_
  std::vector<std::thread> pumps_;      // guarded by mu_
};

// The connection drops while the counter change waits for the row in the
// server; the server then runs it. A change the caller was told had failed
// must not count.
TEST_F(RunHistoryTest, CounterChangeWhoseAnswerIsLostIsNotCounted) {
  const RunIDT id = AddRun(MakeTier("agent-a"));
  Exec("UPDATE policy_runhistory SET filesmigrated = 5, datasize = 50 WHERE id = " +
       std::to_string(id));
  SplitProxy proxy(env_->MariadbPort());
  sqlclient::ConnString cs = test::ServerConnString(*env_);
  cs.Set("DATABASE", scoped_->name()).Set("PORT", std::to_string(proxy.port()));
  auto pool = sqlclient::DB::Open(*cs.Build());
  ASSERT_THAT(pool, wyrtest::IsOk());
  pool->SetLimits({.max_lifetime = std::chrono::seconds(0), .max_idle = 1, .max_open = 1});
  SqlDB through;
  through.SetForTest(kMySQL, std::move(*pool), scoped_->name());
  std::int64_t conn = 0;
  ASSERT_EQ(through.db().QueryRow("SELECT CONNECTION_ID()").Scan(&conn), nullptr);

  // Whether the proxied connection exists, and runs a statement like `sql`
  // (not while it prepares one: that passes before the statement waits).
  auto running = [&](const std::string& sql) {
    std::int64_t n = 0;
    EXPECT_EQ(db_.db()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND "
                            "COALESCE(INFO, '') LIKE ? AND COMMAND <> 'Prepare'",
                            conn, sql)
                  .Scan(&n),
              nullptr);
    return n != 0;
  };
  auto await = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  const std::string update = "UPDATE policy_runhistory SET filesmigrated%";

  auto holder = db_.db().Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("SELECT id FROM policy_runhistory WHERE id = ? FOR UPDATE", id).ok());
  wyrerr::Err err;
  std::thread change(
      [&] { err = AddMigrationStatsInRunHistory(through, id, 1, 10, UTC(2024, 5, 1, 11, 0, 0)); });
  ASSERT_TRUE(await([&] { return running(update); })) << "the change never waited for the row";
  proxy.Orphan();
  change.join();
  EXPECT_NE(err, nullptr);
  ASSERT_EQ(holder->Commit(), nullptr);
  // The server runs the statement, then the connection goes.
  ASSERT_TRUE(await([&] { return !running(update); }));
  proxy.CloseServers();
  ASSERT_TRUE(await([&] { return !running("%"); }));

  EXPECT_EQ(Column<std::int64_t>("filesmigrated", id), 5);
  EXPECT_EQ(Column<std::int64_t>("datasize", id), 50);
}

}  // namespace
}  // namespace wyrsql
