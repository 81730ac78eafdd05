// The real binary on the local services while something goes wrong under
// it: a silent agent, a stop signal with requests in flight, the Kafka
// brokers down (and many reports waiting on them), ZooKeeper and MariaDB
// restarted while it serves, a flood of idle connections or of uploads.
// Each case checks what was stored and published, not only the answers'
// statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/qalmsg/runhistory.h"
#include "microservices/policy/testing.h"
#include "microservices/policy/testing_faults.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/mockcluster/mockcluster.h"

namespace policymain::test {
namespace {

using namespace std::chrono_literals;

constexpr char kAgentList[] = "/api/v1/policy/agents/get_list";
constexpr char kTierList[] = "/api/v1/policy/tiers/get_list";
constexpr char kAlive[] = "/api/v1/policy/isalive";
constexpr char kVolumes[] = "/api/v1/policy/agents/get_volume_list";
constexpr char kSetScale[] = "/api/v1/config/user/setdatascaleconfig";
constexpr char kGetScale[] = "/api/v1/config/user/getdatascaleconfig";
constexpr char kNotices[] = "CloudAccounts";

// A run whose agent neither reports nor answers is asked about once it has
// been silent for the (shortened) limit, then marked "unknown", stored and
// published.
TEST_F(Faults, SilentAgentRunIsAskedAboutThenMarkedUnknown) {
  UseKafka();
  env_["WYR_TEST_ENGINE_PERIODS"] = "job=200ms,silent=2s";
  agent_.server().On(std::string(fakepeer::kRunStatus),
                     fakepeer::Reply::Json(R"({"error":"no such job"})", 500));
  Up();
  ASSERT_TRUE(WaitForLog(
      "level=\"warning\" msg=\"Engine periods shortened for tests by WYR_TEST_ENGINE_PERIODS: "
      "job watchdog every 200ms, silent after 2000ms, integrity watchdog every 900000ms, "
      "unreported after 900000ms\""))
      << Output();
  const std::string tier = World();
  ASSERT_FALSE(tier.empty()) << Output();
  const std::int64_t from = EndOffset(KafkaBootstrap(), kEvents);
  const std::string run = Trigger(tier);
  ASSERT_FALSE(run.empty());

  ASSERT_TRUE(WaitForLog("Marked run: " + run + " as status unknown for tier: " + tier))
      << Output();
  std::vector<std::string> asked;
  for (const fakepeer::Received& r : agent_.server().Requests())
    if (r.target == fakepeer::kRunStatus) asked.push_back(r.body);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(run), std::string::npos) << asked[0];

  const std::string row = Row(run);
  EXPECT_EQ(row.rfind("unknown|No update from agent for run from ", 0), 0u) << row;
  // Not before the silence limit (the marking's time is the row's last
  // update); the end time stays the start's.
  auto times = Query(
      "SELECT CAST(TIMESTAMPDIFF(SECOND, starttime, lastupdatedtime) AS CHAR), "
      "CAST(endtime = starttime AS CHAR) FROM " +
          Table("policy_runhistory") + " WHERE id = ?",
      2, std::stoull(run));
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(std::stoi(times[0]), 2) << times[0];
  EXPECT_EQ(times[0].substr(times[0].find('|')), "|1|") << times[0];

  // Also from where the service says it sent the run's first event: a read
  // from the end offset taken before the trigger alone once came back
  // without the start's event in a loaded CI run. (The whole topic is too
  // long once benchmarks have used the same cluster.)
  const std::int64_t sent = FirstSentOffset(kEvents);
  EXPECT_GE(sent, from) << SentLines();
  auto events =
      WaitForEvent(KafkaBootstrap(), sent >= 0 ? std::min(from, sent) : from, run, "unknown");
  ASSERT_EQ(events.size(), 2u) << EventsText(events) << SentLines();
  EXPECT_EQ(events[0].Status, "running");
  EXPECT_EQ(events[1].Status, "unknown");
  EXPECT_EQ(events[1].ErrorDetails.rfind("No update from agent for run from ", 0), 0u);
  EXPECT_EQ(std::to_string(events[1].ClTierID), tier);
}

// A stop signal while 50 requests wait for their agent: the listener closes,
// nothing else stops until every one of them has its whole answer, then the
// parts stop in their order and the process exits 0.
TEST_F(Faults, StopSignalLetsEveryRequestInFlightFinish) {
  constexpr int kInFlight = 50;
  std::string volumes = R"({"volumes":[)", want = "[";
  for (int i = 0; i < 300; ++i) {
    const std::string name = "VOLUME-" + std::to_string(i) + ":";
    volumes += std::string(i ? "," : "") + R"({"VolName":")" + name + R"("})";
    want += std::string(i ? "," : "") + R"({"name":")" + name +
            R"(","tierExists":false,"shadowvolume":""})";
  }
  volumes += "]}";
  want += "]\n";
  agent_.server().On(std::string(fakepeer::kVolumes), [this, volumes](const fakepeer::Received&) {
    return Held(fakepeer::Reply::Json(volumes));
  });
  Up();
  RegisterAgent();
  ASSERT_FALSE(HasFatalFailure());

  const std::string request = restclient::RawRequest(
      "POST", kVolumes, R"({"agentName":")" + std::string(kAgent) + R"("})", Bearer("readadmin"));
  std::vector<restclient::Result<std::string>> answers(kInFlight, restclient::Failed{"not sent"});
  std::vector<std::thread> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.emplace_back([&, i] { answers[i] = Rest().Raw(request, 60s); });
  }
  ASSERT_TRUE(agent_.server().WaitFor(kInFlight, 30s)) << agent_.server().Requests().size();

  Signal(SIGTERM);
  ASSERT_TRUE(WaitForLog(Msg("Corvanthia Policy Service going down..."))) << Output();
  // The listener goes; the engine, the pool and the database stay while the
  // answers are held.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!StatusLine(RestPort(), "/").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(StatusLine(RestPort(), "/"), "") << "still accepting";
  EXPECT_TRUE(Running());
  for (const char* later :
       {"Quitting ping epoch monitor", "cloudBrokers Pool stopped", "Closing out DB"}) {
    EXPECT_EQ(Output().find(later), std::string::npos) << later;
  }

  Release();
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kInFlight; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].ok()) << answers[i].error();
    const RawAnswer a = ParseRaw(*answers[i]);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.whole);
    EXPECT_EQ(a.body, want);
  }
  EXPECT_EQ(Wait(), 0) << Output();

  // The stop order, every answer written before the engine stops.
  const std::string out = Output();
  const std::vector<std::string> order = {
      Msg("Received SIGINT.."),
      Msg("Corvanthia Policy Service going down..."),
      "Quitting ping epoch monitor",
      Msg("cloudBrokers Pool stopped"),
      "Closing out DB",
      "level=\"info\" " + Msg("http: Server closed"),
  };
  std::vector<size_t> at = InOrder(out, order);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_NE(at[i], std::string::npos) << "missing or out of order: " << order[i] << "\n" << out;
  }
  ASSERT_NE(at[2], std::string::npos);
  EXPECT_EQ(Count(out.substr(0, at[2]), R"(msg="POST\t/api/v1/policy/agents/get_volume_list\t)"),
            size_t{kInFlight});
}

// With every broker down an agent's report and a new cloud account are
// stored and each failed publish is logged and returned; once the brokers
// are back the next ones go out, and the failed ones are not sent again.
TEST_F(Faults, KafkaDownFailsThePublishAndTheNextOneGoesOut) {
  mockcluster::MockCluster cluster;
  for (const char* topic : {kEvents, kNotices, "EncryptionPolicy"}) cluster.CreateTopic(topic);
  AdminPut(Cfg("/kafkauri"), cluster.Bootstraps());
  AdminPut(Cfg("/kafkasecuremode"), "no");
  Up();
  const std::string tier = World();  // its notices make the notice producer
  ASSERT_FALSE(tier.empty()) << Output();
  const std::string run = Trigger(tier);  // its event makes the run-event producer
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(WaitForEvent(cluster.Bootstraps(), 0, run, "running").size(), 1u) << Output();

  cluster.SetAllDown(true);
  // Both wait out the send time-out: side by side.
  restclient::Reply report, account;
  {
    std::jthread a([&] { report = Report(tier, run, "running", "while down"); });
    std::jthread b([&] { account = AddAccount("while-down"); });
  }
  for (const restclient::Reply* r : {&report, &account}) {
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(Field(r->body, "code"), "ErrInternalError") << r->body;
    EXPECT_EQ(Field(r->body, "detail").rfind("Error sending message to message queue", 0), 0u)
        << r->body;
  }
  EXPECT_EQ(Count(Output(), "level=\"error\" msg=\"Error sending message to message queue, : "), 2u)
      << Output();
  EXPECT_EQ(Row(run).rfind("running|while down|", 0), 0u) << "the report is stored";
  EXPECT_EQ(Query("SELECT name FROM " + Table("policy_cloudaccounts") + " WHERE name = ?", 1,
                  std::string("while-down")),
            std::vector<std::string>{"while-down|"})
      << "the account is stored";

  cluster.SetAllDown(false);
  restclient::Reply back = Report(tier, run, "completed");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Row(run).rfind("completed|", 0), 0u) << Row(run);
  const auto events = WaitForEvent(cluster.Bootstraps(), 0, run, "completed");
  ASSERT_EQ(events.size(), 2u) << Output();
  EXPECT_EQ(events[0].Status, "running");
  EXPECT_EQ(events[0].ErrorDetails, "");
  EXPECT_EQ(events[1].Status, "completed");

  restclient::Reply later = AddAccount("after");
  ASSERT_EQ(later.status, 200) << later.body;
  const std::string notice =
      R"({"isAdd":true,"cloudAccountId":)" + Field(later.body, "id") + R"(,"tierId":0})";
  std::vector<std::string> notices;
  for (const Message& m :
       ReadTopic(cluster.Bootstraps(), kNotices, 0, [&](const std::vector<Message>& got) {
         for (const Message& g : got)
           if (g.value == notice) return true;
         return false;
       })) {
    notices.push_back(m.value.value_or("no value"));
  }
  // The first account's, the tier's, then the last account's: none of the
  // account added while the brokers were down.
  ASSERT_EQ(notices.size(), 3u) << Output();
  EXPECT_EQ(notices[0].rfind(R"({"isAdd":true,"cloudAccountId":)", 0), 0u) << notices[0];
  EXPECT_NE(notices[1].find(R"("tierId":)" + tier + "}"), std::string::npos) << notices[1];
  EXPECT_EQ(notices[2], notice);
}

// 1,100 agent reports held in the database while every broker is down,
// more than the 1,024 handlers the binary runs at once besides those
// waiting on peers, so that the last ones queue. Once the database lets
// them go, each waits on the broker as a call on a peer does, and a health
// probe and a database read on fresh connections are answered within
// seconds. Before, the reports run from the queue took every I/O thread:
// nothing new was read until their publishes timed out. Once the brokers
// are back every report is answered.
TEST_F(Faults, ReportsBeyondTheWorkersOnAStalledBrokerLeaveProbesAnswered) {
  constexpr int kReports = 1100;
  if (!RaiseOwnFileLimit(kReports + 512)) GTEST_SKIP() << "too few open files for the test itself";
  // Two connections, so that the reports beyond them wait for one, not
  // for the lock, and no report gives up before the lock goes.
  env_["WYR_TEST_DB_MAX_OPEN"] = "2";
  env_["WYR_TEST_DB_WAIT_MS"] = "120000";
  mockcluster::MockCluster cluster;
  for (const char* topic : {kEvents, kNotices}) cluster.CreateTopic(topic);
  AdminPut(Cfg("/kafkauri"), cluster.Bootstraps());
  AdminPut(Cfg("/kafkasecuremode"), "no");
  Up();
  const std::string tier = World();
  ASSERT_FALSE(tier.empty()) << Output();
  const std::string run = Trigger(tier);  // its event makes the run-event producer
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(WaitForEvent(cluster.Bootstraps(), 0, run, "running").size(), 1u) << Output();

  cluster.SetAllDown(true);
  const std::string report = restclient::RawRequest(
      "POST", kJobReport, ReportBody(tier, run, "running", "stalled"), Bearer("server", "sauth"));
  std::vector<pollfd> reports;
  struct CloseAll {
    std::vector<pollfd>& fds;
    ~CloseAll() {
      for (const pollfd& p : fds) ::close(p.fd);
    }
  } close_all{reports};
  TableLock lock(admin_db_, Table("policy_runhistory"));
  ASSERT_EQ(lock.err(), nullptr) << lock.err()->Error();
  for (int i = 0; i < kReports; ++i) {
    int fd = ConnectSoon(RestPort());
    ASSERT_GE(fd, 0) << "no socket for report " << i;
    reports.push_back({fd, POLLOUT, 0});
    ASSERT_EQ(::poll(&reports.back(), 1, 10000), 1) << i;
    ASSERT_EQ(::send(fd, report.data(), report.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(report.size()))
        << i;
  }
  const auto locked_until = std::chrono::steady_clock::now() + 20s;
  while (WaitingOnLocks() < 2 && std::chrono::steady_clock::now() < locked_until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(WaitingOnLocks(), 2) << "the reports did not reach the lock";
  // Every handler that may run holds a thread: the rest are queued.
  const auto held_until = std::chrono::steady_clock::now() + 60s;
  while (StatusKiB("Threads") < 1024 && std::chrono::steady_clock::now() < held_until)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(StatusKiB("Threads"), 1024);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(lock.Release(), nullptr);
  std::this_thread::sleep_for(2s);  // through the database, at their publish
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(kAlive, "", "readadmin", 10s).status, 200);
    const auto alive = std::chrono::steady_clock::now() - start;
    const RawAnswer tiers = Send(kTierList, "", "readadmin", 10s);
    EXPECT_EQ(tiers.status, 200) << tiers.body;
    std::cout << "isalive beside " << kReports
              << " reports on a stalled broker: " << std::chrono::duration<double>(alive).count()
              << " s\n";
  }
  cluster.SetAllDown(false);
  std::map<int, int> statuses;
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (pollfd& p : reports) {
    p.events = POLLIN;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    char buf[16] = {};
    int status = 0;
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1 &&
        ::recv(p.fd, buf, sizeof buf - 1, 0) > 0 && std::string(buf).starts_with("HTTP/1.1 ")) {
      status = std::atoi(buf + 9);
    }
    ++statuses[status];
  }
  std::cout << kReports << " reports:";
  for (const auto& [status, n] : statuses) std::cout << " " << status << ": " << n;
  std::cout << "\n";
  EXPECT_EQ(statuses[0], 0) << "reports left unanswered";
}

// ZooKeeper restarted while configuration writes flow: each is answered, as
// a success or a clean error, and the writes after the restart succeed;
// every accepted write is in the store.
// restart-zk restarts the ZooKeeper with short sessions: the binary's 1 s
// session ends across the restart, so the case covers a new session too.
class StoreRestart : public Faults {
 protected:
  StoreRestart() { sessions_ = zkclient::test::Sessions::kShort; }
};

TEST_F(StoreRestart, ZooKeeperRestartWhileRequestsFlow) {
  Up();
  const restclient::Headers auth = Bearer("rootadmin");
  auto server = [](int i) { return "ds" + std::to_string(i) + ":1"; };
  Flow flow = FlowAcross(
      [&](int i) {
        return restclient::RawRequest("POST", kSetScale,
                                      R"({"server_uri":")" + server(i) +
                                          R"(","gateway_uri":"","health":"ok","agents":["a"]})",
                                      auth);
      },
      [] { return testenv::RestartZk(); });
  ExpectClean(flow);
  Summary(flow);

  restclient::Reply got = Post(kGetScale, "", "readadmin");
  ASSERT_EQ(got.status, 200) << got.body;
  for (size_t i = 0; i < flow.outcomes.size(); ++i) {
    if (flow.outcomes[i].first != 200) continue;
    EXPECT_NE(got.body.find(R"("server_uri":")" + server(static_cast<int>(i)) + "\""),
              std::string::npos)
        << server(static_cast<int>(i)) << " accepted but not stored";
  }
}

// MariaDB restarted while a run's counters come in: every accepted delta is
// counted once and no refused one, and the agent's next report is stored
// and published.
TEST_F(Faults, MariaDBRestartMidRunLosesNoReportAndNoCounter) {
  UseKafka();
  Up();
  const std::string tier = World();
  ASSERT_FALSE(tier.empty()) << Output();
  const std::int64_t from = EndOffset(KafkaBootstrap(), kEvents);
  const std::string run = Trigger(tier);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(Report(tier, run, "running", "before").status, 200);
  ASSERT_EQ(Stats(run, 5, 100).status, 200);

  const restclient::Headers auth = Bearer("readadmin");
  Flow flow = FlowAcross(
      [&](int) {
        return restclient::RawRequest(
            "POST", kStats,
            R"({"runID":")" + run + R"(","fileCountDelta":"1","dataSizeDelta":"10"})", auth);
      },
      [] { return testenv::RestartMariadb(); });
  ExpectClean(flow);
  Summary(flow);
  // A refusal whose commit lost its answer may have been counted: the
  // server had the change, the service could not know. Any other refusal
  // must not count, and every acceptance must.
  size_t accepted = 0, open = 0;
  for (const auto& [status, body] : flow.outcomes) {
    accepted += status == 200;
    open += status != 200 && body.find("commit failed") != std::string::npos;
  }

  restclient::Reply next = Report(tier, run, "running", "after");
  EXPECT_EQ(next.status, 200) << next.body;
  const std::string row = Row(run);
  ASSERT_EQ(row.rfind("running|after|", 0), 0u) << row;
  size_t counters = 0;
  const size_t files = std::stoul(row.substr(14), &counters);
  const size_t bytes = std::stoul(row.substr(14 + counters + 1));
  EXPECT_GE(files, 5 + accepted) << "an accepted delta was lost";
  EXPECT_LE(files, 5 + accepted + open) << "a refused delta was counted";
  EXPECT_EQ(bytes, 100 + 10 * (files - 5)) << row;

  const auto events = WaitForEvent(KafkaBootstrap(), from, run, [](const qalmsg::DbRunHistory& e) {
    return e.ErrorDetails == "after";
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().ErrorDetails, "after") << Output();
  EXPECT_EQ(events.back().FilesMigrated, files);
  EXPECT_EQ(events.back().DataSize, bytes);
}

// Every connection of the database pool (two here) held by requests that
// wait in the database: the next requests get the database error once the
// pool's wait (shortened to 1 s) has passed, instead of waiting behind
// them; the held ones finish when the lock goes, and the pool is whole.
TEST_F(Faults, HeldPoolAnswersTheNextRequestsWithTheDatabaseErrorInTime) {
  env_["WYR_TEST_DB_MAX_OPEN"] = "2";
  env_["WYR_TEST_DB_WAIT_MS"] = "1000";
  Up();
  RegisterAgent();
  ASSERT_FALSE(HasFatalFailure());

  // The test's own session write-locks the agents table; the lists of
  // agents then wait in the database, each on a connection of the pool.
  std::vector<std::future<RawAnswer>> held;
  TableLock lock(admin_db_, Table("policy_agents"));
  ASSERT_EQ(lock.err(), nullptr) << lock.err()->Error();
  for (int i = 0; i < 2; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return Send(kAgentList, "", "readadmin", 60s); }));
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (WaitingOnLocks() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(WaitingOnLocks(), 2) << "the two lists did not reach the lock";

  // One wait each: the tier lists' count of the tiers waits with the list.
  for (const char* path : {kTierList, "/api/v1/policy/tiers/get_cloud_list",
                           "/api/v1/policy/tiers/get_ybr_list", kAgentList}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    const RawAnswer a = Send(path);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, 429) << a.body;
    EXPECT_EQ(Field(a.body, "code"), "ErrDBAccessFailed") << a.body;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1500ms);
  }
  EXPECT_EQ(Send(kAlive).status, 200);

  ASSERT_EQ(lock.Release(), nullptr);
  for (auto& f : held) {
    const RawAnswer a = f.get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(kAgent), std::string::npos) << a.body;
  }
  const RawAnswer tiers = Send(kTierList);
  EXPECT_EQ(tiers.status, 200) << tiers.body;
  EXPECT_EQ(tiers.body, "null\n");
}

// A tier add's transaction holds a connection across the look-up of its
// agent, which needs another: on a pool of one (as on a full pool of 150
// with more adds than connections) the look-up gets none. The add is
// answered with the database error after the pool's wait and leaves no
// row; the silent agent was never asked, and the pool serves again.
TEST_F(Faults, TierAddWithoutASecondConnectionIsAnsweredAndRolledBack) {
  UseKafka();
  env_["WYR_TEST_DB_MAX_OPEN"] = "1";
  env_["WYR_TEST_DB_WAIT_MS"] = "1000";
  fakepeer::Reply silent;
  silent.hang = true;
  agent_.server().On(std::string(fakepeer::kTiers), silent);
  Up();
  const std::string body = TierBody();
  ASSERT_FALSE(body.empty());

  const auto start = std::chrono::steady_clock::now();
  const RawAnswer a = Send(kAddTier, body, "executeadmin");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 429) << a.body;
  EXPECT_EQ(Field(a.body, "code"), "ErrDBAccessFailed") << a.body;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Query("SELECT CAST(COUNT(*) AS CHAR) FROM " + Table("policy_tiers"), 1),
            std::vector<std::string>{"0|"});
  for (const fakepeer::Received& r : agent_.server().Requests()) {
    EXPECT_NE(r.target, fakepeer::kTiers) << "the agent was asked";
  }
  const RawAnswer tiers = Send(kTierList);
  EXPECT_EQ(tiers.status, 200) << tiers.body;
  EXPECT_EQ(tiers.body, "null\n");
}

// Under a limit of 1,024 open files, soft and hard (so the binary cannot
// raise it), 1,100 connections that send nothing: the server keeps its
// connections under the cap it takes from that limit by closing the ones
// idle the longest as new ones come, the process stays below its limit,
// and a health probe, a database read and an agent call on new connections
// are answered.
TEST_F(Faults, IdleConnectionsBeyondTheCapLeaveRoomForProbesDatabaseAndAgents) {
  constexpr int kIdle = 1100;
  if (!RaiseOwnFileLimit(kIdle + 512)) GTEST_SKIP() << "too few open files for the test itself";
  nofile_ = rlimit{1024, 1024};
  agent_.server().On(std::string(fakepeer::kVolumes),
                     fakepeer::Reply::Json(R"({"volumes":[{"VolName":"V:"}]})"));
  Up();
  RegisterAgent();
  ASSERT_FALSE(HasFatalFailure());

  std::vector<pollfd> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = ConnectSoon(RestPort());
    ASSERT_GE(fd, 0) << "no socket for connection " << i;
    idle.push_back({fd, POLLOUT, 0});
  }
  struct CloseAll {
    std::vector<pollfd>& fds;
    ~CloseAll() {
      for (const pollfd& p : fds) ::close(p.fd);
    }
  } close_all{idle};
  // Connected (taken by the server, or waiting in its queue).
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (size_t done = 0; done < idle.size() && std::chrono::steady_clock::now() < until;) {
    if (::poll(&idle[done], 1, 100) == 1) ++done;
  }
  std::this_thread::sleep_for(500ms);  // the server takes the last ones
  const int open = OpenFds();

  const std::string volumes = R"({"agentName":")" + std::string(kAgent) + R"("})";
  struct Probe {
    const char* path;
    std::string body;
  } probes[] = {{kAlive, ""}, {kTierList, ""}, {kVolumes, volumes}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.path);
    const RawAnswer a = Send(p.path, p.body);
    EXPECT_EQ(a.status, 200) << a.body;
  }
  int closed = 0;
  for (pollfd& p : idle) {
    p.events = POLLIN;
    char c;
    if (::poll(&p, 1, 0) == 1 && ::recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  std::cout << kIdle << " idle connections: " << open << " descriptors open in the binary, "
            << closed << " of those connections closed by it\n";
  EXPECT_LT(open, 1000);
  EXPECT_GT(closed, 0);
}

// Uploads of 8 MiB less one byte to the health route, which takes no
// token, each left open for its last byte: the binary's resident memory
// grows by no more than its bound on request bodies (256 MiB) and a
// margin, however many come; the health probe answers meanwhile, and once
// they have gone an upload of the whole 8 MiB is answered.
TEST_F(Faults, SlowUploadsHoldNoMoreThanTheBodyBound) {
  constexpr int kUploads = 64;
  constexpr size_t kBody = size_t{8} << 20;
  constexpr long kBoundKiB = 256 * 1024, kMarginKiB = 64 * 1024;
  Up();
  ASSERT_EQ(Send(kAlive).status, 200);
  const long before = StatusKiB("VmRSS");

  const std::string head = "POST " + std::string(kAlive) +
                           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) +
                           "\r\n\r\n";
  const std::string body(kBody - 1, 'u');
  std::vector<int> fds(kUploads, -1);
  std::atomic<int> whole{0};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kUploads; ++i) {
      senders.emplace_back([&, i] {
        int fd = ConnectSoon(RestPort());
        pollfd p{fd, POLLOUT, 0};
        if (fd < 0 || ::poll(&p, 1, 10000) != 1) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        fds[i] = fd;
        if (SendAll(fd, head) && SendAll(fd, body)) ++whole;
      });
    }
  }
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{fds};
  // What the senders handed to their sockets is read soon after: until
  // the resident size stops growing.
  long rss = StatusKiB("VmRSS");
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    const long now = StatusKiB("VmRSS");
    if (now - rss < 1024) break;
    rss = now;
  }
  const long peak = StatusKiB("VmHWM");
  std::cout << kUploads << " uploads of 8 MiB less a byte (" << whole << " sent whole): resident "
            << before / 1024 << " MiB before, " << peak / 1024 << " MiB at the peak\n";
  EXPECT_LT(peak - before, kBoundKiB + kMarginKiB);
  EXPECT_EQ(Send(kAlive).status, 200);

  for (int& fd : fds) {
    ::close(fd);
    fd = -1;
  }
  // The server lets go of the closed uploads as it reads their ends.
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       status != 200 && std::chrono::steady_clock::now() < until;) {
    auto reply = Rest().Post(kAlive, std::string(kBody, 'w'));
    status = reply.ok() ? reply->status : 0;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace policymain::test
