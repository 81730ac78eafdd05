// The engine's start and stop over its real tasks, seen through the fake
// clock's sleepers (one per task between passes) and the watchdogs' passes.
#include "microservices/common/policy/enginestart.h"

#include <gtest/gtest.h>

#include <thread>

#include "microservices/common/policy/enginetest.h"
#include "microservices/common/policy/watchdogs.h"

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

}  // namespace
}  // namespace policy
