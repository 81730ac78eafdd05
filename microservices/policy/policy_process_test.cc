// Runs the real policy binary on the local services, each test with a node
// tree and a database of its own: start-up order, a second start that changes
// nothing, stop signals, exit statuses, and the failures of start-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/policy/testing.h"
#include "testing/restclient/restclient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace policymain::test;
using Clock = std::chrono::steady_clock;

// Sends one read after another on a connection of its own until Stop,
// which gives the slowest answer's time.
class Reader {
 public:
  Reader(sqlclient::DB db, std::string sql)
      : thread_([this, db = std::move(db), sql = std::move(sql)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto at = Clock::now();
            std::int64_t n = 0;
            if (db.QueryRow(sql).Scan(&n) != nullptr) ++failures;
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
            slowest_ = std::max(slowest_.load(), took);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  std::chrono::milliseconds Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return slowest_;
  }
  std::atomic<int> failures{0};

 private:
  std::atomic<std::chrono::milliseconds> slowest_{0ms};
  std::jthread thread_;
};

class HeldTables : public Binary {
 protected:
  // A transaction like the one a tier add holds while it waits on its
  // agent: it has read the run history and the views over the tables, so it
  // holds their metadata locks until it ends.
  std::optional<sqlclient::Tx> Hold() {
    auto tx = admin_db_.Begin();
    if (!tx.ok()) return std::nullopt;
    for (const char* t :
         {"policy_runhistory", "policy_runinfo_latest", "policy_tiers", "policy_tiers_view"}) {
      if (!tx->Query("SELECT * FROM " + Table(t) + " LIMIT 1").ok()) return std::nullopt;
    }
    return std::move(tx).value();
  }
};

TEST_F(Binary, StartsInOrderAndStopsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Start();
    ASSERT_TRUE(WaitServing()) << Output();
    EXPECT_EQ(StatusLine(RestPort(), "/api/v1/anything"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusLine(PprofPort(), "/debug/pprof/"), "HTTP/1.1 200 OK");
    EXPECT_TRUE(DatabaseExists());
    ::kill(pid_, sig);
    ::kill(pid_, sig);  // a second signal changes nothing
    EXPECT_EQ(Wait(), 0);
    std::string out = Output();
    // Start-up 1 to 6 and the stop sequence, each step after the one before.
    std::vector<std::string> steps = {
        Msg("Registered signal handlers (Interrupt only for now).."),
        Msg("Corvanthia Policy Service in action..."),
        Msg("Initialized QOR keys successfully"),
        "Successfully opened SQL package",
        "Init Core journals succeeded",
        "cloudBrokers Pool Inited with workers=1",
        Msg("NewHTTPRest for Data called"),
        Msg("Received SIGINT.."),
        Msg("Corvanthia Policy Service going down..."),
        Msg("cloudBrokers Pool stopped"),
        "Closing out DB",
        "level=\"info\" " + Msg("http: Server closed"),
    };
    std::vector<size_t> at = InOrder(out, steps);
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_NE(at[i], std::string::npos) << "missing or out of order: " << steps[i] << "\n" << out;
    }
    EXPECT_EQ(Count(out, Msg("Received SIGINT..")), 1u) << out;
    EXPECT_EQ(Count(out, Msg("Corvanthia Policy Service going down...")), 1u) << out;
    EXPECT_EQ(Count(out, "level=\"fatal\""), 0u) << out;
  }
}

// Started with a soft limit on open files below the hard one, as service
// managers commonly start services, the binary raises the soft one to the
// hard one and says so at info, after the line that sets the logger up.
TEST_F(Binary, RaisesTheSoftLimitOnOpenFilesToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 1024) {
    GTEST_SKIP() << "hard limit on open files " << own.rlim_max;
  }
  nofile_ = rlimit{1024, own.rlim_max};
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
  const std::string hard = std::to_string(own.rlim_max);
  EXPECT_EQ(FileLimits(), hard + " " + hard);
  Signal(SIGTERM);
  EXPECT_EQ(Wait(), 0);
  const std::string out = Output();
  EXPECT_NE(
      InOrder(out, {Msg("Registered signal handlers (Interrupt only for now).."),
                    "level=\"info\" msg=\"Open files limit raised from 1024 to " + hard + "\"",
                    Msg("Corvanthia Policy Service in action...")})[2],
      std::string::npos)
      << out;
}

TEST_F(Binary, EngineTasksRunFromStartUpToTheStop) {
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
  // The file-status monitor's pool: its twenty workers run.
  ASSERT_TRUE(WaitForLog("Running: MoveOnModify#", 30s, 20)) << Output();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  const std::string out = Output();
  EXPECT_NE(InOrder(out, {"cloudBrokers Pool Inited with workers=1",
                          "PendingQManager: Running on pool MoveOnModify"})[1],
            std::string::npos)
      << out;
  // The engine has stopped (the monitor and its pool last of its lines)
  // before the notice producer closes, which the "policy" pool's stop follows.
  std::vector<std::string> stop = {
      Msg("Corvanthia Policy Service going down..."),
      "monitorFileStatusAtAgent: Policy Service shutdown initiated.",
      "on pool MoveOnModify",
      "Quitting ping epoch monitor",
      Msg("cloudBrokers Pool stopped"),
  };
  std::vector<size_t> at = InOrder(out, stop);
  for (size_t i = 0; i < stop.size(); ++i) {
    EXPECT_NE(at[i], std::string::npos) << "missing or out of order: " << stop[i] << "\n" << out;
  }
  for (int i = 1; i <= 20; ++i) {
    const std::string ended = "MoveOnModify#" + std::to_string(i) + ": taskQ closed. Out!";
    EXPECT_EQ(Count(out, ended), 1u) << ended;
  }
}

TEST_F(Binary, ServesTheRoutes) {
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
  restclient::Client client(RestPort());
  auto alive = client.Post("/api/v1/policy/isalive");
  ASSERT_TRUE(alive.ok()) << alive.error();
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(alive->body, "");

  const std::string tiers = "/api/v1/policy/tiers/get_list";
  auto refused = client.Post(tiers);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->body.find("no token present in request"), std::string::npos);
  auto admitted = client.Post(
      tiers, "", {{"Authorization", "Bearer " + restclient::UserToken("readadmin", master_)}});
  ASSERT_TRUE(admitted.ok());
  EXPECT_NE(admitted->status, 401) << admitted->body;
  auto denied = client.Post(
      tiers, "", {{"Authorization", "Bearer " + restclient::UserToken("server", master_)}});
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 401);
  EXPECT_NE(denied->body.find("Permission denied"), std::string::npos);
  EXPECT_EQ(StatusLine(RestPort(), "/api/v1/anything"), "HTTP/1.1 404 Not Found");

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  std::string out = Output();
  EXPECT_NE(out.find(R"(msg="http status=200(OK)\n")"), std::string::npos) << out;
}

TEST_F(Binary, SecondStartChangesNeitherDatabaseNorStore) {
  ASSERT_EQ(StartAndStop(), 0) << Output();
  const auto tree = Tree();
  const auto schema = Schema();
  ASSERT_FALSE(schema.empty());
  ASSERT_TRUE(tree.count(Cfg("/loglevel"))) << "no loglevel node";

  ASSERT_EQ(StartAndStop(), 0) << Output();
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(Schema(), schema);
}

// Another instance's open transaction on the run history (a tier add that
// waits on a silent agent holds one) neither holds up a start on the same,
// current database nor is the start a wait for that table's readers: a
// start sends no schema statement then.
TEST_F(HeldTables, StartBesideAnOpenTransactionOnTheRunHistory) {
  ASSERT_EQ(StartAndStop(), 0) << Output();
  std::optional<sqlclient::Tx> holder = Hold();
  ASSERT_TRUE(holder.has_value());
  Reader reads(admin_db_, "SELECT (SELECT COUNT(*) FROM " + Table("policy_runhistory") +
                              ") + (SELECT COUNT(*) FROM " + Table("policy_runinfo_latest") +
                              ") + (SELECT COUNT(*) FROM " + Table("policy_tiers_view") + ")");
  const auto start = Clock::now();
  Start();
  ASSERT_TRUE(WaitServing()) << Output();
  const auto listening = Clock::now() - start;
  const auto slowest = reads.Stop();
  std::cout << "listening after " << std::chrono::duration<double>(listening).count()
            << " s; slowest read " << slowest.count() << " ms\n";
  EXPECT_LT(slowest, 2s);
  EXPECT_EQ(reads.failures, 0);
  EXPECT_EQ(Count(Output(), "Changing the database layout"), 0u) << Output();
  Signal(SIGTERM);
  EXPECT_EQ(Wait(), 0) << Output();
  EXPECT_EQ(holder->Commit(), nullptr);
}

// A start that must change the run history while such a transaction holds
// it waits 2 s at a time for the lock, so the table's readers get their
// answers meanwhile; a stop signal ends it soon; left alone it gives up
// after its tries with a clear fatal line. Once the transaction ends, a
// start makes the change.
TEST_F(HeldTables, LayoutChangeIsBoundedAndStops) {
  ASSERT_EQ(StartAndStop(), 0) << Output();
  ASSERT_TRUE(
      admin_db_
          .Exec("ALTER TABLE " + Table("policy_runhistory") + " MODIFY errordetails VARCHAR(100)")
          .ok());
  std::optional<sqlclient::Tx> holder = Hold();
  ASSERT_TRUE(holder.has_value());
  Reader reads(admin_db_, "SELECT COUNT(*) FROM " + Table("policy_runhistory"));

  Start();
  ASSERT_TRUE(WaitForLog("waits for a lock that another session holds, try 1 of 3")) << Output();
  const auto signalled = Clock::now();
  Signal(SIGTERM);
  EXPECT_EQ(Wait(10s), 0) << Output();
  const auto stopped = Clock::now() - signalled;
  EXPECT_LT(stopped, 5s);
  EXPECT_EQ(Count(Output(), "level=\"fatal\""), 0u) << Output();

  const auto start = Clock::now();
  Start();
  EXPECT_EQ(Wait(60s), 1) << Output();
  const auto gaveUp = Clock::now() - start;
  const std::string out = Output();
  EXPECT_EQ(Count(out, "Gave up changing the database layout"), 1u) << out;
  EXPECT_NE(InOrder(out, {"level=\"fatal\" msg=\"Error initializing DB, exiting, err: ",
                          "Error altering run-history table", "Lock wait timeout exceeded"})[2],
            std::string::npos)
      << out;
  const auto slowest = reads.Stop();
  std::cout << "stopped " << std::chrono::duration<double>(stopped).count()
            << " s after the signal; gave up after "
            << std::chrono::duration<double>(gaveUp).count() << " s; slowest read "
            << slowest.count() << " ms\n";
  EXPECT_LT(slowest, 4s);
  EXPECT_EQ(reads.failures, 0);

  ASSERT_EQ(holder->Commit(), nullptr);
  ASSERT_EQ(StartAndStop(), 0) << Output();
  EXPECT_EQ(Rows("SELECT CAST(CHARACTER_MAXIMUM_LENGTH AS CHAR) FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = "
                 "'errordetails'",
                 1),
            std::vector<std::string>{"200|"});
}

// A store or database that cannot be reached ends start-up at its step.
TEST_F(Binary, UnreachableStoreOrDatabaseEndsStartUp) {
  struct Case {
    const char* name;
    const char* env;
    std::string fatal;
  } cases[] = {
      {"store", "ZK_URI", "level=\"fatal\" msg=\"Failed to initialize the QOR key\""},
      {"database", "", "level=\"fatal\" msg=\"Error initializing DB, exiting, err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener closed;  // a port nobody answers on once closed below
    int port = closed.port;
    ::close(closed.fd);
    closed.fd = -1;
    const std::string dead = "127.0.0.1:" + std::to_string(port);
    std::string saved_zk = servers_;
    if (std::string(c.env) == "ZK_URI") {
      ::setenv("ZK_URI", dead.c_str(), 1);
    } else {
      AdminPut(Cfg("/dburi"), dead);
    }
    Start();
    int status = Wait(120s);
    ::setenv("ZK_URI", saved_zk.c_str(), 1);
    std::string out = Output();
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(Count(out, c.fatal), 1u) << out;
    EXPECT_EQ(out.find("NewHTTPRest"), std::string::npos) << out;
  }
}

TEST_F(Binary, MissingPublicKeyEndsStartUpBeforeKeysAndDatabase) {
  fs::remove(dir_->path() / "keys/epublickey.pem");
  Start();
  EXPECT_EQ(Wait(), 1);
  std::string out = Output();
  EXPECT_NE(out.find("level=\"fatal\" msg=\"Failed to initialize the verify keys\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("qorKey"), std::string::npos) << out;
  EXPECT_FALSE(DatabaseExists());
}

// At level panic nothing is written, and a failed start still says so in
// its status: 255, the status of a dropped fatal line.
TEST_F(Binary, FailedStartUpAtPanicWritesNothingAndExits255) {
  AdminPut(Cfg("/loglevel"), "PANIC");
  fs::remove(dir_->path() / "keys/epublickey.pem");
  Start();
  EXPECT_EQ(Wait(), 255);
  EXPECT_EQ(Output(), "");
}

TEST_F(Binary, AgentClientFilesMissingEndsAtLoad) {
  fs::remove(dir_->path() / "certs/serverkey.pem");
  env_["QOR_NOHTTPS"] = "false";
  Start();
  int status = Wait();
  std::string out = Output();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("level=\"fatal\" msg=\"Failed to initialize HTTPs client.\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Registered signal handlers"), std::string::npos) << out;
}

TEST_F(Binary, RestPortTakenEndsWithStatusOneAfterClosingTheDatabase) {
  Listener taken;
  env_["WYR_REST_PORT"] = std::to_string(taken.port);
  Start();
  EXPECT_EQ(Wait(), 1);
  std::string out = Output();
  std::vector<size_t> at =
      InOrder(out, {"Closing out DB",
                    "level=\"fatal\" msg=\"Error starting web server, err: "
                    "listen tcp :" +
                        std::to_string(taken.port) + ": bind: Address already in use\""});
  EXPECT_NE(at[0], std::string::npos) << out;
  EXPECT_NE(at[1], std::string::npos) << out;
}

TEST_F(Binary, ProfilingPortTakenIsOnlyLogged) {
  Listener taken;
  env_["WYR_PPROF_PORT"] = std::to_string(taken.port);
  EXPECT_EQ(StartAndStop(), 0) << Output();
  std::string out = Output();
  EXPECT_NE(out.find("level=\"info\" msg=\"[listen tcp :" + std::to_string(taken.port) +
                     ": bind: Address already in use]\""),
            std::string::npos)
      << out;
}

}  // namespace
