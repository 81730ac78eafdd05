/*
 * Runs registration, lookup and resumption against a test database, with a fake agent receiving
 * the job requests. The fixture's helpers insert tiers and runs directly, so a test can put a run
 * in whatever status it needs before it registers the agent again. The tests then compare the
 * requests the fake agent received with the rows read back, and some also check the log text. The
 * agent named "agent-1" comes with the base fixture and counts in every full list.
 */
#include "microservices/common/policy/agents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/qor2agent/jobs.h"
#include "microservices/common/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;
using test::Now;

// Adds the agent client and a fake agent to the database fixture, whose engine, clock, account and
// policy the helpers below use.
class EngineAgentsTest : public test::EngineDBTest {
 protected:
  void SetUp() override {
    test::EngineDBTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    fakepeer::WriteCertsDir(certs_.path());
    // The client reads its certificates from the directory, so they are written first.
    ASSERT_EQ(qor2agent::InitClient(certs_.path().string()), nullptr);
    agent_.emplace();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the fake agent, then the client, then the database.
    agent_.reset();
    qor2agent::SetForTest(nullptr);
    test::EngineDBTest::TearDown();
  }

  qalmsg::AgentT Register(const qalmsg::RegisterAgentReqT& req) {
    auto got = AddNewAgent(*engine_, req);
    EXPECT_THAT(got, wyrtest::IsOk());
    // An EXPECT does not end the test, so a failure hands back an empty agent instead of reading a
    // result that holds an error. The other helpers do the same, with 0 as the id where they
    // return one.
    return got.ok() ? *got : qalmsg::AgentT{};
  }
  qalmsg::TierIDT AddTierOf(const std::string& agentID) {
    qalmsg::DbTier t;
    t.AgentID = agentID;
    // The counter gives each tier a primary volume of its own within a test.
    t.PrimaryVolume = "vol-" + std::to_string(++volumes_);
    t.SecondaryVolume = "sec";
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.PolicyID = policy_;
    t.Schedule = "{}";
    auto tx = db_.Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(db_, *tx, t);
    EXPECT_THAT(got, wyrtest::IsOk());
    // Committed before returning, because the code under test reads the tier outside this
    // transaction.
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }
  qalmsg::RunIDT AddRun(qalmsg::TierIDT tier, const std::string& status) {
    qalmsg::DbRunHistory run;
    // Starting at 1 makes one resume visible as 2 and a second one as 3.
    run.Instance = 1;
    run.ClTierID = tier;
    run.StartTime = Now();
    run.Status = status;
    // Filled in so that a test can tell whether a resume cleared it or left it alone.
    run.ErrorDetails = "agent went away";
    run.TriggerSource = "scheduler";
    run.PolicyID = policy_;
    auto got = wyrsql::AddToRunHistoryJournal(db_, run);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->ID : 0;
  }
  qalmsg::DbRunHistory Run(qalmsg::RunIDT id) {
    auto got = wyrsql::FindByRunIDInRunHistory(db_, id);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? *got : qalmsg::DbRunHistory{};
  }
  std::vector<qalmsg::AgentT> All() {
    auto got = GetAllAgents(*engine_);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? *got : std::vector<qalmsg::AgentT>{};
  }
  // Tests expect 0 after a call has returned, which shows that it left nothing open on the
  // database.
  int InUse() const { return db_.db().Stats().in_use; }

  testenv::TempDir certs_;
  std::optional<fakepeer::FakeAgent> agent_;
};

TEST_F(EngineAgentsTest, RefusedRegistrationsStoreNothing) {
  struct Case {
    qalmsg::RegisterAgentReqT req;
    std::string want;
  };
  // The request fields are name, cluster flag, host, fdn and capabilities. Apart from the first,
  // each case has a valid name, so it is the host that causes the refusal.
  const Case cases[] = {
      {{"", false, "h:8000", "f", {}}, "ErrInputError|Agent name can't be empty"},
      {{"a2", false, "a@h", "f", {}}, "ErrInputError|Invalid agent host: a@h"},
      {{"a2", false, "h/p", "f", {}}, "ErrInputError|Invalid agent host: h/p"},
      {{"a2", false, "h/x?y", "f", {}}, "ErrInputError|Invalid agent host: h/x?y"},
      {{"a2", false, "h:0", "f", {}}, "ErrInputError|Invalid agent host: h:0"},
      {{"a2", false, "", "f", {}}, "ErrInputError|Invalid agent host: "},
      // A registered name cannot move to a bad host either.
      {{"agent-1", false, "evil@h1", "f", {}}, "ErrInputError|Invalid agent host: evil@h1"},
  };
  // Compared with the list after the loop: it shows both that no agent was added and that
  // "agent-1" kept its host.
  const std::vector<qalmsg::AgentT> before = All();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.Name + " " + c.req.Host);
    auto got = AddNewAgent(*engine_, c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(Describe(got.err()), c.want);
    EXPECT_EQ(InUse(), 0);
  }
  EXPECT_EQ(All(), before);
}

TEST_F(EngineAgentsTest, HostsTheAgentClientCanAddressAreStored) {
  for (const std::string host : {"h:8000", "[::1]:8000", "::1", "10.0.0.7", "files.example"}) {
    SCOPED_TRACE(host);
    // The host is part of the name, so each turn registers a new agent rather than updating the
    // one before.
    const qalmsg::AgentT got = Register({"a-" + host, false, host, "f", {"c"}});
    EXPECT_EQ(got.Host, host);
    auto read = GetAgentByName(*engine_, "a-" + host);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, got);
  }
}

TEST_F(EngineAgentsTest, ReRegistrationKeepsIDClusterFlagAndFdn) {
  const qalmsg::AgentT first = Register({"a2", true, "h2:8000", "fdn-1", {"dryRun", "stub"}});
  ASSERT_EQ(first.ID.size(), 36u);
  // String() writes only the canonical form, so equality after the round trip proves the stored id
  // already has it.
  EXPECT_EQ(first.ID, ConvertAgentIDFromStr(first.ID)->String());  // canonical, lower case
  // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
  // before it.
  EXPECT_EQ(first.ID[14], '4');                                    // version 4
  EXPECT_NE(first.ID, "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10");

  // Every field but the name differs from the first registration, even the order of the
  // capabilities, so the expected value shows exactly which ones are taken over.
  const qalmsg::AgentT again = Register({"a2", false, "h3:9000", "fdn-2", {"stub", "dryRun"}});
  const qalmsg::AgentT want{first.ID, "a2", true, "h3:9000", "fdn-1", {"stub", "dryRun"}};
  EXPECT_EQ(again, want);
  EXPECT_EQ(*GetAgent(*engine_, first.ID), want);
  EXPECT_EQ(*GetAgentByName(*engine_, "a2"), want);

  // No capabilities read back as one empty one.
  const qalmsg::AgentT bare = Register({"a3", false, "h4", "", {}});
  EXPECT_EQ(GetAgent(*engine_, bare.ID)->Capabilities, std::vector<std::string>{""});

  // The base fixture's agent, "a2" and "a3": registering "a2" twice made one row.
  EXPECT_EQ(All().size(), 3u);
}

TEST_F(EngineAgentsTest, LookupsOfUnknownAgents) {
  EXPECT_EQ(Describe(GetAgent(*engine_, "9c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10").err()),
            "ErrUnknownAgent|Queried agent not found in WYR");
  // The first 16 characters are the code and its separator; the message is left open.
  EXPECT_EQ(Describe(GetAgentByName(*engine_, "nobody").err()).substr(0, 16), "ErrUnknownAgent|");
  Exec("DELETE FROM policy_agents");
  auto none = GetAllAgents(*engine_);
  // An empty table is a success with an empty list, not an unknown agent.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(EngineAgentsTest, RegistrationResumesPausedRunsBeforeItAnswers) {
  // Registered under the fake agent's address so that the job requests reach it. There are no
  // tiers yet, so this first registration resumes nothing.
  const qalmsg::AgentT agent = Register({"a2", false, agent_->Host(), "f", {}});
  const qalmsg::TierIDT offline = AddTierOf(agent.ID);
  const qalmsg::TierIDT running = AddTierOf(agent.ID);
  const qalmsg::TierIDT done = AddTierOf(agent.ID);
  const qalmsg::TierIDT other = AddTier("{}");  // agent-1's
  // Shares its tier with `r1`, which is added later and is therefore the tier's latest run.
  const qalmsg::RunIDT older = AddRun(offline, "volume offline");
  const qalmsg::RunIDT r1 = AddRun(offline, "volume offline");
  const qalmsg::RunIDT r2 = AddRun(running, "running");
  const qalmsg::RunIDT r3 = AddRun(done, "completed");
  const qalmsg::RunIDT r4 = AddRun(other, "running");
  // Moved on after the rows were made, so an update time one hour later can only come from the
  // resume.
  clock_.Set(Now().Add(std::chrono::hours(1)));

  wyrtest::LogCapture log;
  Register({"a2", false, agent_->Host(), "f", {}});

  // Every job request arrived before the registration returned.
  const auto got = agent_->server().Requests();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::pair<qalmsg::RunIDT, std::uint32_t>> jobs;
  for (const fakepeer::Received& r : got) {
    EXPECT_EQ(r.target, fakepeer::kJobs);
    qor2agent::Wyr2AgentJob job;
    ASSERT_EQ(jsoncodec::Decode(r.body, job), nullptr) << r.body;
    jobs.emplace_back(job.RunID, job.Instance);
  }
  // Sorted because the order in which the tiers are resumed is not what is tested.
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<std::pair<qalmsg::RunIDT, std::uint32_t>>{{r1, 2}, {r2, 2}}));
  for (qalmsg::RunIDT id : {r1, r2}) {
    const qalmsg::DbRunHistory run = Run(id);
    EXPECT_EQ(run.Instance, 2u);
    EXPECT_EQ(run.Status, "running");
    EXPECT_EQ(run.ErrorDetails, "");
    EXPECT_EQ(run.StopSource, "system");
    EXPECT_EQ(run.TriggerSource, "scheduler");
    EXPECT_TRUE(run.LastUpdateTime.Equal(Now().Add(std::chrono::hours(1))))
        << run.LastUpdateTime.UTC().Format("15:04:05");
  }
  // Only the latest run of a tier, only this agent's tiers, only paused ones.
  for (qalmsg::RunIDT id : {older, r3, r4}) {
    EXPECT_EQ(Run(id).Instance, 1u) << id;
    EXPECT_EQ(Run(id).StopSource, "") << id;
  }
  // Its status would qualify, but the tier belongs to another agent, so the instance stays at 1.
  EXPECT_EQ(Run(r4).Status, "running");
  EXPECT_NE(
      log.Text().find("Triggred continue for runID: " + std::to_string(r1) + " for agent: a2"),
      std::string::npos)
      << log.Text();
}

TEST_F(EngineAgentsTest, ARefusedResumeKeepsTheGrownInstanceAndTheRegistration) {
  const qalmsg::AgentT agent = Register({"a2", false, agent_->Host(), "f", {}});
  const qalmsg::TierIDT tier = AddTierOf(agent.ID);
  const qalmsg::RunIDT run = AddRun(tier, "volume offline");
  // Queued for the next job request only; later requests get the fake agent's usual answer.
  agent_->server().Push(std::string(fakepeer::kJobs), fakepeer::Reply::Json("busy", 503));

  wyrtest::LogCapture log;
  auto again = AddNewAgent(*engine_, {"a2", false, agent_->Host(), "f", {}});
  ASSERT_THAT(again, wyrtest::IsOk());
  EXPECT_EQ(again->ID, agent.ID);
  const qalmsg::DbRunHistory row = Run(run);
  EXPECT_EQ(row.Instance, 2u);
  // Status and details are written only after a successful start, so both still hold their former
  // values although the instance has grown.
  EXPECT_EQ(row.Status, "volume offline");
  EXPECT_EQ(row.ErrorDetails, "agent went away");
  EXPECT_EQ(InUse(), 0);
  EXPECT_NE(log.Text().find("Error continueing paused job for tier: " + std::to_string(tier) +
                            ", agent: a2"),
            std::string::npos)
      << log.Text();
  // The queued refusal is used up, so this attempt starts the run and takes the instance from 2 to
  // 3.
  EXPECT_EQ(Describe(ContinuePausedJobsForAgent(*engine_, "a2")), "ok");
  EXPECT_EQ(Run(run).Instance, 3u);
}

TEST_F(EngineAgentsTest, AFailedListResumesNothing) {
  const qalmsg::AgentT agent = Register({"a2", false, agent_->Host(), "f", {}});
  const qalmsg::RunIDT run = AddRun(AddTierOf(agent.ID), "running");
  // Makes the listing query fail while the run's own row stays readable for the check below.
  Exec("DROP VIEW policy_runinfo_latest");
  wyrtest::LogCapture log;
  EXPECT_NE(ContinuePausedJobsForAgent(*engine_, "a2"), nullptr);
  EXPECT_TRUE(agent_->server().Requests().empty());
  EXPECT_EQ(Run(run).Instance, 1u);
  EXPECT_NE(log.Text().find("Error occurred continuing paused jobs for agent: a2"),
            std::string::npos);
  // The registration itself still succeeds.
  EXPECT_TRUE(AddNewAgent(*engine_, {"a2", false, agent_->Host(), "f", {}}).ok());
  EXPECT_EQ(InUse(), 0);
}

}  // namespace
}  // namespace policy
