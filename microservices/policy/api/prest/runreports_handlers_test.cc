// The agents' job and YBR migration reports through the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// Sends agents' reports to a running server and checks the answer, the database rows, the calls
// made to peers and the events published. The fixture stands up a fake agent, fake metadata and
// data services and a mock broker, and points the process-wide clients at them; TearDown takes
// those settings back. Tests create a tier with AddTier and usually a run with AddRun, post JSON,
// then read the rows back. Since the settings are global, tests of this fixture can't run side by
// side in one process.
constexpr char kAgentID[] = "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f12";
constexpr char kJobPath[] = "/api/v1/policy/jobs/agent_update_job_status";
constexpr char kYBRPath[] = "/api/v1/policy/jobs/agent_update_ybr_migration_status";
// Schedule given to each tier that AddTier creates. The YBR test expects a successful report to
// replace it.
constexpr char kWeekly[] = R"({"type":"weekly","startdate":"3","starttime":"60","duration":"5"})";

// The base class brings the server, the database and the client. The ids in the members are 0
// until SetUp has stored the account and the policies.
class AgentJobsTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The base may skip the test or fail. A return from its SetUp doesn't end this one, so without
    // the check the lines below would use a database that isn't there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The agent's row carries the fake agent's host, which is how calls meant for the agent end up
    // at agent_.
    auto agent =
        wyrsql::AddToAgentsListJournal(DB(), kAgentID, "agent-j", false, agent_.Host(), "f1", {});
    ASSERT_THAT(agent, wyrtest::IsOk());
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_THAT(account, wyrtest::IsOk());
    account_ = *account;
    // Makes two policies named by the comparison: "pol-1" for policy_ and "pol-0" for
    // other_policy_. Tiers start with the first; the YBR report moves one to the second.
    for (qalmsg::PolicyIDT* p : {&policy_, &other_policy_}) {
      auto pol = wyrsql::AddToPoliciesJournalTx(
          DB(), nullptr, {0, "pol-" + std::to_string(p == &policy_), "d", 1, "{}", 0, 1});
      ASSERT_THAT(pol, wyrtest::IsOk());
      *p = pol->PolicyID;
    }
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::seconds(3)));
    pol2metadata::SetForTest(metadata_.URL(), {.timeout = std::chrono::seconds(5)});
    // A tier change tells the data service through a notice.
    pol2data::SetForTest(data_.URL(), {.timeout = std::chrono::seconds(5)});
    // Both topics exist before the producers are pointed at the broker, so the first message has
    // somewhere to go.
    cluster_.CreateTopic(pol2data::kCloudAccountsTopic);
    pol2data::SetProducerOptionsForTest(cluster_.ProducerOptions());
    cluster_.CreateTopic(policy::kReportingEventsTopic);
    policy::SetRunEventOptions(Engine(), cluster_.ProducerOptions());
    // Default answers for the calls a tier deletion makes. A test that wants a failure sets its
    // own reply for the path afterwards.
    agent_.server().On(std::string(fakepeer::kTiers), fakepeer::Reply{});
    agent_.server().On(std::string(fakepeer::kRemoveCBV), fakepeer::Reply{});
    metadata_.server().On(std::string(fakepeer::kMetadataForceDelete), fakepeer::Reply{});
  }
  // Undoes the global settings while the fakes are still alive: they are members and go away only
  // after TearDown, so no client is left pointing at a closed port.
  void TearDown() override {
    policy::SetRunEventOptions(Engine(), mq::Options{});
    pol2data::SetProducerOptionsForTest(mq::Options{});
    pol2data::ResetForTest();
    pol2metadata::ResetForTest();
    qor2agent::SetForTest(nullptr);
    HandlerTest::TearDown();
  }

  // With a shadow volume the tier is set up as one still to be migrated: no secondary volume and
  // epoch "e1". Without one, volume "vol-0" gets the secondary "sec-vol-0" and an empty epoch.
  // Returns 0 on failure, after recording it.
  qalmsg::TierIDT AddTier(const std::string& volume, const std::string& shadow = "") {
    qalmsg::DbTier t;
    t.AgentID = kAgentID;
    t.PrimaryVolume = volume;
    t.SecondaryVolume = shadow.empty() ? "sec-" + volume : "";
    t.ShadowVolume = shadow;
    t.Epoch = shadow.empty() ? "" : "e1";
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.Active = 1;
    t.PolicyID = policy_;
    t.Schedule = kWeekly;
    t.NextRun = wyrtime::Date(2027, 3, 1, 1, 0, 0, 0, wyrtime::Zone::UTC());
    t.NextStopRun = wyrtime::Date(2027, 3, 1, 2, 0, 0, 0, wyrtime::Zone::UTC());
    // The insert runs inside a transaction of the caller's, so the tier is visible to the server
    // only after the commit below.
    auto tx = DB().Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    EXPECT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }
  // A running run at instance 2.
  qalmsg::RunIDT AddRun(qalmsg::TierIDT tier) {
    qalmsg::DbRunHistory r;
    r.Instance = 2;
    r.ClTierID = tier;
    r.StartTime = r.EndTime = r.LastUpdateTime =
        wyrtime::Date(2026, 5, 1, 10, 0, 0, 0, wyrtime::Zone::UTC());
    r.Status = "running";
    r.TriggerSource = "scheduled";
    r.PolicyID = policy_;
    auto got = wyrsql::AddToRunHistoryJournal(DB(), r);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->ID : 0;
  }
  // Any lookup error becomes nullopt, so a run that was deleted reads as absent. Dereferencing the
  // result without a check is meant for rows the test knows to exist.
  std::optional<qalmsg::DbRunHistory> Run(qalmsg::RunIDT id) {
    auto r = wyrsql::FindByRunIDInRunHistory(DB(), id);
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  std::optional<qalmsg::DbTier> Tier(qalmsg::TierIDT id) {
    auto t = wyrsql::FindByIDInTiersJournal(DB(), id);
    if (!t.ok()) return std::nullopt;
    return *t;
  }
  // Posts with the "server" credentials these routes ask for. A transport failure is recorded and
  // yields an empty reply, so the caller's checks still run.
  restclient::Reply Post(const std::string& path, const std::string& body) {
    auto got = Client().Post(path, body, Auth("server"));
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : restclient::Reply{};
  }
  // Builds the body by hand. status is inserted without escaping, so it must not hold quotes or
  // backslashes. more goes in before the closing brace and has to begin with a comma.
  static std::string Report(qalmsg::TierIDT tier, qalmsg::RunIDT run, std::uint32_t instance,
                            const std::string& status, std::int64_t deleteStatus = 0,
                            const std::string& more = "") {
    return R"({"tierId":)" + std::to_string(tier) + R"(,"id":)" + std::to_string(run) +
           R"(,"instance":)" + std::to_string(instance) + R"(,"status":")" + status +
           R"(","errordetails":"disk full","deletestatus":)" + std::to_string(deleteStatus) + more +
           "}";
  }
  // The runs of the events published so far, in order. Each was delivered
  // before its report was answered, so a short wait for one more suffices.
  std::vector<qalmsg::RunIDT> Published(std::size_t atLeast) {
    std::vector<qalmsg::RunIDT> out;
    // ReadBack is asked for a minimum number of messages and gives up after two seconds. Asking
    // for one more than expected therefore costs that wait but reveals a surplus event.
    for (const auto& m :
         cluster_.ReadBack(policy::kReportingEventsTopic, atLeast, std::chrono::seconds(2))) {
      qalmsg::DbRunHistory row;
      EXPECT_EQ(jsoncodec::Decode(m.value.value_or(""), row), nullptr);
      out.push_back(row.ID);
    }
    return out;
  }
  // The success answer of the report routes: status 200, no body and no Content-Type.
  static void ExpectEmptyOK(const restclient::Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.Header("Content-Type"), std::nullopt);
  }
  // Counts the fake agent's requests that remove a tier. It looks for the exact text
  // "delete":true, so it depends on the client encoding JSON without spaces.
  int Untiers() const {
    int n = 0;
    for (const auto& r : agent_.server().Requests()) {
      n += r.target == fakepeer::kTiers && r.body.find(R"("delete":true)") != std::string::npos;
    }
    return n;
  }

  // Plain HTTP, so the client made in SetUp needs no certificates.
  fakepeer::FakeAgent agent_{fakepeer::FakeAgent::Options{.tls = false}};
  fakepeer::FakeMetadataService metadata_;
  fakepeer::FakeDataService data_;
  mockcluster::MockCluster cluster_;
  qalmsg::CloudAccountIDT account_ = 0;
  qalmsg::PolicyIDT policy_ = 0, other_policy_ = 0;
};

// The run is at instance 2. An older report is answered with success but ignored, a matching one
// is applied, and a newer one is refused with 400. Deletion follows the answer and not the update:
// instance 1 with deletestatus 1 changes no status yet still deletes the tier, while instance 3
// never does.
TEST_F(AgentJobsTest, InstanceDecidesWhatCountsAndDeleteStatusOneDeletesTheTier) {
  struct Case {
    std::uint32_t instance;  // the run is at 2
    std::int64_t deleteStatus;
    bool applied, deleted;
  } cases[] = {
      {1, 0, false, false}, {1, 1, false, true},  {1, 2, false, false},
      {2, 0, true, false},  {2, 1, true, true},   {2, 2, true, false},
      {3, 0, false, false}, {3, 1, false, false}, {3, 2, false, false},
  };
  // Collects the runs whose report was applied, in order. Instance 1 with deletestatus 1 is not
  // among them: its tier goes, but no event is published.
  std::vector<qalmsg::RunIDT> published;
  int volume = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "instance " << c.instance << " deletestatus " << c.deleteStatus);
    // Each case gets its own tier, vol-0 to vol-8, as some cases delete theirs.
    const qalmsg::TierIDT tier = AddTier("vol-" + std::to_string(volume++));
    const qalmsg::RunIDT run = AddRun(tier);
    const qalmsg::DbRunHistory before = *Run(run);
    // Clears the recorded calls so that the counts further down belong to this case alone, not to
    // the deletions before it.
    agent_.server().ClearRecords();
    metadata_.server().ClearRecords();

    restclient::Reply reply =
        Post(kJobPath, Report(tier, run, c.instance, "volume offline", c.deleteStatus));
    if (c.instance > 2) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body,
                R"({"error":{"code":"ErrInputError","message":"An error occurred while reading )"
                R"(the input request","detail":"Instance mismatch for runid, ignoring update for )"
                R"(Run: )" +
                    std::to_string(run) +
                    R"(, passed instance: 3, expected: 2"}})"
                    "\n");
    } else {
      ExpectEmptyOK(reply);
    }
    if (c.applied) published.push_back(run);

    EXPECT_EQ(Tier(tier).has_value(), !c.deleted);
    // One call to the agent and one to the metadata service per deletion, and none when the tier
    // stays.
    EXPECT_EQ(Untiers(), c.deleted ? 1 : 0);
    EXPECT_EQ(metadata_.server().Requests().size(), c.deleted ? 1u : 0u);
    const std::optional<qalmsg::DbRunHistory> after = Run(run);
    if (c.deleted) {
      EXPECT_FALSE(after.has_value());  // the tier's runs go with it
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->Status, c.applied ? "volume offline" : "running");
      // An ignored report must leave the error text alone as well, so the old value is compared
      // instead of an empty one.
      EXPECT_EQ(after->ErrorDetails, c.applied ? "disk full" : before.ErrorDetails);
    }
  }
  // One more than expected, so that an extra event would show.
  EXPECT_EQ(Published(published.size() + 1), published);
}

// The body holds two JSON values, and the second says "failed". The row must show "completed",
// which proves that reading stops after the first.
TEST_F(AgentJobsTest, CompletionKeepsTheEstimateAndOnlyTheFirstValueIsRead) {
  const qalmsg::TierIDT tier = AddTier("vol-c");
  const qalmsg::RunIDT run = AddRun(tier);
  ExpectEmptyOK(Post(kJobPath, Report(tier, run, 2, "completed", 0,
                                      R"(,"estimatedspace":5368709120,)"
                                      R"("estimateForRecall":1)") +
                                   R"( {"status":"failed"})"));
  const qalmsg::DbRunHistory row = *Run(run);
  EXPECT_EQ(row.Status, "completed");
  // Larger than 4294967295, so an estimate squeezed into 32 bits on its way to the row would be
  // noticed.
  EXPECT_EQ(row.EstimatedSpace, 5368709120u);
  EXPECT_EQ(row.EstimateForRecall, 1);
  EXPECT_TRUE(Tier(tier).has_value());
}

// Three bodies fail to decode and two are refused by the engine. The last two also ask for
// deletion with deletestatus 1, which shows that a refused report never gets that far.
TEST_F(AgentJobsTest, JobReportRefusals) {
  const qalmsg::TierIDT tier = AddTier("vol-r"), other = AddTier("vol-s");
  // The run belongs to the first tier. The report naming the other one is the mismatch case.
  const qalmsg::RunIDT run = AddRun(tier);
  const std::string run_text = std::to_string(run);
  const std::string bad_input =
      R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input )"
      R"(request","detail":"Error reading input data for update tier status request)";
  // In order: an empty body, an id sent as a string, a negative number for an unsigned field, a
  // run that doesn't exist, and a run of another tier.
  struct Case {
    std::string body;
    int status;
    std::string answer_prefix;
  } cases[] = {
      {"", 400, bad_input},
      {R"({"tierId":)" + std::to_string(tier) + R"(,"id":")" + run_text + R"(","instance":2})", 400,
       bad_input},
      {R"({"tierId":)" + std::to_string(tier) + R"(,"id":)" + run_text + R"(,"instance":-1})", 400,
       bad_input},
      {Report(tier, run + 1000, 2, "running", 1), 500, R"({"error":{"code":"ErrUnknownRunInfo")"},
      {Report(other, run, 2, "running", 1), 500,
       R"({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"tier ID )"
       R"(mismatch for runid, Run: )" +
           run_text + ", passed cloudtier: " + std::to_string(other) +
           ", expected: " + std::to_string(tier)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    restclient::Reply reply = Post(kJobPath, c.body);
    EXPECT_EQ(reply.status, c.status);
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the rest of the body.
    EXPECT_EQ(reply.body.rfind(c.answer_prefix, 0), 0u) << reply.body;
  }
  EXPECT_EQ(Run(run)->Status, "running");
  EXPECT_TRUE(Tier(tier).has_value());
  EXPECT_TRUE(Tier(other).has_value());
  EXPECT_EQ(Untiers(), 0);
  // Expects nothing, so the read waits out its two seconds before the result counts.
  EXPECT_EQ(Published(1), std::vector<qalmsg::RunIDT>{});
}

TEST_F(AgentJobsTest, FailedDeletionAnswersItsErrorAfterTheReportWasStored) {
  const qalmsg::TierIDT tier = AddTier("vol-f");
  const qalmsg::RunIDT run = AddRun(tier);
  // Replaces the success reply from SetUp, so the deletion fails at the metadata service.
  metadata_.server().On(std::string(fakepeer::kMetadataForceDelete),
                        fakepeer::Reply::Json(R"({"error":"busy"})", 500));
  restclient::Reply reply = Post(kJobPath, Report(tier, run, 2, "completed", 1));
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_NE(reply.body.find("metadata/forcedelete"), std::string::npos) << reply.body;
  // The update came before the deletion and is kept although the answer is an error.
  EXPECT_EQ(Run(run)->Status, "completed");
  EXPECT_TRUE(Tier(tier).has_value());
  // The agent is not told to drop the tier when the metadata service refuses, so tier and agent
  // still agree.
  EXPECT_EQ(Untiers(), 0);
  // The event belongs to the stored update, so it is published once in spite of the failed
  // deletion.
  EXPECT_EQ(Published(2), std::vector<qalmsg::RunIDT>{run});
}

// Goes through refusals, a report of failure and a report of success on the same tier. The order
// matters: the first two must leave the row untouched, and only the last one changes it.
TEST_F(AgentJobsTest, YBRMigrationReports) {
  const qalmsg::TierIDT ybr = AddTier("vol-y", "SV:");
  const std::string id = std::to_string(ybr), pol = std::to_string(other_policy_);
  // The schedule travels as JSON text inside a JSON string, hence the escaped quotes. It is stored
  // without the backslashes, as the check at the end shows.
  const std::string daily = R"({\"type\":\"daily\",\"starttime\":\"120\",\"duration\":\"9\"})";
  const std::string bad_input =
      R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input )"
      R"(request","detail":"Error reading input data for update ybr tier status request)";
  // An empty body, a string where a boolean belongs and an unsupported schedule type each give
  // 400. A tier that doesn't exist gives 500, and its prefix stops after "Err" because the exact
  // code is not at issue.
  struct Case {
    std::string body;
    int status;
    std::string answer_prefix;
  } refusals[] = {
      {"", 400, bad_input},
      {R"({"completed":"true"})", 400, bad_input},
      {R"({"completed":true,"tierid":)" + id + R"(,"policyid":)" + pol +
           R"(,"schedule":"{\"type\":\"hourly\"}"})",
       400, R"({"error":{"code":"ErrInputError")"},
      {R"({"completed":true,"tierid":)" + std::to_string(ybr + 1000) + R"(,"policyid":)" + pol +
           R"(,"schedule":")" + daily + R"("})",
       500, R"({"error":{"code":"Err)"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    restclient::Reply reply = Post(kYBRPath, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.rfind(c.answer_prefix, 0), 0u) << reply.body;
  }
  // The whole row as JSON, so one comparison covers each encoded field, including those this test
  // doesn't name.
  const std::string unchanged = jsoncodec::Encode(*Tier(ybr));
  // Makes sure the snapshot really shows the tier before migration; otherwise the comparison below
  // could pass on a row already changed.
  EXPECT_NE(unchanged.find(R"("ShadowVolume":"SV:")"), std::string::npos) << unchanged;

  // The agent failed: taken in, the tier stays as it was.
  ExpectEmptyOK(Post(kYBRPath, R"({"completed":false,"errorstring":"no space","tierid":)" + id +
                                   R"(,"policyid":)" + pol + R"(,"schedule":")" + daily + R"("})"));
  EXPECT_EQ(jsoncodec::Encode(*Tier(ybr)), unchanged);

  // The text after the object is ignored, as with job reports.
  ExpectEmptyOK(Post(kYBRPath, R"({"completed":true,"tierid":)" + id + R"(,"policyid":)" + pol +
                                   R"(,"schedule":")" + daily + R"("} trailing)"));
  // Success moves the tier to the policy and schedule of the report and clears the shadow volume
  // and the epoch.
  const qalmsg::DbTier after = *Tier(ybr);
  EXPECT_EQ(after.PolicyID, other_policy_);
  EXPECT_EQ(after.Schedule, R"({"type":"daily","starttime":"120","duration":"9"})");
  EXPECT_EQ(after.ShadowVolume, "");
  EXPECT_EQ(after.Epoch, "");
}

}  // namespace
}  // namespace prest

namespace prest {
namespace {

// Job reports whose run events wait on a broker that stopped answering,
// three times as many as handlers may run, so that most of them queue
// first: they wait as requests on a peer do, so the health probe on a fresh
// connection is answered at once, not after their send time-out. Those
// run from the queue had taken every I/O thread: the probe had no answer.
TEST_F(AgentJobsTest, ReportsWaitingOnAStalledBrokerLeaveTheHealthProbeFree) {
  // Twelve reports for four workers: four can run and eight have to queue.
  constexpr int kWorkers = 4, kReports = 3 * kWorkers;
  mq::Options events = cluster_.ProducerOptions();
  // Far above the one second the probe is allowed, so a probe stuck behind a waiting report can't
  // pass by luck.
  events.send_timeout = std::chrono::seconds(10);
  policy::SetRunEventOptions(Engine(), events);
  // The old server goes first and the new one is built in its place, with the small worker limit
  // this test depends on.
  server_.reset();
  server_.emplace(ServerOptions{.max_workers = kWorkers});
  const qalmsg::TierIDT tier = AddTier("vol-k");
  const qalmsg::RunIDT run = AddRun(tier);
  ExpectEmptyOK(Post(kJobPath, Report(tier, run, 2, "running")));  // the producer is made

  // Only now does the broker stop answering. The report above was sent while it was up, so what
  // the later ones wait on is delivery and not the making of the producer.
  cluster_.SetAllDown(true);
  std::vector<std::future<restclient::Result<restclient::Reply>>> reports;
  for (int i = 0; i < kReports; ++i) {
    // Captures by reference. tier and run are declared before reports, and the destructor of a
    // future from std::async waits for its task, so they outlive the tasks even when an assertion
    // ends the test early.
    reports.push_back(std::async(std::launch::async, [&] {
      return Client().Post(kJobPath, Report(tier, run, 2, "running"), Auth("server"));
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all at their publish
  const auto start = std::chrono::steady_clock::now();
  // Sent on a connection of its own and without credentials: the isalive route is in chain C,
  // which has no token check.
  auto alive = Client().Raw(restclient::RawRequest("POST", "/api/v1/policy/isalive", "{}"),
                            std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(alive.ok()) << alive.error();
  EXPECT_TRUE(alive->starts_with("HTTP/1.1 200 ")) << *alive;
  EXPECT_LT(took, std::chrono::seconds(1));
  // The broker comes back before the futures are collected, so the reports needn't sit out their
  // ten seconds.
  cluster_.SetAllDown(false);
  for (auto& r : reports) EXPECT_TRUE(r.get().ok());  // answered, whatever the broker said
}

}  // namespace
}  // namespace prest
