#include "microservices/common/policy/watchdogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/policy/qor2agent/jobcontrol.h"
#include "microservices/common/policy/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using namespace std::chrono_literals;
using test::Describe;
using test::Now;

class WatchdogsTest : public test::RunDBTest {
 protected:
  // A run of a tier of its own, last heard of `silent` ago.
  qalmsg::RunIDT SilentRun(wyrtime::Duration silent, const std::string& status = "running",
                           std::uint32_t instance = 1) {
    return AddRun(AddTier("{}"), status, instance, Now().Add(-silent));
  }
  std::vector<qor2agent::JobStatusRequestT> Asked() {
    std::vector<qor2agent::JobStatusRequestT> out;
    for (const auto& r : AgentRequests(fakepeer::kRunStatus)) {
      qor2agent::JobStatusRequestT q;
      EXPECT_EQ(jsoncodec::Decode(r.body, q), nullptr);
      out.push_back(q);
    }
    return out;
  }
  std::string IntegrityStatus() {
    std::string status;
    EXPECT_EQ(db_.db()
                  .QueryRow("SELECT status FROM integrity_runhistory ORDER BY id DESC LIMIT 1")
                  .Scan(&status),
              nullptr);
    return status;
  }
};

TEST_F(WatchdogsTest, OnlyRunsExactlyRunningAndSilentForHalfAnHourAreAsked) {
  const qalmsg::RunIDT young = SilentRun(1799s);
  const qalmsg::RunIDT silent = SilentRun(1800s, "running", 2);
  const qalmsg::RunIDT offline = SilentRun(10h, "volume offline");
  const qalmsg::RunIDT capital = SilentRun(10h, "Running");
  JobManagerPass(*engine_);
  auto asked = Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].RunID, silent);
  EXPECT_EQ(asked[0].Instance, 2u);  // the listed run's instance
  // The agent says it still runs: a fresh last update, no end, published.
  EXPECT_EQ(Row(silent).Status, "running");
  EXPECT_TRUE(Row(silent).LastUpdateTime.Equal(Now()));
  for (qalmsg::RunIDT r : {young, offline, capital}) {
    EXPECT_FALSE(Row(r).LastUpdateTime.Equal(Now())) << r;
  }
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Decoded(events[0]).ID, silent);
  // Asked again only after another silent half hour.
  JobManagerPass(*engine_);
  EXPECT_EQ(Asked().size(), 1u);
}

TEST_F(WatchdogsTest, AnAnswerIsStoredAndPublished) {
  const qalmsg::RunIDT run = SilentRun(2h);
  Exec("UPDATE policy_runhistory SET errordetails = 'old', estimatedspace = 77");
  agent().On(
      std::string(fakepeer::kRunStatus),
      fakepeer::Reply::Json(R"({"runId":)" + std::to_string(run) + R"(,"status":"completed"})"));
  JobManagerPass(*engine_);
  const qalmsg::DbRunHistory row = Row(run);
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.ErrorDetails, "");
  EXPECT_TRUE(row.EndTime.Equal(Now()));
  EXPECT_EQ(row.EstimatedSpace, 77u);
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Decoded(events[0]).Status, "completed");
}

// No usable answer: "unknown" with the silent stretch in the details, the
// end time kept, one event, and the run is not asked about again.
TEST_F(WatchdogsTest, NoAnswerMarksTheRunUnknown) {
  struct Case {
    const char* name;
    fakepeer::Reply reply;
  } cases[] = {
      {"reply without status", fakepeer::Reply::Json(R"({"runId":1})")},
      {"agent unreachable", fakepeer::Reply::Json("down", 503)},
  };
  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qalmsg::RunIDT run = SilentRun(1h);
    agent().On(std::string(fakepeer::kRunStatus), c.reply);
    agent().ClearRecords();
    JobManagerPass(*engine_);
    const qalmsg::DbRunHistory row = Row(run);
    EXPECT_EQ(row.Status, "unknown");
    EXPECT_EQ(row.ErrorDetails,
              "No update from agent for run from 2027-03-10 13:00:00 +0000 UTC till 2027-03-10 "
              "14:00:00 +0000 UTC");
    EXPECT_TRUE(row.EndTime.Equal(Now().Add(-1h)));
    EXPECT_TRUE(row.LastUpdateTime.Equal(Now()));
    auto all = Events(++events);
    ASSERT_EQ(all.size(), events);
    EXPECT_EQ(Decoded(all.back()).Status, "unknown");
    EXPECT_EQ(Decoded(all.back()).ID, run);
    JobManagerPass(*engine_);
    EXPECT_EQ(Asked().size(), 1u);
  }
}

TEST_F(WatchdogsTest, IntegrityRunUnreportedAfterMoreThanFifteenMinutes) {
  wyrtest::LogCapture log;
  IntegrityManagerPass(*engine_);  // no "Running" row: nothing changes
  EXPECT_NE(log.Text().find("Trigger qorintegrity check timer, err "), std::string::npos);
  EXPECT_NE(log.Text().find("No row found for running status in integrity_runhistory"),
            std::string::npos);
  ASSERT_EQ(wyrsql::AddToIntegrityRunHistoryJournal(db_, "Running"), nullptr);
  clock_.Advance(900s);
  IntegrityManagerPass(*engine_);
  EXPECT_EQ(IntegrityStatus(), "Running");
  clock_.Advance(1s);
  IntegrityManagerPass(*engine_);
  EXPECT_EQ(IntegrityStatus(), "UnReported");
  std::string end;
  ASSERT_EQ(db_.db().QueryRow("SELECT endtime FROM integrity_runhistory").Scan(&end), nullptr);
  EXPECT_EQ(end, "2027-03-10 14:15:01");
}

// The first pass one period after the start; a pass that outlasts the
// period is followed by one more at once, the ticks beyond dropped.
TEST_F(WatchdogsTest, LoopTicksAndAStopThatWaitsForTheAgent) {
  const qalmsg::RunIDT run = SilentRun(1h);
  fakepeer::Reply slow =
      fakepeer::Reply::Json(R"({"runId":)" + std::to_string(run) + R"(,"status":"running"})");
  slow.delay = 400ms;
  agent().On(std::string(fakepeer::kRunStatus), slow);
  JobManagerStart(*engine_);
  JobManagerStart(*engine_);  // once only
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(29s);
  EXPECT_EQ(WatchdogPasses(*engine_, Watchdog::kJob), 0u);
  EXPECT_TRUE(agent().Requests().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(agent().WaitFor(1));
  clock_.Advance(90s);  // three ticks fall during the agent call
  ASSERT_TRUE(WaitForWatchdogPasses(*engine_, Watchdog::kJob, 2, 10s));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(WatchdogPasses(*engine_, Watchdog::kJob), 2u);
  EXPECT_EQ(Asked().size(), 1u);  // answered 90 s ago: not silent

  // A stop during the agent call returns once the pass has stored the
  // answer.
  clock_.Advance(1h);
  ASSERT_TRUE(agent().WaitFor(2));
  JobManagerStop(*engine_);
  EXPECT_EQ(WatchdogPasses(*engine_, Watchdog::kJob), 3u);
  EXPECT_TRUE(Row(run).LastUpdateTime.Equal(clock_.Now()));
  JobManagerStop(*engine_);  // a second stop returns at once
}

TEST_F(WatchdogsTest, IntegrityLoop) {
  ASSERT_EQ(wyrsql::AddToIntegrityRunHistoryJournal(db_, "Running"), nullptr);
  InitIntegrityRunHistoryStart(*engine_);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(900s);
  ASSERT_TRUE(WaitForWatchdogPasses(*engine_, Watchdog::kIntegrity, 1, 10s));
  EXPECT_EQ(IntegrityStatus(), "Running");
  clock_.Advance(900s);
  ASSERT_TRUE(WaitForWatchdogPasses(*engine_, Watchdog::kIntegrity, 2, 10s));
  EXPECT_EQ(IntegrityStatus(), "UnReported");
  InitIntegrityRunHistoryStop(*engine_);
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

}  // namespace
}  // namespace policy
