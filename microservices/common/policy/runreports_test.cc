/*
 * Runs the report functions against a real run-history table, a mock message cluster and a fake
 * agent, all supplied by the base fixture. A typical test adds a run, sends a report or a stop,
 * then compares three things: the returned error as text, the row as stored, and the events
 * published so far. The clock is set by the tests, so stored times can be compared exactly.
 * Several tests count events to show that a refused or failed call published nothing.
 */
#include "microservices/common/policy/runreports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/policy/testing.h"

namespace policy {
namespace {

using namespace std::chrono_literals;
using test::At;
using test::Describe;
using test::Now;

class RunReportsTest : public test::RunDBTest {
 protected:
  // The base set-up can skip or fail the test, and no tier can be added then, so the rest is left
  // out.
  void SetUp() override {
    test::RunDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tier_ = AddTier("{}");
  }
  // The default instance of 1 matches the one AddRun gives a run by default, so a plain Report is
  // accepted.
  qalmsg::UpdateJobStatusWithInstanceRequest Report(qalmsg::RunIDT run, std::string status,
                                                    std::uint32_t instance = 1) {
    qalmsg::UpdateJobStatusWithInstanceRequest r;
    r.ID = run;
    r.Instance = instance;
    r.Status = std::move(status);
    return r;
  }
  // Writes columns directly, past the code under test, to give a row known values beforehand. The
  // text goes into the statement as it is.
  void Set(qalmsg::RunIDT run, const std::string& assignments) {
    Exec("UPDATE policy_runhistory SET " + assignments + " WHERE id = " + std::to_string(run));
  }

  qalmsg::TierIDT tier_ = 0;
};

TEST_F(RunReportsTest, ConvertRunIDFromStr) {
  // The limit is tested from both sides: 18446744073709551615 is 2^64 - 1 and fits, one more does
  // not. Signs, blanks and trailing letters must fail and not be skipped.
  struct Case {
    const char* text;
    bool ok;
    qalmsg::RunIDT want;
  } cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, 18446744073709551615u},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1a", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ConvertRunIDFromStr(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      continue;
    }
    const wyrerr::ErrorT* e = wyrerr::AsErrorT(got.err());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Describe(got.err()),
              std::string("ErrUnknownRunInfo|Incorrect input for run ID: ") + c.text);
    EXPECT_EQ(e->OrigErrs().size(), 1u);  // the parse failure
  }
}

// Only the instance orders reports: an older one is ignored as a success,
// a newer one refused; the tier test comes before either.
TEST_F(RunReportsTest, TierThenInstanceDecideWhetherAReportCounts) {
  // Instance 2 leaves room for an older report (1) and a newer one (3).
  const qalmsg::RunIDT run = AddRun(tier_, "running", 2);
  const qalmsg::TierIDT other = AddTier("{}");
  const std::string r = std::to_string(run);
  // The order matters: the cases share one run, and the accepted report comes last because the
  // earlier ones expect the row to be still "running". The first case has both a wrong tier and an
  // old instance, so its tier error shows which test comes first.
  struct Case {
    qalmsg::TierIDT tier;
    std::uint32_t instance;
    std::string want;
    bool stored;
  } cases[] = {
      {other, 1,
       "ErrInternalError|tier ID mismatch for runid, Run: " + r +
           ", passed cloudtier: " + std::to_string(other) + ", expected: " + std::to_string(tier_),
       false},
      {tier_, 1, "ok", false},
      {tier_, 3,
       "ErrInputError|Instance mismatch for runid, ignoring update for Run: " + r +
           ", passed instance: 3, expected: 2",
       false},
      {tier_, 2, "ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(
        Describe(UpdateJobStatusFromAgent(*engine_, c.tier, Report(run, "failed", c.instance))),
        c.want);
    EXPECT_EQ(Row(run).Status, c.stored ? "failed" : "running");
  }
  EXPECT_EQ(Events(1).size(), 1u);  // the accepted one only
  EXPECT_EQ(Describe(UpdateJobStatusFromAgent(*engine_, tier_, Report(run + 100, "running"))),
            "ErrUnknownRunInfo|Queried run details not found in WYR");
}

TEST_F(RunReportsTest, StatusesAsStoredAndPublished) {
  std::string accented;
  // Each character takes two bytes, 500 in all. The limit of 200 characters therefore keeps 400
  // bytes, where a cut counted in bytes would keep only 100 characters.
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string status, details;
    std::uint64_t space;
    std::uint8_t kind;
    // The row afterwards.
    std::string wantStatus, wantDetails;
    // Whether the end time moves to the present. Of these statuses only "running" leaves it at
    // 13:00.
    bool ended;
    std::uint64_t wantSpace;
    std::uint8_t wantKind;
  } cases[] = {
      {"running clears the details", "running", "", 9, 1, "running", "", false, 77, 3},
      {"completed keeps a zero estimate", "completed", "ignored", 0, 0, "completed", "old", true,
       77, 3},
      {"completed stores an estimate", "completed", "", 5, 2, "completed", "old", true, 5, 2},
      {"Completed is another status", "Completed", "d", 5, 2, "Completed", "d", true, 77, 3},
      {"empty status", "", "gone", 0, 0, "", "gone", true, 77, 3},
      {"details cut to 200 characters", "failed", accented, 0, 0, "failed", accented.substr(0, 400),
       true, 77, 3},
  };
  // Events accumulate over the cases, so each one waits for one more than the last and looks at
  // the newest.
  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qalmsg::RunIDT run = AddRun(tier_, "running", 1, At(13, 0, 0));
    // Values that differ from what the reports send, so that a kept column can be told from a
    // written one. "completed" with a zero estimate must leave 77 and 3, with 5 and kind 2 it must
    // replace both, and in either case 'old' stays in the details.
    Set(run, "errordetails = 'old', estimatedspace = 77, estimateforrecall = 3");
    auto r = Report(run, c.status);
    r.ErrorDetails = c.details;
    r.EstimatedSpace = c.space;
    r.EstimateForRecall = c.kind;
    ASSERT_EQ(Describe(UpdateJobStatusFromAgent(*engine_, tier_, r)), "ok");
    const qalmsg::DbRunHistory row = Row(run);
    EXPECT_EQ(row.Status, c.wantStatus);
    EXPECT_EQ(row.ErrorDetails, c.wantDetails);
    EXPECT_TRUE(row.LastUpdateTime.Equal(Now()));
    EXPECT_TRUE(row.EndTime.Equal(c.ended ? Now() : At(13, 0, 0)));
    EXPECT_EQ(row.EstimatedSpace, c.wantSpace);
    EXPECT_EQ(row.EstimateForRecall, c.wantKind);
    auto all = Events(++events);
    ASSERT_EQ(all.size(), events);
    const qalmsg::DbRunHistory sent = Decoded(all.back());
    EXPECT_EQ(sent.ID, run);
    EXPECT_EQ(sent.Status, c.wantStatus);
    EXPECT_EQ(sent.ErrorDetails, c.wantDetails);
    EXPECT_EQ(sent.PolicyID, 0u);
  }
}

// A status the column cannot hold is refused before anything is written.
TEST_F(RunReportsTest, StatusOverThirtyTwoCharactersIsRefused) {
  const qalmsg::RunIDT run = AddRun(tier_);
  // Exactly 32 characters is still accepted. The refused report below must leave this status in
  // the row and add no event to the one published here.
  EXPECT_EQ(Describe(UpdateJobStatusFromAgent(*engine_, tier_, Report(run, std::string(32, 's')))),
            "ok");
  const std::string r = std::to_string(run);
  EXPECT_EQ(Describe(UpdateJobStatusFromAgent(*engine_, tier_, Report(run, std::string(40, 't')))),
            "ErrInputError|Status too long for run: " + r + ", 40 characters, at most 32");
  EXPECT_EQ(Row(run).Status, std::string(32, 's'));
  EXPECT_EQ(Events(1).size(), 1u);
}

TEST_F(RunReportsTest, OneReportTwiceWithinASecondPublishesTwice) {
  const qalmsg::RunIDT run = AddRun(tier_);
  ASSERT_EQ(UpdateJobStatusFromAgent(*engine_, tier_, Report(run, "running")), nullptr);
  // The clock moves, but stays within the same second, so both rows read back are equal. The
  // second event must still be sent: equal content is no reason to drop it.
  clock_.Advance(300ms);
  ASSERT_EQ(UpdateJobStatusFromAgent(*engine_, tier_, Report(run, "running")), nullptr);
  auto events = Events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], events[1]);  // the row to the second, twice
}

TEST_F(RunReportsTest, BrokersDownTheReportIsStoredAndTheAgentToldSo) {
  const qalmsg::RunIDT run = AddRun(tier_);
  mc_->SetAllDown(true);
  EXPECT_EQ(Describe(UpdateJobStatusFromAgent(*engine_, tier_, Report(run, "failed"))),
            "ErrInternalError|Error initializing message queue sync producer");
  EXPECT_EQ(Row(run).Status, "failed");
  // A failed producer creation must not last: the next report publishes normally. The event lost
  // in between is not made up for, so the only one is "completed".
  mc_->SetAllDown(false);
  ASSERT_EQ(UpdateJobStatusFromAgent(*engine_, tier_, Report(run, "completed")), nullptr);
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Decoded(events[0]).Status, "completed");
}

TEST_F(RunReportsTest, ManagementStopRefusals) {
  // One run that has ended and one that is active, so that the refusal for the status passed in
  // and the one for the stored status are tested apart. The spelling "Stopped" fails even for the
  // active run.
  const qalmsg::RunIDT done = AddRun(tier_, "completed"), running = AddRun(tier_);
  EXPECT_EQ(Describe(UpdateJobStatusFromMgmt(*engine_, running, "Stopped")),
            "ErrNoRunningJobs|Invalid input status passed from management for run: " +
                std::to_string(running) + ", status: Stopped");
  EXPECT_EQ(Describe(UpdateJobStatusFromMgmt(*engine_, done, "stopped")),
            "ErrNoRunningJobs|Cannot stop a job which is not running for run: " +
                std::to_string(done) + ", status: stopped, current status: completed");
  EXPECT_EQ(Describe(UpdateJobStatusFromMgmt(*engine_, running + 100, "stopped")),
            "ErrUnknownRunInfo|Queried run details not found in WYR");
  // A refusal must come before both the write and the request to the agent.
  EXPECT_EQ(Row(running).Status, "running");
  EXPECT_TRUE(agent().Requests().empty());
}

// The row is "stopped" before the agent is asked: an unreachable agent
// leaves it so, unpublished, until the agent's next report.
TEST_F(RunReportsTest, ManagementStopWithTheAgentDownThenUp) {
  // The times start at 13:00, so that the end time moved by the stop can be told from the last
  // update time, which it leaves alone.
  const qalmsg::RunIDT run = AddRun(tier_, "running", 1, At(13, 0, 0));
  fakepeer::Reply down;
  down.status = 503;
  down.body = "unreachable";
  // One failing reply is queued, for the first stop only. Its body reappears as the agent's error
  // text in the message below.
  agent().Push(std::string(fakepeer::kStopJob), down);
  EXPECT_EQ(Describe(UpdateJobStatusFromMgmt(*engine_, run, "stopped")),
            "ErrDBAccessFailed|Error stopping job at agent with error unreachable");
  qalmsg::DbRunHistory row = Row(run);
  EXPECT_EQ(row.Status, "stopped");
  EXPECT_TRUE(row.EndTime.Equal(Now()));
  EXPECT_TRUE(row.LastUpdateTime.Equal(At(13, 0, 0)));
  EXPECT_TRUE(row.StopSource.empty());
  EXPECT_TRUE(Events(0).empty());
  // Puts the row back to "running"; without this the second stop would be refused. It also
  // publishes the first of the two events counted at the end.
  ASSERT_EQ(UpdateJobStatusFromAgent(*engine_, tier_, Report(run, "running")), nullptr);
  EXPECT_EQ(Row(run).Status, "running");

  ASSERT_EQ(UpdateJobStatusFromMgmt(*engine_, run, "stopped"), nullptr);
  EXPECT_EQ(AgentRequests(fakepeer::kStopJob).size(), 2u);
  auto events = Events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Decoded(events[1]).Status, "stopped");
}

TEST_F(RunReportsTest, MigrationStatisticsMoveBySignedDeltas) {
  // The clock stands 750 ms past the second, yet the row must show the second itself: rounding
  // would give the next one.
  clock_.Set(Now().Add(750ms));
  // The third case goes below zero in both counters (5 - 9 and 100 - 101) and must stop at 0. The
  // fourth reaches 0 exactly and has one zero delta, which must not trigger the shortcut for two
  // zeros.
  struct Case {
    std::uint64_t files, size;
    std::int64_t filesDelta, sizeDelta;
    std::uint64_t wantFiles, wantSize;
  } cases[] = {
      {10, 1000, 7, 4096, 17, 5096},
      {10, 1000, -3, -1, 7, 999},
      {5, 100, -9, -101, 0, 0},
      {5, 100, 0, -100, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + (c.filesDelta < 0 ? "" : "+") +
                 std::to_string(c.filesDelta));
    // The run has already ended, and its counters must move all the same while its status stays.
    const qalmsg::RunIDT run = AddRun(tier_, "completed", 1, At(13, 0, 0));
    Set(run,
        "filesmigrated = " + std::to_string(c.files) + ", datasize = " + std::to_string(c.size));
    ASSERT_EQ(UpdateRunMigrationDataStats(*engine_, run, c.filesDelta, c.sizeDelta), nullptr);
    const qalmsg::DbRunHistory row = Row(run);
    EXPECT_EQ(row.FilesMigrated, c.wantFiles);
    EXPECT_EQ(row.DataSize, c.wantSize);
    EXPECT_TRUE(row.LastUpdateTime.Equal(Now()));  // to the second
    EXPECT_EQ(row.Status, "completed");
  }
  // Both 0: not even looked up.
  EXPECT_EQ(UpdateRunMigrationDataStats(*engine_, 999999, 0, 0), nullptr);
  EXPECT_EQ(Describe(UpdateRunMigrationDataStats(*engine_, 999999, 1, 0)),
            "ErrUnknownRunInfo|Queried run details not found in WYR");
  EXPECT_TRUE(Events(0).empty());
}

TEST_F(RunReportsTest, ConcurrentMixedDeltasAllCount) {
  const qalmsg::RunIDT run = AddRun(tier_);
  // The start is high enough that no interleaving brings the size down to 0, where the lower bound
  // would swallow part of a delta and make the sum depend on the order.
  Set(run, "filesmigrated = 10000, datasize = 10000");
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  {
    // The threads join at the end of this block, so the row is read only after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          const std::int64_t d = i % 2 == 0 ? 7 : -3;
          if (UpdateRunMigrationDataStats(*engine_, run, d, -d) != nullptr) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const qalmsg::DbRunHistory row = Row(run);
  // Each thread adds 7 in 25 turns and takes 3 in the other 25, a net 100. Eight threads give 800,
  // so files end at 10800 and the size, moved the opposite way, at 9200. A lost update would show
  // as a different total. Halving `kEach` is exact only while it is even.
  EXPECT_EQ(row.FilesMigrated, 10000u + kThreads * (kEach / 2) * (7 - 3));
  EXPECT_EQ(row.DataSize, 10000u - kThreads * (kEach / 2) * (7 - 3));
}

}  // namespace
}  // namespace policy
