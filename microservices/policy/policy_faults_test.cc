// The real binary on the local services while something goes wrong under
// it: a silent agent, a stop signal with requests in flight, the Kafka
// brokers down, ZooKeeper and MariaDB restarted while it serves, a flood of
// idle connections or of uploads. Each case checks what was stored and
// published, not only the answers' statuses.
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
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/mockcluster/mockcluster.h"

namespace policymain::test {
namespace {

using namespace std::chrono_literals;

constexpr char kRegister[] = "/api/v1/policy/agents/register";
constexpr char kAgentList[] = "/api/v1/policy/agents/get_list";
constexpr char kAddTier[] = "/api/v1/policy/tiers/add";
constexpr char kTierList[] = "/api/v1/policy/tiers/get_list";
constexpr char kAlive[] = "/api/v1/policy/isalive";
constexpr char kVolumes[] = "/api/v1/policy/agents/get_volume_list";
constexpr char kTrigger[] = "/api/v1/policy/tiers/trigger_job";
constexpr char kJobReport[] = "/api/v1/policy/jobs/agent_update_job_status";
constexpr char kStats[] = "/api/v1/policy/runs/update_migration_stats";
constexpr char kSetScale[] = "/api/v1/config/user/setdatascaleconfig";
constexpr char kGetScale[] = "/api/v1/config/user/getdatascaleconfig";
constexpr char kEvents[] = "ReportingEvents";
constexpr char kNotices[] = "CloudAccounts";
constexpr char kAgent[] = "faultagent";

constexpr char kRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.tmp"},)"
    R"("operator":""}],"operator":""}]})";

// The text between `"key":"` and the next quote of `body`; "" without.
std::string Field(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  size_t at = body.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return body.substr(at, body.find('"', at) - at);
}

// The run events of `run` among `messages`, in their order.
std::vector<qalmsg::DbRunHistory> RunEvents(const std::vector<Message>& messages,
                                            qalmsg::RunIDT run) {
  std::vector<qalmsg::DbRunHistory> out;
  for (const Message& m : messages) {
    qalmsg::DbRunHistory row;
    if (!m.value || jsoncodec::Decode(*m.value, row) != nullptr || row.ID != run) continue;
    out.push_back(row);
  }
  return out;
}

std::string EventsText(const std::vector<qalmsg::DbRunHistory>& events) {
  std::string out = "events:\n";
  for (const qalmsg::DbRunHistory& e : events) out += jsoncodec::Encode(e) + "\n";
  return out;
}

// A raw answer: its status, and whether the body is exactly as long as its
// Content-Length says.
struct RawAnswer {
  int status = 0;
  bool whole = false;
  std::string body;
};
RawAnswer ParseRaw(const std::string& bytes) {
  RawAnswer a;
  const size_t head = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return a;
  a.status = std::atoi(bytes.c_str() + 9);
  a.body = bytes.substr(head + 4);
  const std::string header = bytes.substr(0, head);
  const size_t cl = header.find("Content-Length: ");
  a.whole = cl != std::string::npos &&
            std::stoul(header.substr(cl + 16, header.find("\r\n", cl) - cl - 16)) == a.body.size();
  return a;
}

// A loopback connection to `port`, begun without waiting for it: -1 when
// no socket is left.
int ConnectSoon(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Every byte of `bytes` sent on the blocking socket `fd`; false once the
// peer has closed or the send time-out has passed.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The test's own limit on open files raised to its hard one, for the
// connections it opens; false when even that is below `want`.
bool RaiseOwnFileLimit(rlim_t want) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur >= want;
}

class Faults : public Binary {
 protected:
  void SetUp() override {
    Binary::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UsePeers(data_.URL(), metadata_.URL());
  }
  void TearDown() override {
    Release();
    agent_.server().Stop();
    Binary::TearDown();
  }

  void Up() {
    Start();
    ASSERT_TRUE(WaitServing()) << Output();
  }

  restclient::Reply Post(const std::string& path, const std::string& body, const char* roles,
                         const char* type = "uauth") const {
    auto reply = Rest().Post(path, body, Bearer(roles, type));
    EXPECT_TRUE(reply.ok()) << path << ": " << reply.error();
    return reply.ok() ? *reply : restclient::Reply{};
  }

  void RegisterAgent() {
    restclient::Reply r = Post(kRegister,
                               R"({"name":")" + std::string(kAgent) + R"(","host":")" +
                                   agent_.Host() + R"(","fdn":"f","capabilities":[]})",
                               "server", "sauth");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  restclient::Reply AddAccount(const std::string& name) const {
    return Post("/api/v1/policy/cloudaccounts/add",
                R"({"name":")" + name +
                    R"(","type":"AWS","uri":"https://h:443","region":"r1","secKeyId":"kid",)"
                    R"("secKey":"key"})",
                "executeadmin");
  }

  // An agent with a cloud account and a policy: the body of a tier add on
  // its volume "V:".
  std::string TierBody() {
    RegisterAgent();
    if (HasFatalFailure()) return "";
    restclient::Reply account = AddAccount("acc");
    EXPECT_EQ(account.status, 200) << account.body;
    restclient::Reply policy = Post(
        "/api/v1/policy/policies/add",
        R"({"name":"p1","description":"d","rules":)" + std::string(kRules) + "}", "executeadmin");
    EXPECT_EQ(policy.status, 200) << policy.body;
    return R"({"agentName":")" + std::string(kAgent) +
           R"(","primaryVolume":"V:","secondaryVolume":"sec-v","cloudAccountId":")" +
           Field(account.body, "id") + R"(","bucketname":"bucket","region":"r1","policyId":")" +
           Field(policy.body, "id") + R"(","schedule":{"type":"daily","starttime":"60"}})";
  }

  // The same with the tier added: its id.
  std::string World() {
    const std::string body = TierBody();
    if (body.empty()) return "";
    restclient::Reply tier = Post(kAddTier, body, "executeadmin");
    EXPECT_EQ(tier.status, 200) << tier.body;
    // The local Kafka cluster is shared by every test running: run ids of
    // their own tell this test's events from the others'.
    std::random_device random;
    const std::uint64_t first =
        std::uniform_int_distribution<std::uint64_t>(1'000'000, 1'000'000'000'000)(random);
    auto bumped = admin_db_.Exec("ALTER TABLE " + Table("policy_runhistory") +
                                 " AUTO_INCREMENT = " + std::to_string(first));
    EXPECT_TRUE(bumped.ok()) << bumped.err()->Error();
    return Field(tier.body, "id");
  }

  // One request on a connection of its own, given `timeout` for its whole
  // answer; status 0 when none came.
  RawAnswer Send(const std::string& path, const std::string& body = "",
                 const char* roles = "readadmin",
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto raw = Rest().Raw(restclient::RawRequest("POST", path, body, Bearer(roles)), timeout);
    return raw.ok() ? ParseRaw(*raw) : RawAnswer{0, false, raw.error()};
  }

  // A manual start of the tier's run: the run's id.
  std::string Trigger(const std::string& tier) {
    restclient::Reply r = Post(kTrigger, R"({"id":")" + tier + R"("})", "executeadmin");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.body, "status"), "running") << r.body;
    return Field(r.body, "id");
  }

  restclient::Reply Report(const std::string& tier, const std::string& run,
                           const std::string& status, const std::string& details = "") const {
    return Post(kJobReport,
                R"({"tierId":)" + tier + R"(,"id":)" + run + R"(,"instance":1,"status":")" +
                    status + R"(","errordetails":")" + details +
                    R"(","deletestatus":0,"estimatedspace":0,)"
                    R"("estimateForRecall":0})",
                "server", "sauth");
  }

  restclient::Reply Stats(const std::string& run, int files, int bytes) const {
    return Post(kStats,
                R"({"runID":")" + run + R"(","fileCountDelta":")" + std::to_string(files) +
                    R"(","dataSizeDelta":")" + std::to_string(bytes) + R"("})",
                "readadmin");
  }

  // status|errordetails|filesmigrated|datasize| of the run's row.
  std::string Row(const std::string& run) {
    auto rows = Query(
        "SELECT status, errordetails, CAST(filesmigrated AS CHAR), "
        "CAST(datasize AS CHAR) FROM " +
            Table("policy_runhistory") + " WHERE id = ?",
        4, std::stoull(run));
    return rows.size() == 1 ? rows[0] : "no row";
  }

  // Waits until the topic holds an event of `run` that `wanted` takes after
  // offset `from`; every event of the run read on the way.
  std::vector<qalmsg::DbRunHistory> WaitForEvent(
      const std::string& bootstraps, std::int64_t from, const std::string& run,
      const std::function<bool(const qalmsg::DbRunHistory&)>& wanted) {
    const qalmsg::RunIDT id = std::stoull(run);
    auto messages = ReadTopic(bootstraps, kEvents, from, [&](const std::vector<Message>& got) {
      for (const auto& e : RunEvents(got, id))
        if (wanted(e)) return true;
      return false;
    });
    return RunEvents(messages, id);
  }
  // The service's lines about the events it sent, for a failure's text.
  std::string SentLines() const {
    std::string out = "\nsent:\n";
    std::istringstream lines(Output());
    for (std::string line; std::getline(lines, line);)
      if (line.find("message queue") != std::string::npos ||
          line.find("Successfully sent message in topic " + std::string(kEvents)) !=
              std::string::npos)
        out += line + "\n";
    return out;
  }
  // The lowest offset the service says it sent an event of `topic` at, or
  // -1 when it says none.
  std::int64_t FirstSentOffset(const std::string& topic) const {
    const std::string mark = "Successfully sent message in topic " + topic + ", partition ";
    std::int64_t first = -1;
    std::istringstream lines(Output());
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(mark);
      const size_t offset = line.find("offset: ", at);
      if (at == std::string::npos || offset == std::string::npos) continue;
      const std::int64_t got = std::strtoll(line.c_str() + offset + 8, nullptr, 10);
      if (first < 0 || got < first) first = got;
    }
    return first;
  }
  std::vector<qalmsg::DbRunHistory> WaitForEvent(const std::string& bootstraps, std::int64_t from,
                                                 const std::string& run,
                                                 const std::string& status) {
    return WaitForEvent(bootstraps, from, run,
                        [&](const qalmsg::DbRunHistory& e) { return e.Status == status; });
  }

  // Sends the requests `request(i)` makes one after the other while
  // `restart` runs, until five in a row succeed after it has returned (two
  // minutes at most), each given 20 s for its whole answer. The outcomes in
  // order: the answer's status and body, or 0 and why there was none.
  struct Flow {
    std::vector<std::pair<int, std::string>> outcomes;
    size_t restartedAt = 0;  // outcomes before the restart had returned
  };
  Flow FlowAcross(const std::function<std::string(int)>& request,
                  const std::function<bool()>& restart) {
    Flow flow;
    std::atomic<bool> restarted{false};
    std::mutex mu;
    std::thread sender([&] {
      int after_ok = 0;
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      for (int i = 0; after_ok < 5 && std::chrono::steady_clock::now() < deadline; ++i) {
        const bool was_restarted = restarted.load();
        auto raw = Rest().Raw(request(i), 20s);
        RawAnswer a = raw.ok() ? ParseRaw(*raw) : RawAnswer{};
        std::lock_guard lock(mu);
        if (!raw.ok()) {
          flow.outcomes.emplace_back(0, raw.error());
        } else if (!a.whole) {
          flow.outcomes.emplace_back(0, "not whole: " + *raw);
        } else {
          flow.outcomes.emplace_back(a.status, a.body);
        }
        if (!was_restarted) flow.restartedAt = flow.outcomes.size();
        after_ok = was_restarted && a.status == 200 ? after_ok + 1 : 0;
      }
    });
    // Some requests before the restart.
    for (;; std::this_thread::yield()) {
      std::lock_guard lock(mu);
      if (flow.outcomes.size() >= 3) break;
    }
    EXPECT_TRUE(restart());
    restarted = true;
    sender.join();
    return flow;
  }

  static void Summary(const Flow& flow) {
    std::map<int, int> by;
    for (const auto& o : flow.outcomes) ++by[o.first];
    std::cout << flow.outcomes.size() << " requests, " << flow.restartedAt
              << " before the restart had returned;";
    for (const auto& [status, n] : by) std::cout << " " << status << ": " << n;
    std::cout << "\n";
  }

  // Every outcome an answer: 200, or an error body with a code.
  static void ExpectClean(const Flow& flow) {
    for (const auto& [status, body] : flow.outcomes) {
      EXPECT_NE(status, 0) << body;
      if (status != 0 && status != 200) {
        EXPECT_NE(Field(body, "code"), "") << status << " " << body;
      }
    }
    ASSERT_GE(flow.outcomes.size(), 5u);
    for (size_t i = flow.outcomes.size() - 5; i < flow.outcomes.size(); ++i) {
      EXPECT_EQ(flow.outcomes[i].first, 200) << "the last ones succeed";
    }
  }

  // An agent answer held until Release.
  fakepeer::Reply Held(fakepeer::Reply reply) {
    std::unique_lock lock(hold_mu_);
    hold_cv_.wait(lock, [this] { return released_; });
    return reply;
  }
  void Release() {
    {
      std::lock_guard lock(hold_mu_);
      released_ = true;
    }
    hold_cv_.notify_all();
  }

  fakepeer::FakeDataService data_;
  fakepeer::FakeMetadataService metadata_;
  fakepeer::FakeAgent agent_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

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

// ZooKeeper restarted while configuration writes flow: each is answered, as
// a success or a clean error, and the writes after the restart succeed;
// every accepted write is in the store.
TEST_F(Faults, ZooKeeperRestartWhileRequestsFlow) {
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
  auto lock = admin_db_.Begin();
  ASSERT_TRUE(lock.ok()) << lock.err()->Error();
  std::vector<std::future<RawAnswer>> held;
  struct Unlock {
    sqlclient::Tx& tx;
    bool done = false;
    wyrerr::Err operator()() {
      if (done) return nullptr;
      done = true;
      auto r = tx.Exec("UNLOCK TABLES");
      wyrerr::Err err = tx.Commit();
      return r.ok() ? err : r.err();
    }
    ~Unlock() { (void)(*this)(); }  // before the requests it holds are waited for
  } unlock{*lock};
  auto locked = lock->Exec("LOCK TABLES " + Table("policy_agents") + " WRITE");
  ASSERT_TRUE(locked.ok()) << locked.err()->Error();
  for (int i = 0; i < 2; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return Send(kAgentList, "", "readadmin", 60s); }));
  }
  auto waiting = [&] {
    std::int64_t n = 0;
    wyrerr::Err err = admin_db_
                          .QueryRow(
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? "
                              "AND STATE = 'Waiting for table metadata lock'",
                              db_name_)
                          .Scan(&n);
    EXPECT_EQ(err, nullptr) << err->Error();
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (waiting() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(waiting(), 2) << "the two lists did not reach the lock";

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

  ASSERT_EQ(unlock(), nullptr);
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
