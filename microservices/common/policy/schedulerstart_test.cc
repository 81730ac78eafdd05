/*
 * Checks how the scheduler starts, fires and stops on a real database with a fake clock. The
 * fixture replaces the engine's run callbacks with recorders, so a test sees each start as
 * "T<tier>" and each stop as "S<tier>@<next start>". Time moves only when a test advances the
 * clock, one loop pass at a time. Start-up itself is judged by its returned error, the scheduler's
 * job list and the captured log.
 */
#include "microservices/common/policy/schedulerstart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "microservices/common/policy/testing.h"
#include "microservices/common/policy/tierschedules.h"
#include "microservices/common/schedule/schedule.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using namespace std::chrono_literals;
using test::Describe;

// The recorders run on the loop's thread while the test reads from its own, so the call list is
// shared under the mutex.
class SchedulerStartTest : public test::EngineDBTest {
 protected:
  void SetUp() override {
    test::EngineDBTest::SetUp();
    // When the base setup skipped or failed, the engine may not have been built, and using it here
    // would be undefined.
    if (IsSkipped() || HasFatalFailure()) return;
    engine_->SetScheduledRuns({
        [this](qalmsg::TierIDT tier) -> wyrerr::Err {
          std::lock_guard g(mu_);
          calls_.push_back("T" + std::to_string(tier));
          return start_err_;
        },
        [this](qalmsg::TierIDT tier, const wyrtime::Time& next) -> wyrerr::Err {
          std::lock_guard g(mu_);
          calls_.push_back("S" + std::to_string(tier) + "@" + next.UTC().Format("15:04"));
          return nullptr;
        },
    });
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Orders the view: the later in `ids`, the newer.
  void CreatedInOrder(const std::vector<qalmsg::TierIDT>& ids) {
    // The index becomes the last digit of the seconds, so this works for at most ten ids: index 3
    // gives 00:00:03.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Exec("UPDATE policy_tiers SET createtime = '2027-01-01 00:00:0" + std::to_string(i) +
           "' WHERE id = " + std::to_string(ids[i]));
    }
  }
  void Tick() {
    // The pass count is read before the clock moves, so that the wait is for a pass made after
    // this advance and not for an earlier one.
    const auto n = engine_->tierScheduler().Passes();
    clock_.Advance(schedule::kTickPeriod);
    ASSERT_TRUE(engine_->tierScheduler().WaitForPasses(n + 1, 5s));
    // Waits until the loop sleeps on the clock again; otherwise the next advance could come before
    // it has begun its wait.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  testenv::ScopedTZ tz_{"UTC"};
  std::mutex mu_;
  std::vector<std::string> calls_;
  wyrerr::Err start_err_;
};

TEST_F(SchedulerStartTest, ABrokenThirdTierLeavesTwoEntriesAndNoLoop) {
  std::vector<qalmsg::TierIDT> ids;
  // 50400 seconds is 14:00, the time at which the fake clock starts.
  for (int i = 0; i < 5; ++i) ids.push_back(AddTier(R"({"type":"daily","starttime":"50400"})"));
  CreatedInOrder(ids);
  // Cuts the JSON short in the middle tier. Read newest first, the order is ids[4], ids[3],
  // ids[2], so two entries are made before the failure and the two oldest tiers are not reached.
  Exec("UPDATE policy_tiers SET schedule = '{\"type\"' WHERE id = " + std::to_string(ids[2]));
  wyrtest::LogCapture log;
  EXPECT_EQ(Describe(SchedulerStart(*engine_)),
            "ErrDBCorrupted|Error decoding schedule for tier: " + std::to_string(ids[2]) +
                ", DB seems to be corrupted");
  const auto jobs = engine_->tierScheduler().Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].clTierID, ids[4]);
  EXPECT_EQ(jobs[1].clTierID, ids[3]);
  EXPECT_NE(log.Text().find("Error during scheduler initialization"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("Error adding schedule for job: " + std::to_string(ids[2]) +
                            ", err: ErrDBCorrupted: Error decoding schedule"),
            std::string::npos)
      << log.Text();
  // The count is logged before the first entry is added, so it is 5 although only two were made.
  EXPECT_NE(log.Text().find("ReadExistingJobsAndSchedule: Number of jobs: 5"), std::string::npos);
  // No loop: nothing sleeps on the clock and a due entry is never called.
  EXPECT_EQ(clock_.Sleepers(), 0u);
  // The two entries kept are daily ones for 14:00, so an hour on they would have been called had a
  // loop been running.
  clock_.Advance(1h);
  EXPECT_EQ(clock_.Sleepers(), 0u);
  EXPECT_TRUE(Calls().empty());
  // The list operations still work, and the stop returns at once, twice.
  EXPECT_EQ(engine_->tierScheduler().DeleteSchedule(ids[4]), nullptr);
  SchedulerStop(*engine_);
  SchedulerStop(*engine_);
}

TEST_F(SchedulerStartTest, NoTiersLoopRunsAndFiresNewEntries) {
  ASSERT_EQ(SchedulerStart(*engine_), nullptr);
  // The loop must be asleep before the first tick, or the advance could be missed.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
  Tick();
  EXPECT_TRUE(Calls().empty());
  // As tier creation adds one: due now, stop an hour on.
  engine_->tierScheduler().AddNewSchedule(
      7, test::Now(), wyrtime::Date(2027, 3, 10, 14, 0, 9, 0, wyrtime::Zone::UTC()));
  start_err_ = wyrerr::New(wyrerr::ErrContactingAgentFailed, "down");
  Tick();
  // The start's error is the callback's: the loop retries it 300 s later.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"T7", "S7@14:05"}));
  EXPECT_EQ(engine_->tierScheduler().Jobs()[0].runAttemptCount, 1u);
  SchedulerStop(*engine_);
  // The stop has joined the thread, so nothing may be left waiting on the clock.
  EXPECT_EQ(clock_.Sleepers(), 0u);
  SchedulerStop(*engine_);
}

TEST_F(SchedulerStartTest, StoredTiersAreScheduledNewestFirst) {
  const qalmsg::TierIDT a = AddTier(R"({"type":"daily","starttime":"50400"})");
  const qalmsg::TierIDT b = AddTier(R"({"type":"none"})");
  CreatedInOrder({a, b});
  ASSERT_EQ(SchedulerStart(*engine_), nullptr);
  const auto jobs = engine_->tierScheduler().Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // A schedule of type "none" still gets its entry in the list, but the tick below must not start
  // it.
  EXPECT_EQ(jobs[0].clTierID, b);
  EXPECT_EQ(jobs[1].clTierID, a);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Tick();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"T" + std::to_string(a)}));
}

// The start-up reads the schedules in its one read of the view, not tier
// by tier: the entries and lines are those of the tier-by-tier addition.
TEST_F(SchedulerStartTest, OneReadGivesEveryEntryAsTheTierByTierAddition) {
  // The last text has a second JSON value after the first. Start-up has to accept it and make the
  // same entry as the single addition does.
  const char* schedules[] = {
      R"({"type":"daily","starttime":"50400","duration":"90"})",
      R"({"type":"weekly","startdate":"4","starttime":"36000"})",
      R"({"type":"once","startdate":"2027-Mar-12","starttime":"0","duration":"5"})",
      R"({"type":"none"})",
      R"({"type":"daily","starttime":"0"} {"type":"weekly"})",
  };
  std::vector<qalmsg::TierIDT> ids;
  for (const char* s : schedules) ids.push_back(AddTier(s));
  CreatedInOrder(ids);
  wyrtest::LogCapture log;
  ASSERT_EQ(SchedulerStart(*engine_), nullptr);
  SchedulerStop(*engine_);
  // The text is copied before the second engine adds its entries, so that engine's log lines
  // cannot satisfy the search below.
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("Retrieved details for tier ID"), 0) << "a read per tier:\n" << text;
  EXPECT_EQ(log.Count("ReadExistingJobsAndSchedule: start"), 1) << text;
  EXPECT_EQ(log.Count("ReadExistingJobsAndSchedule: Number of jobs: 5"), 1) << text;

  // A second engine on the same database and the same unmoved clock gives the expected entries. It
  // is filled from the last id back, because the lists are compared by index and the view gives
  // the newest first.
  Engine byTier(db_, clock_);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    ASSERT_EQ(AddTierSchedule(byTier, *it), nullptr);
  }
  const auto got = engine_->tierScheduler().Jobs();
  const auto want = byTier.tierScheduler().Jobs();
  ASSERT_EQ(got.size(), want.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].clTierID, want[i].clTierID);
    EXPECT_TRUE(got[i].nextTriggerTime.Identical(want[i].nextTriggerTime));
    EXPECT_TRUE(got[i].nextStopTime.Identical(want[i].nextStopTime));
    // Its line, in list order.
    const std::string line = "Adding a new schedule " + std::to_string(got[i].clTierID) +
                             " with trigger time " + got[i].nextTriggerTime.String() +
                             " and stop time " + got[i].nextStopTime.String();
    // Each search begins at the previous match, so lines logged in another order than the list's
    // are not found.
    const std::size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << text;
    if (found != std::string::npos) at = found;
  }
}

TEST(SchedulerTrigger, WithoutRunOperationsItFails) {
  // The database is never opened: the trigger's failure has to come before any use of it.
  wyrsql::SqlDB db;
  wyrtime::FakeClock clock;
  Engine e(db, clock);
  e.SetScheduledRuns({});
  trigger t(e);
  EXPECT_EQ(Describe(t.TriggerMethod(1)),
            "ErrInternalError|no run operations set for scheduled runs");
  EXPECT_EQ(Describe(t.StopMethod(1, clock.Now())),
            "ErrInternalError|no run operations set for scheduled runs");
  SchedulerStop(e);  // never started
}

}  // namespace
}  // namespace policy
