// The agent routes through the server: registration, the agent list and the
// lookup by name.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/policy/api/prest/testing.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

using restclient::Headers;
using restclient::Reply;

// Exercises the agent routes through a running server and compares whole answers, including key
// order, content type and final newline. AgentHandlersTest holds the posting helpers and covers
// registration, listing and lookup against the database alone. AgentMoveTest adds two fake agents
// and the client that talks to them, to follow what a change of host does to runs that are already
// stored. Ids are made by the server, so the tests cut them out of the registration's answer and
// build the expected texts around them.
constexpr char kRegister[] = "/api/v1/policy/agents/register";
constexpr char kList[] = "/api/v1/policy/agents/get_list";
constexpr char kByName[] = "/api/v1/policy/agents/get_by_name";
constexpr char kCollector[] = "/api/v1/policy/collector/get_agents_by_name";
constexpr char kJSON[] = "application/json; charset=UTF-8";
constexpr char kText[] = "text/plain; charset=utf-8";

class AgentHandlersTest : public test::HandlerTest {
 protected:
  // The caller gives the headers, so one test can post with and without credentials. A transport
  // failure is recorded and gives a default Reply.
  Reply Post(std::string_view path, std::string_view body, const Headers& h) {
    auto reply = Client().Post(path, body, h);
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? *reply : Reply{};
  }
  // Registration is posted as "server" and the list as "readadmin", the identities these tests use
  // for the two routes.
  Reply Register(std::string_view body) { return Post(kRegister, body, Auth("server")); }
  Reply List() { return Post(kList, "", Auth("readadmin")); }
  // The texts are inserted unescaped, so quotes inside a detail must already carry their
  // backslashes.
  static std::string ErrorBody(std::string_view code, std::string_view message,
                               std::string_view detail) {
    return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" +
           std::string(message) + R"(","detail":")" + std::string(detail) + "\"}}\n";
  }
};

TEST_F(AgentHandlersTest, RegistrationAnswersTheIdAndReRegistrationKeepsIt) {
  Reply first = Register(
      R"({"name":"a1","iscluster":true,"host":"h1:8000","fdn":"f1","capabilities":["dryRun"]})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), kJSON);
  // The id is 36 characters long and the answer ends in a newline, hence 36 + 1 on top of the
  // fixed text. The check comes before the cut below, which relies on that length.
  ASSERT_EQ(first.body.size(), std::string(R"({"id":"","name":"a1"})").size() + 36 + 1);
  // The opening {"id":" is 7 characters long, so the id begins at offset 7.
  const std::string id = first.body.substr(7, 36);
  EXPECT_EQ(first.body, R"({"id":")" + id + R"(","name":"a1"})" + "\n");

  // A new host and capabilities; the id, cluster flag and fdn stay.
  Reply again = Register(R"({"name":"a1","host":"h2:9000","fdn":"f2","capabilities":["x","y"]})");
  ASSERT_EQ(again.status, 200) << again.body;
  // Equal bodies mean that the id was kept. The second request leaves iscluster out, which decodes
  // as false, yet the list still shows true.
  EXPECT_EQ(again.body, first.body);
  Reply list = List();
  EXPECT_EQ(list.body, R"([{"id":")" + id +
                           R"(","name":"a1","iscluster":true,"host":"h2:9000","fdn":"f1",)"
                           R"("capabilities":["x","y"]}])"
                           "\n");
}

TEST_F(AgentHandlersTest, RefusedRegistrationsStoreNothing) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // the whole answer, or its start when `prefix`
    bool prefix = false;
  };
  const std::string bad = "An error occurred while reading the input request";
  // The agent client's refusal is the cause underneath.
  auto HostRefused = [&](const std::string& host) {
    // The host appears twice: plain in the engine's message and in escaped quotes in the cause.
    return ErrorBody("ErrInputError", bad,
                     "Invalid agent host: " + host + ", invalid agent host \\\"" + host + "\\\"");
  };
  // A missing name and an empty one give the same answer, as does a missing host with an empty
  // one. The hosts bring user info, a path, a query, a blank and a port above 65535. The last two
  // bodies fail in decoding: a string where a boolean is expected, and text after the closing
  // brace.
  const Case cases[] = {
      {R"({"host":"h:8000"})", 400, ErrorBody("ErrInputError", bad, "Agent name can't be empty")},
      {R"({"name":"","host":"h:8000"})", 400,
       ErrorBody("ErrInputError", bad, "Agent name can't be empty")},
      {R"({"name":"a","host":"u@h:8000"})", 400, HostRefused("u@h:8000")},
      {R"({"name":"a","host":"h/path"})", 400, HostRefused("h/path")},
      {R"({"name":"a","host":"h?q=1"})", 400, HostRefused("h?q=1")},
      {R"({"name":"a","host":" "})", 400, HostRefused(" ")},
      {R"({"name":"a","host":"h:99999"})", 400, HostRefused("h:99999")},
      {R"({"name":"a"})", 400, HostRefused("")},
      {R"({"name":"a","host":"h:8000","iscluster":"true"})", 400,
       R"({"error":{"code":"ErrInvalidInputFormat",)", true},
      {R"({"name":"a","host":"h:8000"} x)", 400, R"({"error":{"code":"ErrInvalidInputFormat",)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply got = Register(c.body);
    EXPECT_EQ(got.status, c.status);
    // Decoding failures quote the body back and add a reason, so the start of the answer and the
    // message are compared instead of the full text.
    if (c.prefix) {
      EXPECT_EQ(got.body.rfind(c.want, 0), 0u) << got.body;
      EXPECT_NE(got.body.find("Error decoding agent details, data: "), std::string::npos)
          << got.body;
    } else {
      EXPECT_EQ(got.body, c.want);
    }
  }
  Reply list = List();
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Content-Type"), kText);
  // An empty list is written as null, so this shows that no case in the table left an agent
  // behind.
  EXPECT_EQ(list.body, "null\n");
}

TEST_F(AgentHandlersTest, LookupOnBothRoutesLeavesCapabilitiesOut) {
  Reply reg =
      Register(R"({"name":"a1","host":"h1:8000","fdn":"f1","capabilities":["dryRun","stub"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string id = reg.body.substr(7, 36);
  // Stored without capabilities: read back as one empty text.
  auto bare = wyrsql::AddToAgentsListJournal(DB(), "id-a2", "a2", false, "h2", "f2", {});
  ASSERT_THAT(bare, wyrtest::IsOk());

  // Capabilities is null although this agent registered two, and the keys are capitalised, unlike
  // those of the list.
  const std::string want = R"({"ID":")" + id +
                           R"(","Name":"a1","IsCluster":false,"Host":"h1:8000","Fdn":"f1",)"
                           R"("Capabilities":null})"
                           "\n";
  Reply byName = Post(kByName, R"({"name":"a1"})", Auth("server"));
  EXPECT_EQ(byName.status, 200);
  EXPECT_EQ(byName.Header("Content-Type"), kJSON);
  EXPECT_EQ(byName.body, want);
  // The collector route is tried with no credentials and as "server". Both must give the same
  // headers and body as the lookup route.
  for (const Headers& h : {Headers{}, Auth("server")}) {
    Reply collector = Post(kCollector, R"({"name":"a1"})", h);
    EXPECT_EQ(collector.status, 200);
    EXPECT_EQ(collector.headers, byName.headers);
    EXPECT_EQ(collector.body, want);
  }

  Reply list = List();
  EXPECT_EQ(list.status, 200);
  // The same agent shows its capabilities here. The agent stored with none is listed with [""],
  // one empty text, and not with [].
  EXPECT_EQ(list.body, R"([{"id":")" + id +
                           R"(","name":"a1","iscluster":false,"host":"h1:8000","fdn":"f1",)"
                           R"("capabilities":["dryRun","stub"]},)"
                           R"({"id":"id-a2","name":"a2","iscluster":false,"host":"h2","fdn":"f2",)"
                           R"("capabilities":[""]}])"
                           "\n");
}

TEST_F(AgentHandlersTest, LookupFailures) {
  const std::string unknown = "Agent is not registered to QOR";
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // Both cases decode well and fail in the lookup, so they answer 500 with the engine's code. The
  // empty name takes the same path as an unknown one.
  const Case cases[] = {
      {R"({"name":"x"})", 500,
       ErrorBody("ErrUnknownAgent", unknown,
                 "Queried agent not found in WYR, No rows found with agent name: x")},
      {R"({"name":""})", 500,
       ErrorBody("ErrUnknownAgent", unknown,
                 "Queried agent not found in WYR, No rows found with agent name: ")},
  };
  for (const std::string_view path : {kByName, kCollector}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.body);
      Reply got = Post(path, c.body, Auth("server"));
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.want);
    }
    // A numeric name does not get as far as the lookup: decoding fails, so the status is 400 and
    // the detail quotes the body.
    Reply bad = Post(path, R"({"name":7})", Auth("server"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find(R"(Error decoding agent name, data: {\"name\":7})"), std::string::npos)
        << bad.body;
  }
}

// Adds two fake agents, standing for the host before and after a move, and a client set up with
// test certificates to reach them.
class AgentMoveTest : public AgentHandlersTest {
 protected:
  void SetUp() override {
    AgentHandlersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The certificates have to be in the directory before InitClient is given its path.
    fakepeer::WriteCertsDir(certs_.path());
    ASSERT_EQ(qor2agent::InitClient(certs_.path().string()), nullptr);
    old_.emplace();
    new_.emplace();
  }
  void TearDown() override {
    old_.reset();
    new_.reset();
    // The client is shared by the whole process, so it is taken out again and does not carry over
    // into the next test.
    qor2agent::SetForTest(nullptr);
    AgentHandlersTest::TearDown();
  }
  // A tier of the agent with one run in `status`.
  qalmsg::RunIDT AddPausedRun(const std::string& agentID, const std::string& status) {
    // The status is part of the account and policy names, so calls within one test must use
    // different statuses to keep the names apart.
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-" + status, "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    EXPECT_TRUE(account.ok());
    auto pol =
        wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "pol-" + status, "d", 1, "{}", 0, 1});
    EXPECT_TRUE(pol.ok());
    if (!account.ok() || !pol.ok()) return 0;
    qalmsg::DbTier t;
    t.AgentID = agentID;
    // Counts up with each call, giving vol-1, vol-2 and so on, so each tier has a primary volume
    // of its own.
    t.PrimaryVolume = "vol-" + std::to_string(++tiers_);
    t.SecondaryVolume = "sec";
    t.CloudAccountID = *account;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.PolicyID = pol->PolicyID;
    t.Schedule = "{}";
    auto tx = DB().Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto tier = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    EXPECT_THAT(tier, wyrtest::IsOk());
    EXPECT_EQ(tx->Commit(), nullptr);
    if (!tier.ok()) return 0;
    qalmsg::DbRunHistory run;
    // Runs start at instance 1. A resumed run is recognised later by its instance having gone up
    // to 2.
    run.Instance = 1;
    run.ClTierID = tier->ID;
    run.StartTime = wyrtime::SystemClock().Now();
    run.Status = status;
    run.TriggerSource = "scheduler";
    run.PolicyID = pol->PolicyID;
    auto got = wyrsql::AddToRunHistoryJournal(DB(), run);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->ID : 0;
  }

  testenv::TempDir certs_;
  std::optional<fakepeer::FakeAgent> old_, new_;
  int tiers_ = 0;
};

// A re-registration from a new host moves the agent there, and its paused
// runs are started again on the new host before the answer.
TEST_F(AgentMoveTest, ReRegistrationResumesPausedRunsOnTheNewHost) {
  Reply first = Register(R"({"name":"a1","host":")" + old_->Host() + R"("})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.body.substr(7, 36);
  const qalmsg::RunIDT offline = AddPausedRun(id, "volume offline");
  const qalmsg::RunIDT running = AddPausedRun(id, "running");
  const qalmsg::RunIDT done = AddPausedRun(id, "completed");
  // AddPausedRun returns 0 on failure, and a single 0 makes the product 0, so one check covers the
  // three runs.
  ASSERT_NE(offline * running * done, 0u);

  Reply again = Register(R"({"name":"a1","host":")" + new_->Host() + R"("})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, first.body);
  // No request may reach the former host, neither for the move nor for the runs.
  EXPECT_TRUE(old_->server().Requests().empty());
  const auto jobs = new_->server().Requests();
  // Three runs were stored and two jobs are expected: "volume offline" and "running" are started
  // again, "completed" is not. The requests are read right after the answer, without waiting, so
  // the jobs must have been sent before it.
  ASSERT_EQ(jobs.size(), 2u);
  for (const fakepeer::Received& r : jobs) EXPECT_EQ(r.target, fakepeer::kJobs);
  for (const qalmsg::RunIDT run : {offline, running}) {
    auto row = wyrsql::FindByRunIDInRunHistory(DB(), run);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Instance, 2u) << run;
  }
  // The finished run keeps instance 1, so it was not started again.
  EXPECT_EQ(wyrsql::FindByRunIDInRunHistory(DB(), done)->Instance, 1u);
}

}  // namespace
}  // namespace prest
