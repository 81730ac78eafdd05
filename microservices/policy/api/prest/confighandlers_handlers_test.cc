// The agent configuration, push and datascale routes through the server,
// against ZooKeeper over TLS (a store root of the test's own), the test's
// database and fake agents.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/policy/api/prest/internal/graph.h"
#include "microservices/policy/api/prest/internal/push.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/agentconfig.h"
#include "shared/qzk/duvidedor.h"
#include "shared/qzk/testing.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

using namespace std::chrono_literals;

constexpr char kGetConf[] = "/api/v1/config/srv/getagtconf";
constexpr char kGetGlobal[] = "/api/v1/config/user/getagtgconfig";
constexpr char kSetGlobal[] = "/api/v1/config/user/setagtgconfig";
constexpr char kGetAll[] = "/api/v1/config/user/getallagtspecconfig";
constexpr char kGetSpec[] = "/api/v1/config/user/getagtspecconfig";
constexpr char kSetSpec[] = "/api/v1/config/user/setagtspecconfig";
constexpr char kDelSpec[] = "/api/v1/config/user/delagtspecconfig";
constexpr char kSetScale[] = "/api/v1/config/user/setdatascaleconfig";
constexpr char kGetScale[] = "/api/v1/config/user/getdatascaleconfig";
constexpr char kGraph[] = "/api/v1/config/user/getdatascaleconfigforgraph";

// The store's test support, held by a handler test instead of being one.
struct Store : qzk::test::StoreTest {
  void TestBody() override {}
  using StoreTest::Admin;
  using StoreTest::AdminGet;
  using StoreTest::AdminPut;
  using StoreTest::Cfg;
  using StoreTest::SetUp;
  using StoreTest::TearDown;
};

struct RestError {
  std::string code, message, detail;
  WYR_RECORD(RestError, WYR_KEY(code, "code"), WYR_KEY(message, "message"),
             WYR_KEY(detail, "detail"));
};
struct ErrorBody {
  RestError error;
  WYR_RECORD(ErrorBody, WYR_KEY(error, "error"));
};

RestError ErrorOf(const restclient::Reply& reply) {
  ErrorBody b;
  (void)jsoncodec::Decode(reply.body, b);
  return b.error;
}

constexpr char kGlobal[] = R"({"version":3,"fdn":"g","useinsecure":"no"})";
constexpr char kDefault[] =
    R"({"version":1,"fdn":"agtdefaultinfo","id":"","gatewayservers":["gw"],"dataservers":["ds1"],)"
    R"("agentisenabled":"yes","agtport":"8000","rcagtport":"8001","scanport":"8002","loglvl":"info",)"
    R"("throttleenabled":"true","throttleduration":60,"Throttlefilelimit":100,)"
    R"("IsOfflineModeActive":"false"})";

class ConfigHandlersTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_.SetUp();
    if (IsSkipped()) return;
    ready_ = true;
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, 1s));
  }
  void TearDown() override {
    HandlerTest::TearDown();  // the server's stop waits for the pushes
    if (ready_) store_.TearDown();
    qor2agent::SetForTest(nullptr);
  }

  restclient::Reply Post(std::string_view path, std::string_view body,
                         std::string_view roles = "rootadmin") {
    auto reply = Client().Post(path, body, roles.empty() ? restclient::Headers{} : Auth(roles));
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? *reply : restclient::Reply{};
  }
  void PutRecord(const std::string& name, const std::string& json) {
    store_.AdminPut(store_.Cfg("/agentconfig/" + name), json);
  }
  std::optional<std::string> Record(const std::string& name) {
    return store_.AdminGet(store_.Cfg("/agentconfig/" + name));
  }
  void StoreGlobalAndDefault() {
    PutRecord("agtglobalinfo", kGlobal);
    PutRecord("agtdefaultinfo", kDefault);
  }
  std::string AddAgent(const std::string& name, const std::string& host, bool cluster = false) {
    auto a = wyrsql::AddToAgentsListJournal(DB(), "id-" + name, name, cluster, host, "fdn", {""});
    EXPECT_TRUE(a.ok()) << a.err()->Error();
    return a.ok() ? a->AgentID : "";
  }
  static fakepeer::Options Agent(std::string address = "127.0.0.1") {
    fakepeer::Options o;
    o.address = std::move(address);
    return o;
  }

  Store store_;
  bool ready_ = false;
};

// The answers the console relies on, byte for byte.
TEST_F(ConfigHandlersTest, ExactAnswers) {
  struct Case {
    std::string path, body, roles;
    int status;
    std::string want;
  } cases[] = {
      {kGetSpec, R"({"fdn":"x"})", "rootadmin", 500,
       R"({"error":{"code":"ErrNoSuchEntry","message":"The specified name or id does not exist",)"
       R"("detail":"Error configuration not found for x"}})"
       "\n"},
      {kGetAll, "", "readadmin", 200, "null\n"},
      {kDelSpec, R"({"fdn":"x"})", "rootadmin", 200, ""},
      {kGetScale, "", "readadmin", 200,
       R"({"dataserverinfo":null,"datagatewayinfo":null,"qorserverinfo":""})"
       "\n"},
      {kGraph, "", "", 200,
       R"({"nodes":[{"id":"","label":"","color":"#e04141","shape":"image","size":"16",)"
       R"("image":"../../../resources/Images/qor.png","level":1,"type":"qorserver",)"
       R"("agentinfo":{"id":"","name":"","host":"","dataserver":"","isactive":"","tiers":null},)"
       R"("dataserverinfo":{"server_uri":"","health":"","gateway_uri":"","agents":null},)"
       R"("datagatewayinfo":{"gateway_uri":"","dataservers":null,"agents":null,"health":""}}],)"
       R"("edges":null})"
       "\n"},
      {kSetGlobal, std::string(R"({"Agi":)") + kGlobal + R"(,"Asi":)" + kDefault + "}", "rootadmin",
       200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    restclient::Reply reply = Post(c.path, c.body, c.roles);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.want);
    if (c.status == 200) {
      EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    }
  }
  // The global change wrote both records as given.
  EXPECT_EQ(Record("agtglobalinfo"), kGlobal);
  EXPECT_EQ(Record("agtdefaultinfo"), kDefault);
}

// Bodies that cannot be decoded and names that would reach another node
// are refused before the store is touched.
TEST_F(ConfigHandlersTest, RefusedRequests) {
  struct Case {
    std::string path, body;
    int status;
    std::string code, detail;
  } cases[] = {
      {kGetConf, "", 400, "ErrInvalidInputFormat",
       "Error while decoding the server's request to get agent configuration information, EOF"},
      {kSetGlobal, R"({"Agi":{"version":"3"}})", 400, "ErrInvalidInputFormat",
       "Error while decoding the agent's global configuration informations"},
      {kSetSpec, "[", 400, "ErrInvalidInputFormat",
       "Error while decoding the agent's configuration informations"},
      {kDelSpec, "", 400, "ErrInvalidInputFormat",
       "Error while decoding the server's request to delete agent configuration information"},
      {kSetScale, "", 400, "ErrInvalidInputFormat",
       "Error while decoding the datascale configuration informations"},
      {kSetSpec, R"({"fdn":"a/b"})", 400, "ErrInvalidInput", "Invalid agent name \"a/b\""},
      {kDelSpec, R"({"fdn":".."})", 400, "ErrInvalidInput", "Invalid agent name \"..\""},
      {kGetConf, R"({"fdn":"../loglevel"})", 400, "ErrInvalidInput", "Invalid agent name"},
      {kSetScale, R"({"server_uri":"ds/1"})", 400, "ErrInvalidInput",
       "Invalid data server key \"ds/1\""},
      {kSetScale, R"({"server_uri":"ds","gateway_uri":".."})", 400, "ErrInvalidInput",
       "Invalid gateway name \"..\""},
  };
  StoreGlobalAndDefault();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    restclient::Reply reply = Post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    RestError e = ErrorOf(reply);
    EXPECT_EQ(e.code, c.code) << reply.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(e.detail.rfind(c.detail, 0), 0u) << e.detail;
    }
  }
  EXPECT_EQ(Record("agtglobalinfo"), kGlobal);
  EXPECT_EQ(Record("agtdefaultinfo"), kDefault);
  EXPECT_EQ(store_.AdminGet(store_.Cfg("/duvidedor/datagateways/gw:1")), std::nullopt);
  EXPECT_EQ(Post(kGetScale, "", "readadmin").body,
            R"({"dataserverinfo":null,"datagatewayinfo":null,"qorserverinfo":""})"
            "\n");
}

// An empty name names no node: reads fail as reads, writes as writes, and
// nothing is stored.
TEST_F(ConfigHandlersTest, EmptyNames) {
  StoreGlobalAndDefault();
  struct Case {
    std::string path, body, code, detail;
  } cases[] = {
      {kGetConf, R"({"fdn":""})", "ErrConfigReadFailed", "configuration not found, "},
      {kGetConf, "{}", "ErrConfigReadFailed", "configuration not found, "},
      {kGetSpec, R"({"fdn":""})", "ErrConfigReadFailed", "configuration not found, "},
      {kDelSpec, R"({"fdn":""})", "ErrConfigReadFailed", "configuration not found, "},
      {kSetSpec, R"({"fdn":"","loglvl":"debug"})", "ErrConfigWriteFailed",
       "Error while checking object , "},
      {kSetScale, R"({"health":"ok"})", "ErrConfigWriteFailed", "Error while checking object , "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    restclient::Reply reply = Post(c.path, c.body, c.path == kGetConf ? "" : "rootadmin");
    EXPECT_EQ(reply.status, 500) << reply.body;
    RestError e = ErrorOf(reply);
    EXPECT_EQ(e.code, c.code) << reply.body;
    EXPECT_EQ(e.detail.rfind(c.detail, 0), 0u) << e.detail;
  }
  auto records = store_.Admin().Children(store_.Cfg("/agentconfig"));
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->size(), 2u);
  auto servers = store_.Admin().Children(store_.Cfg("/duvidedor/dataservers"));
  ASSERT_TRUE(servers.ok());
  EXPECT_TRUE(servers->empty());
}

// The shared records' names are records like any other: writing one
// replaces it and pushes the result, deleting one removes it.
TEST_F(ConfigHandlersTest, SharedRecordNames) {
  StoreGlobalAndDefault();
  fakepeer::Server agent(Agent());
  agent.On(std::string(fakepeer::kUpdateAgentConfig), fakepeer::Reply{});
  const std::string id = AddAgent("fs1", agent.Host());
  const std::string rec = R"({"fdn":"agtdefaultinfo","id":")" + id + R"(","loglvl":"trace"})";
  restclient::Reply set = Post(kSetSpec, rec);
  EXPECT_EQ(set.status, 200) << set.body;
  ASSERT_EQ(agent.Requests().size(), 1u);
  qzk::AgtQorInfo sent;
  ASSERT_EQ(jsoncodec::Decode(agent.Requests()[0].body, sent), nullptr);
  EXPECT_EQ(sent.Asi.LogLvl, "trace");
  EXPECT_EQ(sent.Asi.AgtPort, "") << "the new default has no port to fill in";
  // Every agent without a record of its own now gets the new default.
  restclient::Reply conf = Post(kGetConf, R"({"fdn":"fs9"})", "");
  ASSERT_EQ(jsoncodec::Decode(conf.body, sent), nullptr) << conf.body;
  EXPECT_EQ(sent.Asi.LogLvl, "trace");
  EXPECT_EQ(sent.Asi.Id, id);

  // Deleting the global record leaves no effective configuration to push.
  restclient::Reply del = Post(kDelSpec, R"({"fdn":"agtglobalinfo"})");
  EXPECT_EQ(ErrorOf(del).detail, "Error global object not found") << del.body;
  EXPECT_EQ(Record("agtglobalinfo"), std::nullopt);
  EXPECT_EQ(ErrorOf(Post(kGetGlobal, "", "readadmin")).code, "ErrConfigReadFailed");
}

// What an agent fetches and what the console reads as the global
// configuration, for the store states that decide it.
TEST_F(ConfigHandlersTest, EffectiveConfiguration) {
  // Neither default nor global record yet.
  EXPECT_EQ(ErrorOf(Post(kGetConf, R"({"fdn":"fs1"})", "")).code, "ErrConfigReadFailed");
  EXPECT_EQ(ErrorOf(Post(kGetGlobal, "", "readadmin")).code, "ErrConfigReadFailed");
  PutRecord("agtdefaultinfo", kDefault);
  EXPECT_EQ(ErrorOf(Post(kGetConf, R"({"fdn":"fs1"})", "")).code, "ErrConfigReadFailed");
  PutRecord("agtglobalinfo", kGlobal);

  const std::string as_default =
      std::string(R"({"Agi":)") + kGlobal + R"(,"Asi":)" + kDefault + "}\n";
  PutRecord("absent", R"({"fdn":"absent","id":"7","loglvl":"debug","throttleduration":5})");
  PutRecord("empty", R"({"fdn":"empty","dataservers":[],"gatewayservers":null,)"
                     R"("throttleenabled":"false","throttleduration":5})");
  struct Case {
    std::string fdn, want;
  } cases[] = {
      {"norecord", as_default},
      // Absent lists come from the default; the throttle settings only as a whole.
      {"absent",
       std::string(R"({"Agi":)") + kGlobal +
           R"(,"Asi":{"version":0,"fdn":"absent","id":"7","gatewayservers":["gw"],)"
           R"("dataservers":["ds1"],"agentisenabled":"yes","agtport":"8000","rcagtport":"8001",)"
           R"("scanport":"8002","loglvl":"debug","throttleenabled":"true","throttleduration":60,)"
           R"("Throttlefilelimit":100,"IsOfflineModeActive":"false"}})"
           "\n"},
      // An empty list stays empty; a given switch keeps the agent's throttle values.
      {"empty",
       std::string(R"({"Agi":)") + kGlobal +
           R"(,"Asi":{"version":0,"fdn":"empty","id":"","gatewayservers":["gw"],)"
           R"("dataservers":[],"agentisenabled":"yes","agtport":"8000","rcagtport":"8001",)"
           R"("scanport":"8002","loglvl":"info","throttleenabled":"false","throttleduration":5,)"
           R"("Throttlefilelimit":0,"IsOfflineModeActive":"false"}})"
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fdn);
    restclient::Reply reply = Post(kGetConf, R"({"fdn":")" + c.fdn + R"("} {"fdn":"other"})", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.want);
  }
  EXPECT_EQ(Post(kGetGlobal, "", "readadmin").body, as_default);
  // The console's own lists carry records as stored, and only agents'.
  EXPECT_EQ(Post(kGetSpec, R"({"fdn":"absent"})").body,
            R"({"version":0,"fdn":"absent","id":"7","gatewayservers":null,"dataservers":null,)"
            R"("agentisenabled":"","agtport":"","rcagtport":"","scanport":"","loglvl":"debug",)"
            R"("throttleenabled":"","throttleduration":5,"Throttlefilelimit":0,)"
            R"("IsOfflineModeActive":""})"
            "\n");
  restclient::Reply all = Post(kGetAll, "", "readadmin");
  std::vector<qzk::AgtSpecInfo> list;
  ASSERT_EQ(jsoncodec::Decode(all.body, list), nullptr) << all.body;
  std::vector<std::string> names;
  for (const auto& r : list) names.push_back(r.Fdn);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"absent", "empty"}));
}

// Setting and deleting one agent's record sends that agent its new
// configuration and answers with how the send went; the record stays
// written (or deleted) whatever the send gave.
TEST_F(ConfigHandlersTest, SpecificPush) {
  StoreGlobalAndDefault();
  fakepeer::Server agent(Agent());
  agent.On(std::string(fakepeer::kUpdateAgentConfig), fakepeer::Reply{});
  const std::string id = AddAgent("fs1", agent.Host());
  const std::string rec = R"({"fdn":"fs1","id":")" + id + R"(","loglvl":"debug"})";

  restclient::Reply ok = Post(kSetSpec, rec);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  ASSERT_EQ(agent.Requests().size(), 1u);
  EXPECT_EQ(agent.Requests()[0].target, "/api/v1/updateagentconfig");
  qzk::AgtQorInfo sent;
  ASSERT_EQ(jsoncodec::Decode(agent.Requests()[0].body, sent), nullptr);
  EXPECT_EQ(sent.Asi.Fdn, "fs1");
  EXPECT_EQ(sent.Asi.LogLvl, "debug");
  EXPECT_EQ(sent.Asi.AgtPort, "8000");  // from the default
  EXPECT_EQ(sent.Agi.Fdn, "g");

  // The agent refuses: its status and body.
  fakepeer::Reply no;
  no.status = 400;
  no.body = "no thanks";
  agent.Push(std::string(fakepeer::kUpdateAgentConfig), no);
  restclient::Reply refused = Post(kSetSpec, rec);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "no thanks\n");  // the error writer ends every body with a line break

  // The agent is silent.
  fakepeer::Reply hang;
  hang.hang = true;
  agent.Push(std::string(fakepeer::kUpdateAgentConfig), hang);
  EXPECT_EQ(ErrorOf(Post(kSetSpec, rec)).code, "ErrContactingAgentFailed");

  // No agent has the id: the record is stored all the same.
  restclient::Reply unknown = Post(kSetSpec, R"({"fdn":"fs9","id":"nobody"})");
  EXPECT_EQ(ErrorOf(unknown).code, "ErrUnknownAgent") << unknown.body;
  EXPECT_NE(Record("fs9"), std::nullopt);

  // The deletion sends the default record in its place.
  agent.ClearRecords();
  EXPECT_EQ(Post(kDelSpec, R"({"fdn":"fs1"})").status, 200);
  EXPECT_EQ(Record("fs1"), std::nullopt);
  ASSERT_EQ(agent.Requests().size(), 1u);
  EXPECT_EQ(agent.Requests()[0].body,
            std::string(R"({"Agi":)") + kGlobal + R"(,"Asi":)" + kDefault + "}");
}

// The global change answers before any agent hears of it; each agent in
// turn is then sent the record named after its host, a silent one holding
// up the next only until the client's time-out.
TEST_F(ConfigHandlersTest, PushToAll) {
  StoreGlobalAndDefault();
  fakepeer::Server first(Agent());
  fakepeer::Server silent(Agent());
  std::optional<fakepeer::Server> third;
  try {
    third.emplace(Agent("::1"));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  fakepeer::Reply hang;
  hang.hang = true;
  silent.On(std::string(fakepeer::kUpdateAgentConfig), hang);
  // Long enough that the held first agent is not given up before the answer
  // comes on a loaded machine.
  qor2agent::SetForTest(qor2agent::MakeClient(nullptr, 3s));
  // Held until the answer of the global change has come.
  std::promise<void> answered;
  std::shared_future<void> gate = answered.get_future().share();
  first.On(std::string(fakepeer::kUpdateAgentConfig), [gate](const fakepeer::Received&) {
    gate.wait();
    return fakepeer::Reply{};
  });
  AddAgent("a", "localhost:" + std::to_string(first.Port()));
  AddAgent("b", silent.Host());
  AddAgent("c", third->Host());
  PutRecord("localhost", R"({"fdn":"localhost","loglvl":"l1"})");
  PutRecord("127.0.0.1", R"({"fdn":"127.0.0.1","loglvl":"l2"})");
  PutRecord("::1", R"({"fdn":"::1","loglvl":"l3"})");

  const std::string body = std::string(R"({"Agi":)") + kGlobal + R"(,"Asi":)" + kDefault + "}";
  // The order is read from the push's own lines: a fake notes a request only
  // once it has read it, which on a loaded machine can come after the client
  // gave up on the silent one.
  wyrtest::LogCapture log;
  restclient::Reply reply = Post(kSetGlobal, body);
  // The first agent is held: had the answer waited for the push, the others
  // would have been contacted by now.
  EXPECT_EQ(silent.Requests().size() + third->Requests().size(), 0u);
  answered.set_value();
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(third->WaitFor(1, 10s));
  const std::string lines = log.Text();
  const size_t silent_asked = lines.find("Updating configuration to: 127.0.0.1:");
  const size_t silent_failed =
      lines.find("Updating configuration to: 127.0.0.1:", silent_asked + 1);
  const size_t third_asked = lines.find("Updating configuration to: [::1]:");
  ASSERT_NE(silent_asked, std::string::npos) << lines;
  EXPECT_LT(silent_asked, silent_failed) << lines;
  EXPECT_LT(silent_failed, third_asked) << lines;
  ASSERT_EQ(first.Requests().size(), 1u);
  ASSERT_EQ(silent.Requests().size(), 1u);
  struct Got {
    fakepeer::Server* agent;
    std::string loglvl;
  } got[] = {{&first, "l1"}, {&silent, "l2"}, {&*third, "l3"}};
  for (const Got& g : got) {
    qzk::AgtQorInfo sent;
    ASSERT_EQ(jsoncodec::Decode(g.agent->Requests()[0].body, sent), nullptr);
    EXPECT_EQ(sent.Asi.LogLvl, g.loglvl);
  }
  silent.Stop();
}

// Once the server stops, a running push contacts no further agent, and the
// stop returns only after it has ended.
TEST_F(ConfigHandlersTest, StopEndsThePush) {
  StoreGlobalAndDefault();
  // The held agent is released by the stop, never by the time-out.
  qor2agent::SetForTest(qor2agent::MakeClient(nullptr, 30s));
  std::vector<std::unique_ptr<fakepeer::Server>> agents;
  std::promise<void> reached;
  std::shared_future<void> release;
  std::promise<void> release_p;
  release = release_p.get_future().share();
  for (int i = 0; i < 3; ++i) {
    agents.push_back(std::make_unique<fakepeer::Server>(fakepeer::Options{}));
    AddAgent("s" + std::to_string(i), agents.back()->Host());
  }
  agents[0]->On(std::string(fakepeer::kUpdateAgentConfig),
                [&reached, release](const fakepeer::Received&) {
                  reached.set_value();
                  release.wait();
                  return fakepeer::Reply{};
                });
  const std::string body = std::string(R"({"Agi":)") + kGlobal + R"(,"Asi":)" + kDefault + "}";
  EXPECT_EQ(Post(kSetGlobal, body).status, 200);
  reached.get_future().wait();
  std::thread unblock([&] {
    while (!internal::PushTasksStopping()) std::this_thread::yield();
    release_p.set_value();
  });
  (void)server_->Stop();
  unblock.join();
  for (int i = 1; i < 3; ++i) EXPECT_EQ(agents[i]->Requests().size(), 0u) << i;
}

}  // namespace
}  // namespace prest

namespace prest {
namespace {

std::string Scale(const std::string& server, const std::string& gateway,
                  const std::string& health) {
  return R"({"server_uri":")" + server + R"(","gateway_uri":")" + gateway + R"(","health":")" +
         health + R"(","agents":["a"]})";
}

// A gateway's list only grows, its data servers get no record of their own;
// a data server's record is replaced whole.
TEST_F(ConfigHandlersTest, DatascaleConfiguration) {
  for (int i = 0; i < 2; ++i) {
    restclient::Reply r = Post(kSetScale, Scale("ds1:1", "gw:1", "ok"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(Post(kSetScale, Scale("ds2:1", "", "ok")).status, 200);
  EXPECT_EQ(Post(kSetScale, Scale("ds2:1", "", "bad") + R"( {"server_uri":"ignored"})").status,
            200);
  EXPECT_EQ(Post(kGetScale, "", "readadmin").body,
            R"({"dataserverinfo":[{"server_uri":"ds2:1","health":"bad","gateway_uri":"",)"
            R"("agents":["a"]}],"datagatewayinfo":[{"gateway_uri":"gw:1",)"
            R"("dataservers":["ds1:1","ds1:1"],"agents":null,"health":""}],"qorserverinfo":""})"
            "\n");

  // A blank server makes a new gateway with an empty list and adds nothing
  // to an existing one.
  const std::string gateways = store_.Cfg("/duvidedor/datagateways/");
  for (const std::string& body : {Scale(" ", "gw:2", ""), std::string(R"({"gateway_uri":"gw:2"})"),
                                  Scale("", "gw:1", "ok")}) {
    SCOPED_TRACE(body);
    restclient::Reply r = Post(kSetScale, body);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(store_.AdminGet(gateways + "gw:2"), "[]");
  EXPECT_EQ(store_.AdminGet(gateways + "gw:1"), R"(["ds1:1","ds1:1"])");
}

// The graph's nodes as the console draws them: one line per node with the
// facts that vary, the per-kind constants checked once.
std::vector<std::string> Lines(const internal::GrapViewResponse& g) {
  struct Kind {
    std::string color, image, size;
    int64_t level;
  };
  const std::map<std::string, Kind> kinds = {
      {"agent", {"#41e0c9", "../../../resources/Images/JUV-Server-Agent-.png", "10", 4}},
      {"dataserver", {"#41e0c9", "../../../resources/Images/Data-Server.png", "12", 3}},
      {"datagateway", {"#41e0c9", "../../../resources/Images/Data-Server.png", "14", 2}},
      {"qorserver", {"#e04141", "../../../resources/Images/qor.png", "16", 1}},
  };
  std::vector<std::string> out;
  for (const internal::GraphNode& n : g.Nodes.value_or(std::vector<internal::GraphNode>{})) {
    auto k = kinds.find(n.Type);
    EXPECT_NE(k, kinds.end()) << n.Type;
    if (k != kinds.end()) {
      EXPECT_EQ(n.Color, k->second.color);
      EXPECT_EQ(n.Image, k->second.image);
      EXPECT_EQ(n.Size, k->second.size);
      EXPECT_EQ(n.Level, k->second.level);
    }
    EXPECT_EQ(n.Shape, "image");
    std::string line = n.Type + " " + n.Id + " " + n.Label;
    if (n.Type == "agent") {
      line += " {" + n.Agent.ID + " " + n.Agent.Name + " " + n.Agent.Host + " " +
              n.Agent.DataServer + " " + n.Agent.IsActive + "}";
    }
    if (!n.DataServer.ServerUri.empty()) line += " record " + n.DataServer.Health;
    if (n.Type == "datagateway") {
      line += " [";
      for (const auto& d : n.DataGateway.DataserverUri.value_or(std::vector<std::string>{})) {
        line += d + ";";
      }
      line += "]";
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> Edges(const internal::GrapViewResponse& g) {
  std::vector<std::string> out;
  for (const auto& e : g.Edges.value_or(std::vector<internal::GraphEdge>{})) {
    out.push_back(e.From + ">" + e.To);
  }
  return out;
}

TEST_F(ConfigHandlersTest, Graph) {
  const std::string a = AddAgent("a", "fs1");
  AddAgent("b", "fsc", /*cluster=*/true);
  AddAgent("c", "fs2:9000");
  const std::string d = AddAgent("d", "fs3");
  const std::string e = AddAgent("e", "fs4");
  PutRecord("fs1", R"({"fdn":"fs1","dataservers":["ds1:1","x"],"agentisenabled":"yes"})");
  PutRecord("fs2", R"({"fdn":"fs2","dataservers":["never"]})");  // the agent's label has the port
  PutRecord("fs3", R"({"fdn":"fs3","dataservers":[],"agentisenabled":"no"})");
  // Two records of one Fdn: the later one read wins.
  PutRecord("fs4-a", R"({"fdn":"fs4","dataservers":["first"]})");
  PutRecord("fs4-b", R"({"fdn":"fs4","dataservers":["second"]})");
  store_.AdminPut(store_.Cfg("/duvidedor/dataservers/ds1:1"),
                  R"({"server_uri":"ds1:1","health":"ok","gateway_uri":"","agents":null})");
  store_.AdminPut(store_.Cfg("/duvidedor/datagateways/gw:1"), R"(["ds1:1","ds2:1"])");
  store_.AdminPut(store_.Cfg("/duvidedor/datagateways/gw:2"), "[]");
  store_.AdminPut(store_.Cfg("/duvidedor/qorserver"), R"("qor:8080")");

  restclient::Reply reply = Post(kGraph, "", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  internal::GrapViewResponse g;
  ASSERT_EQ(jsoncodec::Decode(reply.body, g), nullptr) << reply.body;

  // The store's listing order decides which of the two fs4 records and
  // which gateway come first.
  auto records = qzk::GetAllAgtInfo();
  ASSERT_TRUE(records.ok());
  std::string fs4;
  for (const auto& r : *records) {
    if (r.Fdn == "fs4") fs4 = r.DataServers->front();
  }
  auto gateways = qzk::GetAllGatewayInfo();
  ASSERT_TRUE(gateways.ok());
  ASSERT_EQ(gateways->size(), 2u);

  std::vector<std::string> want_nodes = {
      "agent 1 fs1 {" + a + " fs1 fs1 ds1:1 yes}", "agent 2 fs2:9000 {    }",
      "agent 3 fs3 {" + d + " fs3 fs3  no}",       "agent 4 fs4 {" + e + " fs4 fs4 " + fs4 + " }",
      "dataserver ds1:1 ds1:1 record ok",
  };
  std::vector<std::string> want_edges = {"1>ds1:1", "2>", "3>", "4>" + fs4, "ds1:1>qor:8080"};
  for (const auto& gw : *gateways) {
    if (gw.GatewayUri == "gw:1") {
      want_nodes.insert(want_nodes.end(), {"dataserver ds1:1 ds1:1", "dataserver ds2:1 ds2:1",
                                           "datagateway gw:1 gw:1 [ds1:1;ds2:1;]"});
    } else {
      want_nodes.push_back("datagateway gw:2 gw:2 []");
    }
  }
  want_nodes.push_back("qorserver qor:8080 qor:8080");
  // Edges follow the node list: entries' nodes to the server, then the
  // gateway's entries to it and it to the server.
  for (const auto& gw : *gateways) {
    if (gw.GatewayUri == "gw:1") {
      want_edges.insert(want_edges.end(), {"ds1:1>qor:8080", "ds2:1>qor:8080", "ds1:1>gw:1",
                                           "ds2:1>gw:1", "gw:1>qor:8080"});
    } else {
      want_edges.push_back("gw:2>qor:8080");
    }
  }
  EXPECT_EQ(Lines(g), want_nodes);
  EXPECT_EQ(Edges(g), want_edges);
}

}  // namespace
}  // namespace prest
