// Runs the real policy binary on the local services, each test with a node
// tree and a database of its own: start-up order, a second start that changes
// nothing, stop signals, exit statuses, and the failures of start-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "microservices/policy/processtest.h"
#include "testing/restclient/restclient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace policymain::test;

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
// its status.
TEST_F(Binary, FailedStartUpAtPanicWritesNothingAndExitsOne) {
  AdminPut(Cfg("/loglevel"), "PANIC");
  fs::remove(dir_->path() / "keys/epublickey.pem");
  Start();
  EXPECT_EQ(Wait(), 1);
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
