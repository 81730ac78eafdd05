// The volume list through the server: the media volume the store assigns
// reaches the fake agent, and the agent's list comes back in REST keys.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/qzk/testing.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// Sends volume list requests through the server and checks both the REST answer and the exact body
// that reaches the fake agent. Media writes the two lists into the store and AddAgent registers
// names that lead to the one fake agent, so a test controls both inputs of the lookup. The fixture
// has a second fixture, Store, as a member, and its set-up and tear-down must be called by hand in
// the right order.
constexpr char kVolumes[] = "/api/v1/policy/agents/get_volume_list";

// A GoogleTest fixture cannot be created as a plain member while TestBody is pure virtual, so an
// empty one is given. The using lines make the members that the outer fixture calls public.
struct Store : qzk::test::StoreTest {
  void TestBody() override {}
  using StoreTest::AdminPut;
  using StoreTest::Cfg;
  using StoreTest::SetUp;
  using StoreTest::TearDown;
};

class VolumeHandlersTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_.SetUp();
    // A skip raised by the store's SetUp marks the running test, so it is seen here although it
    // came from another fixture object.
    if (IsSkipped()) return;
    // Set only once the store is up; TearDown uses it to leave alone a store that never started.
    ready_ = true;
    // The certificates must be in the directory before InitClient is given its path.
    fakepeer::WriteCertsDir(certs_.path());
    ASSERT_EQ(qor2agent::InitClient(certs_.path().string()), nullptr);
    agent_.emplace();
  }
  // Takes things down in reverse: the agent and its client, then the base fixture, and the store
  // last.
  void TearDown() override {
    agent_.reset();
    qor2agent::SetForTest(nullptr);
    HandlerTest::TearDown();
    if (ready_) store_.TearDown();
  }

  // Two parallel comma lists: the server at one position belongs to the path at the same position.
  void Media(const std::string& paths, const std::string& servers) {
    store_.AdminPut(store_.Cfg("/mediavolume/mediavolpath"), paths);
    store_.AdminPut(store_.Cfg("/mediavolume/servername"), servers);
  }
  // Every name is registered with the same fake's host, so requests for different agents all
  // arrive at agent_.
  void AddAgent(const std::string& name) {
    auto a =
        wyrsql::AddToAgentsListJournal(DB(), "id-" + name, name, false, agent_->Host(), "f", {""});
    ASSERT_THAT(a, wyrtest::IsOk());
  }
  restclient::Reply Ask(const std::string& body) {
    auto reply = Client().Post(kVolumes, body, Auth("readadmin"));
    EXPECT_TRUE(reply.ok()) << reply.error();
    // After a failed call an empty Reply is returned, and the caller's checks then fail on it.
    return reply.ok() ? *reply : restclient::Reply{};
  }

  Store store_;
  bool ready_ = false;
  testenv::TempDir certs_;
  std::optional<fakepeer::FakeAgent> agent_;
};

TEST_F(VolumeHandlersTest, TheAgentGetsTheStoresMediaVolume) {
  // The space before srv2 is deliberate: the path is found only if names are trimmed.
  Media("/m1,/m2,/m3", "srv1, srv2,srv3");
  for (const char* name : {"srv2", "SRV2"}) AddAgent(name);
  // The second volume lacks TierExists and ShadowVolume, which come back as false and "". B:
  // before A: shows that the agent's order is kept.
  agent_->server().On(std::string(fakepeer::kVolumes),
                      fakepeer::Reply::Json(R"({"volumes":[{"VolName":"B:","TierExists":true,)"
                                            R"("ShadowVolume":"SB:"},{"VolName":"A:"}]})"));
  struct Case {
    std::string name;
    bool ybr;
    std::string sent;
  };
  // srv2 is the second server and gets /m2, with tocheckmedia false. SRV2 differs only in case,
  // matches no server and is sent without a path and with tocheckmedia true.
  const Case cases[] = {
      {"srv2", true,
       R"({"agentName":"srv2","ybrpair":true,"tocheckmedia":false,"mediavolpath":"/m2"})"},
      {"SRV2", false,
       R"({"agentName":"SRV2","ybrpair":false,"tocheckmedia":true,"mediavolpath":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fake, so the count of one request below holds only if earlier records
    // are cleared.
    agent_->server().ClearRecords();
    restclient::Reply got =
        Ask(R"({"agentName":")" + c.name + R"(","ybrpair":)" + (c.ybr ? "true" : "false") + "}");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got.body, R"([{"name":"B:","tierExists":true,"shadowvolume":"SB:"},)"
                        R"({"name":"A:","tierExists":false,"shadowvolume":""}])"
                        "\n");
    const auto sent = agent_->server().Requests();
    // ASSERT, because the lines below index sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, fakepeer::kVolumes);
    EXPECT_EQ(sent[0].body, c.sent);
  }
}

// An agent without volumes is still a success, but the body is null rather than [].
TEST_F(VolumeHandlersTest, NoVolumesIsNull) {
  Media("", "");
  AddAgent("a1");
  agent_->server().On(std::string(fakepeer::kVolumes), fakepeer::Reply::Json(R"({"volumes":[]})"));
  // ybrpair is left out, and the agent is sent false.
  restclient::Reply got = Ask(R"({"agentName":"a1"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.body, "null\n");
  ASSERT_EQ(agent_->server().Requests().size(), 1u);
  EXPECT_EQ(agent_->server().Requests()[0].body,
            R"({"agentName":"a1","ybrpair":false,"tocheckmedia":true,"mediavolpath":""})");
}

TEST_F(VolumeHandlersTest, RefusalsAskNoAgent) {
  // a1 has a media volume but is never registered as an agent; the store alone makes no agent
  // known.
  Media("/m1", "a1");
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // An empty and an absent agentName give the same 400. An unregistered name passes that check and
  // fails later, in the agent lookup, with a 500.
  const Case cases[] = {
      {R"({"agentName":""})", 400,
       R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input request",)"
       R"("detail":"Agent can't be empty name"}})"
       "\n"},
      {R"({"ybrpair":true})", 400,
       R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input request",)"
       R"("detail":"Agent can't be empty name"}})"
       "\n"},
      {R"({"agentName":"nobody"})", 500,
       R"({"error":{"code":"ErrUnknownAgent","message":"Agent is not registered to QOR",)"
       R"("detail":"Queried agent not found in WYR, No rows found with agent name: nobody"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    restclient::Reply got = Ask(c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.want);
  }
  restclient::Reply bad = Ask(R"({"agentName":1})");
  EXPECT_EQ(bad.status, 400);
  // The detail repeats the request body inside a JSON string, so its quotes appear escaped in the
  // text searched for.
  EXPECT_NE(bad.body.find(R"(Error decoding volume list request, data: {\"agentName\":1})"),
            std::string::npos)
      << bad.body;
  // Records are not cleared in this test, so this one check covers all four requests.
  EXPECT_TRUE(agent_->server().Requests().empty());
}

}  // namespace
}  // namespace prest
