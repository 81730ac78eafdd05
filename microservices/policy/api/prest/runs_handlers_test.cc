// The manual start and the run history through the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "microservices/policy/api/prest/testing.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// Drives the endpoints for starting, listing, detailing, counting and stopping runs through the
// server, and checks the answers against the run history rows behind them. The fixture supplies an
// agent, a cloud account and a policy in the database, a fake agent that takes the job and stop
// calls, and a mock cluster that collects the reporting events. A test that needs runs adds a tier
// first, because a run row carries the tier's id, then posts JSON and compares status, body and
// stored row. Ids, counts and deltas travel as quoted text in the requests.
constexpr char kAgentID[] = "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f11";
constexpr char kJSON[] = "application/json; charset=UTF-8";

// Owns the fake agent and the mock cluster for one test, and keeps the ids of the account and
// policy that SetUp inserts so that AddTier can refer to them.
class RunHandlersTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto agent =
        wyrsql::AddToAgentsListJournal(DB(), kAgentID, "agent-1", false, agent_.Host(), "f1", {});
    ASSERT_THAT(agent, wyrtest::IsOk());
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_THAT(account, wyrtest::IsOk());
    // Read only after the assertion above, since the result holds no account id when the insert
    // failed.
    account_ = *account;
    auto pol = wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "pol-1", "d", 1, "{}", 0, 1});
    ASSERT_THAT(pol, wyrtest::IsOk());
    policy_ = pol->PolicyID;
    // Installs a client with a three-second limit for the whole process, which is why TearDown
    // takes it out again.
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::seconds(3)));
    // The topic is created before the engine gets the producer options, so it exists by the time a
    // run reports its first event.
    cluster_.CreateTopic(policy::kReportingEventsTopic);
    policy::SetRunEventOptions(Engine(), cluster_.ProducerOptions());
  }
  // Undoes the engine options and the global client before the base class tears down. Both lead to
  // the cluster and agent members, which are destroyed after this, so a later test must not
  // inherit them.
  void TearDown() override {
    policy::SetRunEventOptions(Engine(), mq::Options{});
    qor2agent::SetForTest(nullptr);
    HandlerTest::TearDown();
  }

  // Inserts an active tier bound to the fixture's agent, account and policy. The volume name also
  // forms the secondary one, so "vol-a" is paired with "sec-vol-a". Failures are reported with
  // EXPECT, because ASSERT cannot be used in a function that returns a value, and the caller then
  // gets 0.
  qalmsg::TierIDT AddTier(const std::string& volume) {
    qalmsg::DbTier t;
    t.AgentID = kAgentID;
    t.PrimaryVolume = volume;
    t.SecondaryVolume = "sec-" + volume;
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.Active = 1;
    t.PolicyID = policy_;
    t.IsRecall = 0;
    t.Schedule = R"({"type":"weekly","startdate":"3","starttime":"60","duration":"5"})";
    // The next run and stop are fixed dates, an hour apart, so the stored tier does not depend on
    // the clock.
    t.NextRun = wyrtime::Date(2027, 3, 1, 1, 0, 0, 0, wyrtime::Zone::UTC());
    t.NextStopRun = wyrtime::Date(2027, 3, 1, 2, 0, 0, 0, wyrtime::Zone::UTC());
    auto tx = DB().Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    EXPECT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }
  // Writes a history row straight to the database, so even a "running" run made here has had no
  // job sent to the agent by this helper. Every run gets the same start time, so the order of a
  // list in these tests cannot come from the times.
  qalmsg::RunIDT AddRun(qalmsg::TierIDT tier, const std::string& status, std::uint64_t files = 0,
                        std::uint64_t bytes = 0) {
    qalmsg::DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier;
    r.StartTime = r.EndTime = r.LastUpdateTime =
        wyrtime::Date(2026, 5, 1, 10, 0, 0, 0, wyrtime::Zone::UTC());
    r.Status = status;
    r.TriggerSource = "manual";
    r.PolicyID = policy_;
    r.FilesMigrated = files;
    r.DataSize = bytes;
    auto got = wyrsql::AddToRunHistoryJournal(DB(), r);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->ID : 0;
  }
  // Reads the stored row afresh on each call, so a test sees what a handler has just changed. A
  // failed lookup is reported and gives an empty row.
  qalmsg::DbRunHistory Row(qalmsg::RunIDT id) {
    auto r = wyrsql::FindByRunIDInRunHistory(DB(), id);
    EXPECT_THAT(r, wyrtest::IsOk());
    return r.ok() ? *r : qalmsg::DbRunHistory{};
  }
  // Sends the body with the given role. The default serves the list, details and counter calls,
  // while the trigger and stop tests pass "executeadmin". A transport failure is reported and
  // gives a default reply, so the checks that follow can still run.
  restclient::Reply Post(const std::string& path, const std::string& body,
                         const char* roles = "readadmin") {
    auto got = Client().Post(path, body, Auth(roles));
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : restclient::Reply{};
  }
  // Gives the exact error body, including the newline that ends it, for whole-string comparison.
  // The arguments are not escaped, so they must not contain quotes or backslashes.
  static std::string ErrorBody(const std::string& code, const std::string& msg,
                               const std::string& detail) {
    return R"({"error":{"code":")" + code + R"(","message":")" + msg + R"(","detail":")" + detail +
           "\"}}\n";
  }
  // The run ids of a list answer, in its order, and its end mark.
  static std::string Ids(const std::string& body) {
    std::string out;
    // The pattern includes the opening brace, so it matches the start of an entry and not the
    // "jobId" inside it. Adding 7, the pattern's length, moves to the first character of the id,
    // and the next search goes on from there. Entries 4 and 5 on a last page give "4,5,EOF".
    for (std::size_t at = 0; (at = body.find(R"({"id":")", at)) != std::string::npos;) {
      at += 7;
      out += body.substr(at, body.find('"', at) - at) + ",";
    }
    return out + (body.find(R"("eofReached":"TRUE")") != std::string::npos ? "EOF" : "more");
  }

  fakepeer::FakeAgent agent_{fakepeer::FakeAgent::Options{.tls = false}};
  mockcluster::MockCluster cluster_;
  qalmsg::CloudAccountIDT account_ = 0;
  qalmsg::PolicyIDT policy_ = 0;
};

// Two triggers for one tier must yield one run: the second answers with the first run's id and
// "exists", and neither a second job nor a second event appears.
TEST_F(RunHandlersTest, TriggerStartsOnceThenAnswersTheActiveRun) {
  agent_.server().On(std::string(fakepeer::kJobs), fakepeer::Reply{});
  const qalmsg::TierIDT tier = AddTier("vol-a");
  const std::string body = R"({"id":")" + std::to_string(tier) + R"("})";
  auto first = Post("/api/v1/policy/tiers/trigger_job", body, "executeadmin");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), kJSON);
  const std::string prefix = R"({"id":")";
  ASSERT_EQ(first.body.rfind(prefix, 0), 0u) << first.body;
  // The id starts at offset 7, right after the prefix, and ends at the next quote.
  const std::string run = first.body.substr(7, first.body.find('"', 7) - 7);
  EXPECT_EQ(first.body, prefix + run +
                            R"(","status":"running"})"
                            "\n");
  // The run was made by the handler and not by AddRun, so these values show what a manual start
  // stores.
  const qalmsg::DbRunHistory row = Row(std::stoull(run));
  EXPECT_EQ(row.Status, "running");
  EXPECT_EQ(row.TriggerSource, "manual");
  EXPECT_EQ(row.Instance, 1u);
  EXPECT_EQ(row.ClTierID, tier);

  auto second = Post("/api/v1/policy/tiers/trigger_job", body, "executeadmin");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, prefix + run +
                             R"(","status":"exists"})"
                             "\n");
  int jobs = 0;
  // Adds 1 for each request whose target is the jobs path, so other calls to the agent do not
  // affect the count.
  for (const auto& req : agent_.server().Requests()) jobs += req.target == fakepeer::kJobs;
  EXPECT_EQ(jobs, 1);
  // Asks for two events while expecting one, so that an extra event would show up in the size.
  EXPECT_EQ(cluster_.ReadBack(policy::kReportingEventsTopic, 2, std::chrono::seconds(2)).size(),
            1u);
}

TEST_F(RunHandlersTest, TriggerRefusals) {
  const qalmsg::TierIDT tier = AddTier("vol-b");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"id":"2147483648"})", 500,
       ErrorBody("ErrUnknownClTier", "Cloud tier information is not available to QOR",
                 "Cloud tier ID too big, incorrect ID: 2147483648")},
      {"", 400, ""},
      {R"({"id":"+1"})", 500, ""},
  };
  for (const Case& c : cases) {
    auto reply = Post("/api/v1/policy/tiers/trigger_job", c.body, "executeadmin");
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer);
    }
  }
  // The agent down: the run stays, "failed".
  agent_.server().Stop();
  auto reply = Post("/api/v1/policy/tiers/trigger_job",
                    R"({"id":")" + std::to_string(tier) + R"("})", "executeadmin");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_NE(reply.body.find("ErrContactingAgentFailed"), std::string::npos) << reply.body;
  std::string status;
  // Looks the row up by tier because the error answer gives no run id to pass to Row.
  ASSERT_EQ(DB().db()
                .QueryRow("SELECT status FROM policy_runhistory WHERE cloudtierid = ?", tier)
                .Scan(&status),
            nullptr);
  EXPECT_EQ(status, "failed");
}

TEST_F(RunHandlersTest, ListPagesBothWaysAndMarksTheEnd) {
  const qalmsg::TierIDT a = AddTier("vol-a"), b = AddTier("vol-b"), empty = AddTier("vol-c");
  std::vector<qalmsg::RunIDT> runs;
  // Runs 0 and 2 go to tier a, runs 1 and 3 to tier b, so a filtered list differs from the full
  // one.
  for (int i = 0; i < 4; ++i) runs.push_back(AddRun(i % 2 ? b : a, "completed"));
  auto id = [&](int i) { return std::to_string(runs[i]); };
  // Tier 0 means no filter, and a last run id of "0" means starting from the first page.
  auto query = [&](qalmsg::TierIDT tier, const std::string& last, const std::string& order,
                   const std::string& max) {
    auto reply = Post("/api/v1/policy/runs/get_list",
                      R"({"jobId":")" + std::to_string(tier) + R"(","lastRunId":")" + last +
                          R"(","order":")" + order + R"(","maxEntries":")" + max + R"("})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Ids(reply.body);
  };
  EXPECT_EQ(query(0, "0", "asc", "3"), id(0) + "," + id(1) + "," + id(2) + ",more");
  // The last run id is exclusive: after run 2 only run 3 is left. The order is accepted in either
  // case.
  EXPECT_EQ(query(0, id(2), "ASC", "3"), id(3) + ",EOF");
  // An empty order lists the newest first, so the first page of two is runs 3 and 2.
  EXPECT_EQ(query(0, "0", "", "2"), id(3) + "," + id(2) + ",more");
  // Two runs remain and the page holds two, yet the end is marked, so a full page alone must not
  // be taken to mean that more follow.
  EXPECT_EQ(query(0, id(2), "Desc", "2"), id(1) + "," + id(0) + ",EOF");  // exactly full
  EXPECT_EQ(query(a, "0", "ASC", "5"), id(0) + "," + id(2) + ",EOF");
  // A page size of zero returns no ids and leaves the end unmarked, because runs still exist.
  EXPECT_EQ(query(0, "0", "ASC", "0"), "more");

  auto none = Post("/api/v1/policy/runs/get_list",
                   R"({"jobId":")" + std::to_string(empty) +
                       R"(","lastRunId":"0","order":"","maxEntries":"10"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("Content-Type"), kJSON);
  // A tier without runs gives null for the list, not an empty array, and still marks the end.
  EXPECT_EQ(none.body, "{\"runs\":null,\"eofReached\":\"TRUE\"}\n");

  // No body at all: every tier, oldest first.
  auto all = Post("/api/v1/policy/runs/get_list", "");
  EXPECT_EQ(Ids(all.body), id(0) + "," + id(1) + "," + id(2) + "," + id(3) + ",EOF");
  const qalmsg::DbRunHistory row = Row(runs[0]);
  // Checks one complete entry, with the times formatted from the stored row by the server's own
  // helper. The counts are quoted text even when zero.
  EXPECT_NE(all.body.find(R"({"id":")" + id(0) + R"(","jobId":")" + std::to_string(a) +
                          R"(","startTime":")" + internal::TimeText(row.StartTime) +
                          R"(","endTime":")" + internal::TimeText(row.EndTime) +
                          R"(","status":"completed","migratedFileCount":"0",)"
                          R"("migratedDataSize":"0"})"),
            std::string::npos)
      << all.body;
}

// Each bad field has its own message, which shows which check refused the request. An empty object
// fails on the tier id, although a request with no body at all is accepted as a full list.
TEST_F(RunHandlersTest, ListRefusesBadQueries) {
  struct Case {
    std::string body, code, message;
  } cases[] = {
      {"{}", "ErrInputError", "Error reading input data for cloud tier details request"},
      {R"({"jobId":"x","lastRunId":"0","maxEntries":"1"})", "ErrInputError",
       "Error reading input data for cloud tier details request"},
      {R"({"jobId":"0","lastRunId":"-1","maxEntries":"1"})", "ErrInputError",
       "Error reading input data for last run id from get runs list request"},
      {R"({"jobId":"0","lastRunId":"0","maxEntries":"-1"})", "ErrInputError",
       "Error reading input data for maximum entries from get runs list request"},
      {R"({"jobId":"0","lastRunId":"0","maxEntries":"1","order":"up"})", "ErrInvalidInputFormat",
       "Invalid input setting for order"},
      {"[", "ErrInvalidInputFormat", "Error decoding run history request details"},
  };
  for (const Case& c : cases) {
    auto reply = Post("/api/v1/policy/runs/get_list", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_NE(reply.body.find(R"("code":")" + c.code + R"(")"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
  }
  // 65536 is one past the largest 16-bit unsigned value and is refused with its own detail text;
  // 65535 below is the largest page size that passes.
  auto big =
      Post("/api/v1/policy/runs/get_list", R"({"jobId":"0","lastRunId":"0","maxEntries":"65536"})");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body,
            ErrorBody("ErrInputError", "An error occurred while reading the input request",
                      "Invalid value passed for maximum entries(too big)"));
  EXPECT_EQ(
      Post("/api/v1/policy/runs/get_list", R"({"jobId":"0","lastRunId":"0","maxEntries":"65535"})")
          .status,
      200);
}

// In the details answer the two estimate fields are bare numbers, while the ids and the file count
// are quoted. The whole body is compared, so field order and the final newline count as well.
TEST_F(RunHandlersTest, DetailsCarryTheEstimateAsNumbers) {
  const qalmsg::TierIDT tier = AddTier("vol-a");
  const qalmsg::RunIDT run = AddRun(tier, "completed", 12);
  // AddRun does not set the estimate columns, so they are filled in directly before the row is
  // read.
  auto r = DB().db().Exec(
      "UPDATE policy_runhistory SET estimatedspace = 4096, "
      "estimateforrecall = 1 WHERE id = " +
      std::to_string(run));
  ASSERT_TRUE(r.ok());
  const qalmsg::DbRunHistory row = Row(run);
  auto reply = Post("/api/v1/policy/runs/get_details", R"({"id":")" + std::to_string(run) + "\"}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), kJSON);
  EXPECT_EQ(reply.body, R"({"id":")" + std::to_string(run) + R"(","jobid":")" +
                            std::to_string(tier) + R"(","starttime":")" +
                            internal::TimeText(row.StartTime) + R"(","endtime":")" +
                            internal::TimeText(row.EndTime) +
                            R"(","status":"completed","filesmigrated":"12",)"
                            R"("estimatedspace":4096,"estimatedspacetype":1})"
                            "\n");
  auto unknown = Post("/api/v1/policy/runs/get_details", R"({"id":"999999"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(unknown.body.find("Queried run details not found in WYR"), std::string::npos);
}

// Deltas are added to the stored counters, may be negative, and cannot take a counter below zero.
TEST_F(RunHandlersTest, CountersMoveBySignedDeltasFlooredAtZero) {
  const qalmsg::TierIDT tier = AddTier("vol-a");
  auto update = [&](qalmsg::RunIDT run, const std::string& files, const std::string& bytes) {
    return Post("/api/v1/policy/runs/update_migration_stats",
                R"({"runID":")" + std::to_string(run) + R"(","fileCountDelta":")" + files +
                    R"(","dataSizeDelta":")" + bytes + R"("})");
  };
  // No run with this id has been added, yet two zero deltas succeed with an empty body and no
  // content type.
  auto zero = update(987654, "0", "0");
  EXPECT_EQ(zero.status, 200);
  EXPECT_EQ(zero.body, "");
  EXPECT_EQ(zero.Header("Content-Type"), std::nullopt);

  const qalmsg::RunIDT grow = AddRun(tier, "completed", 10, 1000);
  // A leading plus is accepted: 10 + 7 gives 17 files and 1000 + 4096 gives 5096 bytes.
  EXPECT_EQ(update(grow, "+7", "4096").status, 200);
  EXPECT_EQ(Row(grow).FilesMigrated, 17u);
  EXPECT_EQ(Row(grow).DataSize, 5096u);
  // The update time is stored in whole seconds.
  EXPECT_EQ(Row(grow).LastUpdateTime.Nanosecond(), 0);

  const qalmsg::RunIDT shrink = AddRun(tier, "completed", 10, 3);
  // Each counter is floored by itself: 10 - 4 leaves 6 files, while 3 - 5 stops at 0 bytes.
  EXPECT_EQ(update(shrink, "-4", "-5").status, 200);
  EXPECT_EQ(Row(shrink).FilesMigrated, 6u);
  EXPECT_EQ(Row(shrink).DataSize, 0u);

  const qalmsg::RunIDT busy = AddRun(tier, "running");
  std::vector<std::thread> threads;
  // Eight updates run at once, adding 1 file and 2 bytes each, so the totals must be 8 and 16. An
  // update that overwrote another's result would leave them lower. The lambdas hold references to
  // locals, so the threads are joined before the row is read.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)update(busy, "1", "2"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Row(busy).FilesMigrated, 8u);
  EXPECT_EQ(Row(busy).DataSize, 16u);

  // The data size is read first.
  auto bad = update(grow, "", "x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Incorrect input file count: x"), std::string::npos) << bad.body;
  // With a valid size the empty file count is reached and refused, so the message ends with
  // nothing after the colon.
  auto badCount = update(grow, "", "1");
  EXPECT_NE(badCount.body.find("Incorrect input file count: "), std::string::npos) << badCount.body;
}

// The stored status becomes "stopped" whether or not the agent accepts the stop; only the answer
// to the caller differs.
TEST_F(RunHandlersTest, StopMarksTheRunStoppedEvenWhenTheAgentRefuses) {
  const qalmsg::TierIDT tier = AddTier("vol-a");
  auto stop = [&](qalmsg::RunIDT run, const std::string& status = "stopped") {
    return Post("/api/v1/policy/jobs/mgmt_update_job_status",
                R"({"runId":")" + std::to_string(run) + R"(","status":")" + status + R"("})",
                "executeadmin");
  };
  agent_.server().On(std::string(fakepeer::kStopJob), fakepeer::Reply{});
  const qalmsg::RunIDT up = AddRun(tier, "running");
  auto ok = stop(up);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(Row(up).Status, "stopped");
  EXPECT_EQ(cluster_.ReadBack(policy::kReportingEventsTopic, 2, std::chrono::seconds(2)).size(),
            1u);

  fakepeer::Reply refuse;
  refuse.status = 503;
  refuse.body = "busy";
  // Replaces the accepting reply for the same path, so the next stop meets a 503 from the agent,
  // which reaches the caller as 429.
  agent_.server().On(std::string(fakepeer::kStopJob), refuse);
  const qalmsg::RunIDT down = AddRun(tier, "running");
  // Taken before the stop, so that the later comparison shows the end time was rewritten despite
  // the refusal.
  const wyrtime::Time before = Row(down).EndTime;
  auto refused = stop(down);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(refused.body.find("ErrDBAccessFailed"), std::string::npos) << refused.body;
  EXPECT_EQ(Row(down).Status, "stopped");
  EXPECT_NE(Row(down).EndTime.String(), before.String());
  EXPECT_EQ(cluster_.ReadBack(policy::kReportingEventsTopic, 2, std::chrono::seconds(2)).size(),
            1u);

  EXPECT_EQ(
      Post("/api/v1/policy/jobs/mgmt_update_job_status", R"({"runId":"x"})", "executeadmin").status,
      500);
  const qalmsg::RunIDT other = AddRun(tier, "running");
  // The status is matched by case: "Stopped" is refused and the run's row stays "running".
  EXPECT_NE(stop(other, "Stopped").status, 200);
  EXPECT_EQ(Row(other).Status, "running");
}

}  // namespace
}  // namespace prest
