/*
 * Runs the scheduler's loop on a real thread but on a fake clock, so that forty minutes of
 * schedule pass quickly and call times can be checked to the second. A test adds entries and sets
 * its callbacks, starts the loop, then moves the clock and reads back the recorded calls and a
 * copy of the list. The callbacks run on the loop's thread and change the list through the
 * scheduler's own operations. Test and loop stay in step by waiting for passes to end and for the
 * loop to sleep on the clock again. One test checks the list operations alone, without a loop.
 */
#include "microservices/common/schedule/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/schedule/schedule.h"

namespace schedule {
namespace {

using namespace std::chrono_literals;
using qalmsg::TierIDT;
using wyrtime::Time;

// A UTC time in March 2027, on the 10th unless a day is given: At(10, 0, 0, 11) is 10:00 on the
// next day.
Time At(int h, int m, int s = 0, int day = 10) {
  return wyrtime::Date(2027, 3, day, h, m, s, 0, wyrtime::Zone::UTC());
}

// Drops the date, so checks where the day matters compare whole Time values instead.
std::string Clock(const Time& t) { return t.UTC().Format("15:04:05"); }

// Records every call with the clock's time; scripted per tier.
class RecordingTrigger : public Trigger {
 public:
  explicit RecordingTrigger(const wyrtime::Clock& clock) : clock_(clock) {}

  struct Call {
    char kind;  // 'T' start, 'S' stop
    TierIDT tier;
    Time at;         // the clock when called
    Time nextStart;  // stops only
  };

  std::function<wyrerr::Err(TierIDT)> onStart;
  std::function<wyrerr::Err(TierIDT, const Time&)> onStop;

  wyrerr::Err TriggerMethod(TierIDT tier) override {
    // Recorded before the scripted callback runs, so failed calls count too, and the time is that
    // of the call even when the callback moves the clock.
    Record({'T', tier, clock_.Now(), Time()});
    // A start with no script succeeds without moving the entry's time.
    return onStart ? onStart(tier) : nullptr;
  }
  wyrerr::Err StopMethod(TierIDT tier, const Time& nextStart) override {
    Record({'S', tier, clock_.Now(), nextStart});
    return onStop ? onStop(tier, nextStart) : nullptr;
  }

  std::vector<Call> Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // "T1 S1 T2" in call order.
  std::string Order() const {
    std::string out;
    for (const Call& c : Calls()) {
      if (!out.empty()) out += ' ';
      // The kind is a char added to a string, so it is prepended as a letter: 'T' and 4 give "T4".
      out += c.kind + std::to_string(c.tier);
    }
    return out;
  }

 private:
  void Record(Call c) {
    // The loop's thread appends while the test's thread reads. The lock ends with this function,
    // so it is not held while a scripted callback runs.
    std::lock_guard g(mu_);
    calls_.push_back(std::move(c));
  }
  const wyrtime::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

wyrerr::Err Fail() { return wyrerr::New(wyrerr::ErrContactingAgentFailed, "agent down"); }

class SchedulerLoop : public ::testing::Test {
 protected:
  // The loop starts at 09:59:58, so its ticks fall at hh:mm:03 and :08.
  SchedulerLoop() : clock_(At(9, 59, 58)), sched_(clock_), trigger_(clock_) {
    sched_.SetTrigger(&trigger_);
  }
  // The loop's thread uses the clock, the scheduler and the trigger, so it is joined before any of
  // them is destroyed.
  ~SchedulerLoop() override { StopLoop(); }

  void StartLoop() {
    loop_ = std::jthread([this](std::stop_token st) { sched_.StartScheduler(st); });
    // The loop must be asleep on the clock before the test moves it; otherwise the first tick
    // would be counted from a later time than the test assumes.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void StopLoop() {
    // A test may have joined the loop itself, and a second join would throw.
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }
  // One tick: the clock moves 5 s and the pass it starts ends. A lock held
  // across a callback shows as a time-out here.
  void Tick() {
    // Read before the clock moves: the pass may end before the wait begins, and a count taken then
    // would wait for a pass that never comes.
    const std::uint64_t n = sched_.Passes();
    clock_.Advance(kTickPeriod);
    ASSERT_TRUE(sched_.WaitForPasses(n + 1, 5s)) << "no pass ended at " << Clock(clock_.Now());
    // The pass count rises before the loop sleeps again, so this second wait keeps the next move
    // of the clock from overtaking it.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void TickUntil(const Time& t) {
    while (clock_.Now().Before(t)) {
      Tick();
      // A failed ASSERT in Tick only returns from Tick. Without this check the loop here would go
      // on, waiting for a time-out at each step.
      if (HasFatalFailure()) return;
    }
  }
  // Returns the tier's first entry as a copy; a missing one fails the test and yields a default
  // entry, so the caller's checks still run.
  JobSchedule Entry(TierIDT tier) {
    for (const JobSchedule& j : sched_.Jobs()) {
      if (j.clTierID == tier) return j;
    }
    ADD_FAILURE() << "no entry of tier " << tier;
    return {};
  }

  wyrtime::FakeClock clock_;
  Scheduler sched_;
  RecordingTrigger trigger_;
  std::jthread loop_;
};

TEST_F(SchedulerLoop, AFailingStartIsCalledSixTimesPerTime) {
  sched_.AddNewSchedule(1, At(10, 0), noTime());
  trigger_.onStart = [](TierIDT) { return Fail(); };
  StartLoop();
  // Each failure moves the entry 300 s on from its own time, not from the clock: 10:00:00 becomes
  // 10:05:00, which the tick at 10:05:03 finds due. The sixth failure leaves 10:30:00 with a count
  // of 6, above kMaxAttemptCount, so the ticks up to 10:35:03 make no further call.
  TickUntil(At(10, 35));
  std::vector<std::string> times;
  for (const auto& c : trigger_.Calls()) times.push_back(Clock(c.at));
  EXPECT_EQ(times, (std::vector<std::string>{"10:00:03", "10:05:03", "10:10:03", "10:15:03",
                                             "10:20:03", "10:25:03"}));
  EXPECT_EQ(Clock(Entry(1).nextTriggerTime), "10:30:00");
  EXPECT_EQ(Entry(1).runAttemptCount, 6u);

  // The identical time changes nothing; the same instant in another zone
  // is a different time and makes the entry callable again.
  ASSERT_EQ(sched_.ModifyScheduleForTrigger(1, At(10, 30)), nullptr);
  Tick();
  EXPECT_EQ(trigger_.Calls().size(), 6u);
  EXPECT_EQ(Entry(1).runAttemptCount, 6u);
  ASSERT_EQ(sched_.ModifyScheduleForTrigger(1, At(10, 30).In(wyrtime::Zone::Fixed("X", 3600))),
            nullptr);
  EXPECT_EQ(Entry(1).runAttemptCount, 0u);
  // 10:30 has already passed, so with its count back at 0 the entry is called on the very next
  // tick.
  Tick();
  EXPECT_EQ(trigger_.Calls().size(), 7u);
  EXPECT_EQ(Entry(1).runAttemptCount, 1u);
}

TEST_F(SchedulerLoop, AFailingStopIsCalledSixTimesPerTime) {
  sched_.AddNewSchedule(2, noTime(), At(10, 0));
  trigger_.onStop = [](TierIDT, const Time&) { return Fail(); };
  StartLoop();
  TickUntil(At(10, 40));
  EXPECT_EQ(trigger_.Order(), "S2 S2 S2 S2 S2 S2");
  EXPECT_EQ(Clock(trigger_.Calls().back().at), "10:25:03");
  EXPECT_TRUE(IsNoTime(trigger_.Calls().back().nextStart));
  EXPECT_EQ(Clock(Entry(2).nextStopTime), "10:30:00");
  EXPECT_EQ(Entry(2).stopRunAttemptCount, 6u);

  // ModifySchedule resets only the count whose time differs.
  ASSERT_EQ(sched_.ModifySchedule(2, noTime(), At(10, 30)), nullptr);
  EXPECT_EQ(Entry(2).stopRunAttemptCount, 6u);
  ASSERT_EQ(sched_.ModifySchedule(2, noTime(), At(10, 41)), nullptr);
  EXPECT_EQ(Entry(2).stopRunAttemptCount, 0u);
  // Ticks run on to 10:41:08. The stop is called at 10:41:03 and fails, which puts it off to
  // 10:46, so there is one more call and not two.
  TickUntil(At(10, 41, 5));
  EXPECT_EQ(trigger_.Calls().size(), 7u);
}

TEST_F(SchedulerLoop, ACalleeThatMovesTheTimeThenFailsKeepsItsTime) {
  sched_.AddNewSchedule(3, At(10, 0), noTime());
  trigger_.onStart = [this](TierIDT tier) {
    // This sets the count to 0 and the failure returned afterwards raises it to 1. As the time is
    // no longer the one the call was made for, the loop does not add its 300 s, and nothing is
    // called at 10:05.
    EXPECT_EQ(sched_.ModifyScheduleForTrigger(tier, At(10, 0, 0, 11)), nullptr);
    return Fail();
  };
  StartLoop();
  TickUntil(At(10, 10));
  EXPECT_EQ(trigger_.Order(), "T3");
  EXPECT_EQ(Entry(3).nextTriggerTime, At(10, 0, 0, 11));
  EXPECT_EQ(Entry(3).runAttemptCount, 1u);
}

// A start made whose callee failed afterwards: the entry keeps that
// through the loop's retry moves and forgets it when a new time is set.
TEST_F(SchedulerLoop, AStartMadeIsRememberedForItsTimeOnly) {
  sched_.AddNewSchedule(5, At(10, 0), At(11, 0));
  EXPECT_FALSE(sched_.Started(5));
  trigger_.onStart = [this](TierIDT tier) {
    sched_.MarkStarted(tier);
    return Fail();
  };
  StartLoop();
  TickUntil(At(10, 0, 5));
  EXPECT_EQ(Clock(Entry(5).nextTriggerTime), "10:05:00");
  EXPECT_TRUE(sched_.Started(5));
  // The same start time, with or without a new stop time, is the same time.
  ASSERT_EQ(sched_.ModifyScheduleForTrigger(5, At(10, 5)), nullptr);
  // Only the stop time differs here, so the mark, which belongs to the start time, stays.
  ASSERT_EQ(sched_.ModifySchedule(5, At(10, 5), At(12, 0)), nullptr);
  EXPECT_TRUE(sched_.Started(5));
  ASSERT_EQ(sched_.ModifyScheduleForTrigger(5, At(10, 0, 0, 11)), nullptr);
  EXPECT_FALSE(sched_.Started(5));
  // Marked again so that the next check shows ModifySchedule clearing the mark too, not just
  // ModifyScheduleForTrigger.
  sched_.MarkStarted(5);
  ASSERT_EQ(sched_.ModifySchedule(5, At(10, 0, 0, 12), At(12, 0)), nullptr);
  EXPECT_FALSE(sched_.Started(5));
  sched_.MarkStarted(6);  // no entry: nothing to mark
  EXPECT_FALSE(sched_.Started(6));
}

TEST_F(SchedulerLoop, StartThenStopInOnePassAndTheStopGetsTheNewStart) {
  // A daily 10:00 schedule of 60 minutes, the loop reaching 11:00 first.
  clock_.Set(At(10, 59, 58));
  sched_.AddNewSchedule(4, At(10, 0), At(11, 0));
  trigger_.onStart = [this](TierIDT tier) {
    return sched_.ModifyScheduleForTrigger(tier, At(10, 0, 0, 11));
  };
  trigger_.onStop = [this](TierIDT tier, const Time& nextStart) {
    return sched_.ModifyScheduleForStopRun(tier, nextStart.Add(60min));
  };
  StartLoop();
  // At 11:00:03 both times are due. The start moves its time to the 11th, and the stop must be
  // handed that new value rather than the one read before the start ran: 10:00 plus 60 minutes
  // gives the next stop, 11:00 on the 11th.
  Tick();
  const auto calls = trigger_.Calls();
  EXPECT_EQ(trigger_.Order(), "T4 S4");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].nextStart, At(10, 0, 0, 11));
  EXPECT_EQ(Entry(4).nextStopTime, At(11, 0, 0, 11));
  Tick();
  EXPECT_EQ(trigger_.Calls().size(), 2u);
}

TEST_F(SchedulerLoop, NoTimeIsNeverCalled) {
  sched_.AddNewSchedule(5, noTime(), noTime());
  // The same instant in another zone must still count as no time, although it is not identical to
  // noTime().
  sched_.AddNewSchedule(6, noTime().In(wyrtime::Zone::Local()), At(10, 0));
  // As the engine's stop does: the stop after a start of noTime is noTime.
  trigger_.onStop = [this](TierIDT tier, const Time& nextStart) {
    EXPECT_TRUE(IsNoTime(nextStart));
    return sched_.ModifyScheduleForStopRun(tier, noTime());
  };
  StartLoop();
  TickUntil(At(10, 1));
  EXPECT_EQ(trigger_.Order(), "S6");
  EXPECT_TRUE(IsNoTime(trigger_.Calls()[0].nextStart));
}

TEST_F(SchedulerLoop, CallbacksChangeTheListAndNoRemovedEntryIsWrittenBack) {
  for (TierIDT t = 1; t <= 5; ++t) sched_.AddNewSchedule(t, At(10, 0), noTime());
  const Time tomorrow = At(10, 0, 0, 11);
  // Entries are read as the pass reaches them. Tier 5 is therefore skipped once tier 4 has moved
  // it, and tier 6, appended during the pass, is still called in it.
  trigger_.onStart = [&](TierIDT tier) -> wyrerr::Err {
    switch (tier) {
      case 1:
        return sched_.ModifyScheduleForTrigger(1, tomorrow);
      case 2:  // removes its own entry, then fails
        EXPECT_EQ(sched_.DeleteSchedule(2), nullptr);
        return Fail();
      case 3:  // an entry before it goes: the positions shift
        EXPECT_EQ(sched_.DeleteSchedule(1), nullptr);
        return sched_.ModifyScheduleForTrigger(3, tomorrow);
      case 4:  // fails; moves tier 5 on and adds tier 6, due now
        EXPECT_EQ(sched_.ModifyScheduleForTrigger(5, tomorrow), nullptr);
        sched_.AddNewSchedule(6, At(9, 0), noTime());
        return Fail();
      default:
        return sched_.ModifyScheduleForTrigger(tier, tomorrow);
    }
  };
  clock_.Set(At(10, 0));
  StartLoop();
  Tick();
  EXPECT_EQ(trigger_.Order(), "T1 T2 T3 T4 T6");
  // Tiers 1 and 2 are gone. Tier 2's failure must not bring its entry back or be counted on a
  // neighbour that took its position; only tier 4 carries a retry, at 10:05 with a count of 1.
  const auto jobs = sched_.Jobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].clTierID, 3u);
  EXPECT_EQ(jobs[0].nextTriggerTime, tomorrow);
  EXPECT_EQ(jobs[0].runAttemptCount, 0u);
  EXPECT_EQ(jobs[1].clTierID, 4u);
  EXPECT_EQ(jobs[1].nextTriggerTime, At(10, 5));
  EXPECT_EQ(jobs[1].runAttemptCount, 1u);
  EXPECT_EQ(jobs[2].clTierID, 5u);
  EXPECT_EQ(jobs[2].runAttemptCount, 0u);
  EXPECT_EQ(jobs[3].clTierID, 6u);
  EXPECT_EQ(jobs[3].nextTriggerTime, tomorrow);
}

TEST_F(SchedulerLoop, AStopDuringAPassReturnsAfterIt) {
  sched_.AddNewSchedule(1, At(10, 0), noTime());
  sched_.AddNewSchedule(2, At(10, 0), noTime());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  trigger_.onStart = [&](TierIDT tier) -> wyrerr::Err {
    if (tier == 1) {
      entered.set_value();
      released.wait();
    }
    return sched_.ModifyScheduleForTrigger(tier, At(10, 0, 0, 11));
  };
  clock_.Set(At(10, 0));
  StartLoop();
  // Not Tick(), which would wait for the end of a pass that is held open here until release is
  // set.
  clock_.Advance(kTickPeriod);
  entered.get_future().wait();
  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    loop_.request_stop();
    loop_.join();
    returned = true;
  });
  // Holds however far the stopper has got, since the pass cannot end while tier 1's callback
  // waits.
  EXPECT_FALSE(returned.load());
  release.set_value();
  stopper.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(trigger_.Order(), "T1 T2");
  // Tier 2 was still called after the stop request, and the clock has not moved since, so no
  // second pass can have begun.
  EXPECT_EQ(sched_.Passes(), 1u);
}

TEST_F(SchedulerLoop, FirstTickAfterFiveSecondsAndALongPassIsFollowedByOnePass) {
  clock_.Set(At(10, 0));
  sched_.AddNewSchedule(1, At(10, 0), noTime());
  trigger_.onStart = [this](TierIDT tier) {
    clock_.Advance(12s);  // a slow agent: the ticks of 10:00:10 and :15 fall meanwhile
    return sched_.ModifyScheduleForTrigger(tier, At(10, 0, 0, 11));
  };
  StartLoop();
  clock_.Advance(4999ms);
  // The first tick falls at 10:00:05 exactly. Its callback takes the clock to 10:00:17, and the
  // two ticks missed meanwhile give one pass, which makes two in all.
  clock_.Advance(1ms);
  ASSERT_TRUE(sched_.WaitForPasses(2, 5s));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Clock(clock_.Now()), "10:00:17");
  EXPECT_EQ(sched_.Passes(), 2u);
  EXPECT_EQ(trigger_.Calls().size(), 1u);
  EXPECT_EQ(Clock(trigger_.Calls()[0].at), "10:00:05");
  // Back on the grid: the next pass at 10:00:20, not before.
  clock_.Advance(2s);
  clock_.Advance(1s);
  ASSERT_TRUE(sched_.WaitForPasses(3, 5s));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(sched_.Passes(), 3u);
}

TEST(Scheduler, ListOperations) {
  wyrtime::FakeClock clock;
  Scheduler s(clock);
  s.AddNewSchedule(5, At(10, 0), noTime());
  s.AddNewSchedule(5, At(11, 0), noTime());
  s.AddNewSchedule(6, At(12, 0), noTime());
  // Removes the 10:00 entry, so the 11:00 one becomes the first of tier 5 and is what the next
  // change acts on.
  ASSERT_EQ(s.DeleteSchedule(5), nullptr);
  auto jobs = s.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].nextTriggerTime, At(11, 0));
  ASSERT_EQ(s.ModifyScheduleForTrigger(5, At(13, 0)), nullptr);
  EXPECT_EQ(s.Jobs()[0].nextTriggerTime, At(13, 0));
  EXPECT_EQ(s.Jobs()[1].nextTriggerTime, At(12, 0));
  ASSERT_EQ(s.DeleteSchedule(5), nullptr);

  const auto describe = [](const wyrerr::Err& err) {
    const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
    return e == nullptr ? std::string("not coded") : e->Code().String() + "|" + e->Message();
  };
  EXPECT_EQ(describe(s.DeleteSchedule(5)), "ErrUnknownClTier|Cloud tier: 5 not known to scheduler");
  EXPECT_EQ(describe(s.ModifySchedule(5, At(1, 0), At(2, 0))), "ErrUnknownClTier|");
  EXPECT_EQ(describe(s.ModifyScheduleForTrigger(7, At(1, 0))),
            "ErrUnknownClTier|Cloud tier: 7 not known");
  EXPECT_EQ(describe(s.ModifyScheduleForStopRun(7, At(1, 0))),
            "ErrUnknownClTier|Cloud tier: 7 not known");
  ASSERT_EQ(s.Jobs().size(), 1u);
  EXPECT_EQ(s.Jobs()[0].clTierID, 6u);
  // A new entry after a deletion starts with counts 0.
  s.AddNewSchedule(5, At(14, 0), At(15, 0));
  EXPECT_EQ(s.Jobs()[1].runAttemptCount, 0u);
  EXPECT_EQ(s.Jobs()[1].stopRunAttemptCount, 0u);
}

// Requests change the list on eight threads while the loop's passes run
// callbacks that change it too.
TEST_F(SchedulerLoop, ConcurrentChangesDuringPasses) {
  constexpr int kThreads = 8;
  for (TierIDT t = 0; t < 200; ++t) sched_.AddNewSchedule(t, At(9, 0), At(9, 30));
  std::atomic<int> calls{0};
  trigger_.onStart = [&](TierIDT tier) -> wyrerr::Err {
    ++calls;
    if (tier % 3 == 0) return Fail();
    (void)sched_.ModifyScheduleForTrigger(tier, clock_.Now().Add(7s));
    return nullptr;
  };
  trigger_.onStop = [&](TierIDT tier, const Time& next) -> wyrerr::Err {
    ++calls;
    (void)sched_.ModifyScheduleForStopRun(tier, next.Add(3s));
    return tier % 5 == 0 ? Fail() : nullptr;
  };
  StartLoop();
  std::atomic<bool> done{false};
  std::vector<std::jthread> requests;
  for (int k = 0; k < kThreads; ++k) {
    requests.emplace_back([&, k] {
      std::mt19937 rng(k);
      while (!done.load()) {
        // Tiers 200 to 249 have no entry at first, so some requests meet a missing tier; their
        // errors are ignored.
        const TierIDT tier = rng() % 250;
        const Time t = clock_.Now().Add(std::chrono::seconds(rng() % 20));
        switch (rng() % 5) {
          case 0:
            sched_.AddNewSchedule(tier, t, t.Add(5s));
            break;
          case 1:
            (void)sched_.DeleteSchedule(tier);
            break;
          case 2:
            (void)sched_.ModifySchedule(tier, t, t.Add(1s));
            break;
          case 3:
            (void)sched_.ModifyScheduleForTrigger(tier, t);
            break;
          default:
            (void)sched_.Jobs();
        }
      }
    });
  }
  // Leaves the loop on a fatal failure instead of returning, because the request threads run until
  // done is set.
  for (int i = 0; i < 40 && !HasFatalFailure(); ++i) Tick();
  done = true;
  // Destroying the threads joins them, so the list no longer changes while it is checked below.
  requests.clear();
  EXPECT_GT(calls.load(), 0);
  // The list is still sound: every tier's first entry is reachable.
  for (const JobSchedule& j : sched_.Jobs()) {
    EXPECT_EQ(sched_.ModifyScheduleForStopRun(j.clTierID, noTime()), nullptr);
  }
}

}  // namespace
}  // namespace schedule
