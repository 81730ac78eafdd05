// The engine's start and stop over its real tasks, seen through the fake
// clock's sleepers (one per task between passes) and the watchdogs' passes.
#include "microservices/common/policy/enginestart.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "microservices/common/policy/testing.h"
#include "microservices/common/policy/watchdogs.h"
#include "microservices/common/schedule/scheduler.h"

namespace policy {
namespace {

using namespace std::chrono_literals;

class EngineStartTest : public test::EngineDBTest {};

TEST_F(EngineStartTest, InitStartsTheTasksAndFiniEndsThemOnce) {
  AddTier(R"({"type":"daily","starttime":"50400"})");
  EXPECT_EQ(engine_->engineState(), 1);
  Fini(*engine_);  // before Init: nothing
  EXPECT_EQ(engine_->engineState(), 1);

  ASSERT_EQ(Init(*engine_), nullptr);
  EXPECT_EQ(engine_->engineState(), 2);
  // Job watchdog, file-status monitor, scheduler, ping-epoch task and
  // integrity watchdog.
  ASSERT_TRUE(clock_.WaitForSleepers(5));
  clock_.Advance(30s);
  ASSERT_TRUE(WaitForWatchdogPasses(*engine_, Watchdog::kJob, 1, 10s));

  // Two stops at once: one stops the tasks, the other waits and does nothing.
  std::thread other([&] { Fini(*engine_); });
  Fini(*engine_);
  other.join();
  EXPECT_EQ(engine_->engineState(), 4);
  EXPECT_EQ(clock_.Sleepers(), 0u);
  const auto passes = WatchdogPasses(*engine_, Watchdog::kJob);
  clock_.Advance(1h);
  EXPECT_EQ(WatchdogPasses(*engine_, Watchdog::kJob), passes);
  Fini(*engine_);
  EXPECT_EQ(engine_->engineState(), 4);
}

TEST_F(EngineStartTest, UnreadableSchedulesLeaveTheOtherTasksRunning) {
  AddTier(R"({"type")");
  ASSERT_EQ(Init(*engine_), nullptr);
  EXPECT_EQ(engine_->engineState(), 2);
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(900s);
  ASSERT_TRUE(WaitForWatchdogPasses(*engine_, Watchdog::kIntegrity, 1, 10s));
  Fini(*engine_);
  EXPECT_EQ(engine_->engineState(), 4);
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

// Each task's begin and end as the tasks note them.
class TaskEvents {
 public:
  void Note(EngineTask t, bool begins) {
    {
      std::lock_guard g(mu_);
      (begins ? begun_ : ended_).push_back(t);
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t begun, std::size_t ended) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10),
                        [&] { return begun_.size() >= begun && ended_.size() >= ended; });
  }
  std::vector<EngineTask> Begun() {
    std::lock_guard g(mu_);
    return begun_;
  }
  std::vector<EngineTask> Ended() {
    std::lock_guard g(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EngineTask> begun_, ended_;
};

TEST_F(EngineStartTest, FiniStopsTheTasksInOrderEachAfterItsPassInProgress) {
  AddTier(R"({"type":"daily","starttime":"50400"})");  // due: its stored next run is past
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  engine_->SetScheduledRuns({
      [&](qalmsg::TierIDT) -> wyrerr::Err {
        std::unique_lock g(mu);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        return nullptr;
      },
      [](qalmsg::TierIDT, const wyrtime::Time&) -> wyrerr::Err { return nullptr; },
  });
  TaskEvents events;
  engine_->SetTaskHookForTest([&](EngineTask t, bool begins) { events.Note(t, begins); });

  ASSERT_EQ(Init(*engine_), nullptr);
  ASSERT_TRUE(events.WaitFor(5, 0));
  const std::vector<EngineTask> begun = events.Begun();
  EXPECT_EQ(std::set<EngineTask>(begun.begin(), begun.end()).size(), 5u);
  ASSERT_TRUE(clock_.WaitForSleepers(5));
  clock_.Advance(schedule::kTickPeriod);
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return entered; }));
  }

  // The scheduler's callback holds its pass: the two tasks before it have
  // ended, the scheduler and the two after it run on.
  std::thread fini([&] { Fini(*engine_); });
  ASSERT_TRUE(events.WaitFor(5, 2));
  EXPECT_EQ(events.Ended(),
            (std::vector<EngineTask>{EngineTask::kJobManager, EngineTask::kFileMonitor}));
  EXPECT_EQ(engine_->engineState(), 2);
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  fini.join();
  EXPECT_EQ(events.Ended(),
            (std::vector<EngineTask>{EngineTask::kJobManager, EngineTask::kFileMonitor,
                                     EngineTask::kScheduler, EngineTask::kPingEpoch,
                                     EngineTask::kIntegrityManager}));
  EXPECT_EQ(engine_->engineState(), 4);
  engine_->SetTaskHookForTest(nullptr);
}

}  // namespace
}  // namespace policy
