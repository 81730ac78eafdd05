// The agent configuration, push and datascale routes through the server,
// against ZooKeeper over TLS (a store root of the test's own), the test's
// database and fake agents.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/policy/api/prest/handlertest.h"
#include "microservices/policy/api/prest/internal/push.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/agentconfig.h"
#include "shared/qzk/duvidedor.h"
#include "shared/qzk/testfixture.h"
#include "testing/fakepeer/fakepeer.h"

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
struct Store : qzk::testing::StoreTest {
  void TestBody() override {}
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
      {kSetSpec, R"({"fdn":"agtdefaultinfo"})", "rootadmin", 400,
       R"({"error":{"code":"ErrInvalidInput","message":"Input data is invalid",)"
       R"("detail":"Invalid agent name \"agtdefaultinfo\": a reserved record name"}})"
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

// Bodies that cannot be decoded and names that are no node name are
// refused before the store is touched.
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
      {kGetSpec, R"({"fdn":""})", 400, "ErrInvalidInput", ""},
      {kSetSpec, R"({"fdn":"a/b"})", 400, "ErrInvalidInput", ""},
      {kDelSpec, R"({"fdn":"agtglobalinfo"})", 400, "ErrInvalidInput", ""},
      {kSetScale, R"({"server_uri":" ","gateway_uri":"gw:1"})", 400, "ErrInvalidInput", ""},
      {kSetScale, R"({"gateway_uri":"gw:1"})", 400, "ErrInvalidInput", ""},
  };
  StoreGlobalAndDefault();  // a reserved name refused even where a record has it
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
  std::atomic<size_t> silent_before_third{0};
  third->On(std::string(fakepeer::kUpdateAgentConfig), [&](const fakepeer::Received&) {
    silent_before_third = silent.Requests().size();
    return fakepeer::Reply{};
  });
  restclient::Reply reply = Post(kSetGlobal, body);
  // The first agent is held: had the answer waited for the push, the others
  // would have been contacted by now.
  EXPECT_EQ(silent.Requests().size() + third->Requests().size(), 0u);
  answered.set_value();
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(third->WaitFor(1, 10s));
  EXPECT_EQ(silent_before_third, 1u);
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
