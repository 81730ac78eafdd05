// The agent stand-in against a recording stand-in of the service: what it
// registers, lists and reports, and with which tokens.
#include "tools/fakepeers/standins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/wyrrec/wyrrec.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/restclient/restclient.h"
#include "testing/wyrtest/wyrtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kKey(32, 'k');
std::string_view KeySource() { return kKey; }

// Presents a recorded request to qjwtclient as the kind of request it validates. It answers for
// the Authorization header alone and has no form values, so a token can come from nowhere else.
// The header is copied into the object because Header returns a view, which needs storage that
// lives as long as the request does.
class TokenOf final : public qjwtclient::TokenRequest {
 public:
  explicit TokenOf(const fakepeer::Received& r) : auth_(r.Header("Authorization")) {}
  std::string_view Header(std::string_view name) const override {
    return name == "Authorization" ? std::string_view(auth_) : std::string_view();
  }
  std::string_view FormValue(std::string_view) override { return {}; }

 private:
  std::string auth_;
};

// The part of a status report that the tests compare. The real body has more keys, such as
// "errordetails", and decoding it into this record still succeeds.
struct Report {
  std::uint32_t TierID = 0;
  std::uint64_t ID = 0;
  std::uint32_t Instance = 0;
  std::string Status;
  WYR_RECORD(Report, WYR_KEY(TierID, "tierId"), WYR_KEY(ID, "id"), WYR_KEY(Instance, "instance"),
             WYR_KEY(Status, "status"));
};

// Runs the recording service with standing replies for registration and status reports. The token
// key source is global to qjwtclient, so the constructor sets it and the destructor takes it away
// again. Each test creates its StandIns as a local, which therefore stops before service_ goes.
class StandInsTest : public ::testing::Test {
 protected:
  StandInsTest() : service_(fakepeer::Options{}) {
    qjwtclient::SetTokenKeySource(&KeySource);
    service_.On("/api/v1/policy/agents/register", fakepeer::Reply{});
    service_.On("/api/v1/policy/jobs/agent_update_job_status", fakepeer::Reply{});
  }
  ~StandInsTest() override { qjwtclient::SetTokenKeySource(nullptr); }

  fakepeers::Options Opts() const {
    fakepeers::Options o;
    o.service_port = service_.Port();
    o.master_key = kKey;
    o.agent_name = "agent-x";
    o.agent_tls = false;
    // Short, to keep the tests fast; the test that must get a stop in before the first report
    // raises it.
    o.report_after = std::chrono::milliseconds(20);
    o.volume_prefix = "v";
    return o;
  }
  // The path the token of `r` may use, by the service's permission table.
  static bool ServerMay(const fakepeer::Received& r) {
    TokenOf t(r);
    auto claims = qjwtclient::ValidateReqToken(t);
    // The token has to be valid and its claims must allow the path requested; the && also keeps a
    // failed result from being dereferenced.
    return claims.ok() && qjwtclient::ValidateAuthorization(r.target, *claims);
  }
  static int AgentPort(const fakepeers::StandIns& s) {
    std::string env = s.EnvText();
    std::size_t at = env.find("WYR_AGENT_HOST=127.0.0.1:");
    return at == std::string::npos ? 0 : std::stoi(env.substr(at + 25));
  }

  fakepeer::Server service_;
};

TEST_F(StandInsTest, RegistersOnceTheServiceAnswers) {
  fakepeer::Reply down;
  down.status = 503;
  // Answered once, ahead of the standing reply, so the first registration gets a 503 and the next
  // one succeeds.
  service_.Push("/api/v1/policy/agents/register", down);
  fakepeers::StandIns peers(Opts());
  ASSERT_TRUE(peers.WaitRegistered(std::chrono::seconds(10)));

  auto got = service_.Requests();
  // The refused attempt and the retry; both must carry a token that is good for the path.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_TRUE(ServerMay(r)) << r.Header("Authorization");
  const int port = AgentPort(peers);
  // The text is compared whole, so the order of the keys counts too; the port differs from run to
  // run and is taken from the env text.
  EXPECT_EQ(got[1].body, R"({"name":"agent-x","host":"127.0.0.1:)" + std::to_string(port) +
                             R"(","fdn":"agent-x.local","capabilities":["dryRun"]})");
  const std::string env = peers.EnvText();
  EXPECT_THAT(env, HasSubstr("WYR_DATA_URL=http://127.0.0.1:"));
  EXPECT_THAT(env, HasSubstr("WYR_METADATA_URL=http://127.0.0.1:"));
  EXPECT_THAT(env, HasSubstr("WYR_AGENT_NAME=agent-x\n"));
  EXPECT_THAT(env, HasSubstr("WYR_AGENT_REGISTERED=yes\n"));
}

// Dropped before its threads are under way: a stop that comes first must
// still end them (it once left the reporter waiting on its own lock).
TEST_F(StandInsTest, DroppedAtOnceStops) {
  // Each round builds and drops one object. There is nothing to compare: a failure shows as a
  // hang, and the many rounds vary how far the threads get before the stop.
  for (int i = 0; i < 200; ++i) fakepeers::StandIns peers(Opts());
}

TEST_F(StandInsTest, ListsAFreeVolumeUntilItHasATier) {
  fakepeers::StandIns peers(Opts());
  restclient::Client agent(AgentPort(peers));
  // Folds status and body into one string, so a single comparison covers both; a failed request
  // gives its error text instead.
  auto post = [&](std::string_view path, std::string_view body) {
    auto r = agent.Post(path, body);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::to_string(r->status) + " " + r->body : r.error();
  };
  const std::string volumes(fakepeer::kVolumes), tiers(fakepeer::kTiers);
  EXPECT_EQ(post(volumes, R"({"agentName":"agent-x"})"),
            R"(200 {"volumes":[{"VolName":"v-1","TierExists":false,"ShadowVolume":""}]})");
  // With no secondary given, the name is made from primary and suffix: "v-1" + "-c" = "v-1-c".
  EXPECT_EQ(post(tiers, R"({"primary":"v-1","secondary":"","suffix":"-c","delete":false})"),
            R"(200 {"volumeExists":true,"secVolName":"v-1-c"})");
  // Now that v-1 has a tier, a free v-2 is listed beside it.
  EXPECT_EQ(post(volumes, "{}"),
            R"(200 {"volumes":[{"VolName":"v-1","TierExists":true,"ShadowVolume":""},)"
            R"({"VolName":"v-2","TierExists":false,"ShadowVolume":""}]})");
  // A secondary that is given comes back as it is. The delete also takes v-1 off the list, as the
  // next listing shows.
  EXPECT_EQ(post(tiers, R"({"primary":"v-1","secondary":"s","suffix":"","delete":true})"),
            R"(200 {"volumeExists":true,"secVolName":"s"})");
  EXPECT_EQ(post(volumes, "{}"),
            R"(200 {"volumes":[{"VolName":"v-2","TierExists":false,"ShadowVolume":""}]})");
  // Cut-off JSON; only the status is compared, which leaves the wording of the error open.
  EXPECT_EQ(post(tiers, "{").substr(0, 4), "400 ");
}

TEST_F(StandInsTest, ReportsAJobRunningThenCompleted) {
  fakepeers::StandIns peers(Opts());
  // Waiting here makes the registration request 0, so the reports start at index 1.
  ASSERT_TRUE(peers.WaitRegistered(std::chrono::seconds(10)));
  restclient::Client agent(AgentPort(peers));
  const std::string jobs(fakepeer::kJobs);
  // This job names no run and no tier. Besides the 400, it must cause no report, or the count of
  // three below would not hold.
  auto bad = agent.Post(jobs, R"({"instance":1})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  auto job = agent.Post(jobs, R"({"runId":42,"instance":2,"tierId":7,"primaryVolume":"v-1",)"
                              R"("policy":{"name":"p","version":1,"rules":"[]"},"isrecall":0})");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->status, 200);

  // One registration and two reports.
  ASSERT_TRUE(service_.WaitFor(3));
  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> statuses;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(ServerMay(got[i]));
    Report r;
    ASSERT_THAT(jsoncodec::Decode(got[i].body, r), wyrtest::IsOk()) << got[i].body;
    EXPECT_EQ(r.TierID, 7u);
    // The job's "runId" comes back as "id" in the report.
    EXPECT_EQ(r.ID, 42u);
    EXPECT_EQ(r.Instance, 2u);
    statuses.push_back(r.Status);
  }
  EXPECT_THAT(statuses, ElementsAre("running", "completed"));
  // Pins the keys that Report leaves out, and their order.
  EXPECT_EQ(got[2].body,
            R"({"tierId":7,"id":42,"instance":2,"status":"completed","errordetails":"",)"
            R"("deletestatus":0,"estimatedspace":0,"estimateForRecall":0})");
}

// Reports fall due in order, so the second run's reports arriving alone
// show the stopped run's were dropped.
TEST_F(StandInsTest, AStoppedRunIsNotReportedFurther) {
  fakepeers::Options o = Opts();
  o.report_after = std::chrono::seconds(1);  // the stop arrives before the first report
  fakepeers::StandIns peers(o);
  ASSERT_TRUE(peers.WaitRegistered(std::chrono::seconds(10)));
  restclient::Client agent(AgentPort(peers));
  auto post = [&](std::string_view path, const std::string& body) {
    auto r = agent.Post(path, body);
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed request gives 0, which equals none of the statuses expected below.
    return r.ok() ? r->status : 0;
  };
  const std::string jobs(fakepeer::kJobs), stop(fakepeer::kStopJob);
  EXPECT_EQ(post(jobs, R"({"runId":1,"instance":1,"tierId":7})"), 200);
  EXPECT_EQ(post(stop, R"({"runId":1})"), 200);
  // A stop has to name its run.
  EXPECT_EQ(post(stop, "{}"), 400);
  EXPECT_EQ(post(jobs, R"({"runId":2,"instance":1,"tierId":8})"), 200);

  // The registration plus the two reports of run 2. Had run 1 still been reported, its entries
  // would come first and the list of runs would begin with 1.
  ASSERT_TRUE(service_.WaitFor(3));
  auto got = service_.Requests();
  std::vector<std::uint64_t> runs;
  for (std::size_t i = 1; i < got.size(); ++i) {
    Report r;
    ASSERT_THAT(jsoncodec::Decode(got[i].body, r), wyrtest::IsOk());
    runs.push_back(r.ID);
  }
  EXPECT_THAT(runs, ElementsAre(2u, 2u));
}

}  // namespace
