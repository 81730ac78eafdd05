// One scheduler pass over 1,000, 10,000 and 100,000 entries, none due and
// all due (each callback sets a new start through ModifyScheduleForTrigger,
// as the engine's does), against a floor measured in the same run: a plain
// loop over a vector of the same entries with the due test and an in-place
// update. The growth figure is the floor's per-entry cost growth from 1,000
// to 100,000 entries over ours: near 1 while the pass stays linear.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "microservices/common/schedule/schedule.h"
#include "microservices/common/schedule/scheduler.h"

namespace {

using schedule::JobSchedule;
using wyrtime::Time;

const Time kNow = wyrtime::Date(2027, 3, 10, 10, 0, 0, 0, wyrtime::Zone::UTC());
const Time kPastA = kNow.Add(-std::chrono::minutes(1));
const Time kPastB = kNow.Add(-std::chrono::minutes(2));
const Time kLater = kNow.Add(std::chrono::hours(24));

// Sets a start that differs from the stored one yet stays due, so every
// pass calls every entry and writes it.
class MovingTrigger : public schedule::Trigger {
 public:
  explicit MovingTrigger(schedule::Scheduler& s) : s_(s) {}
  bool flip = false;
  wyrerr::Err TriggerMethod(qalmsg::TierIDT tier) override {
    return s_.ModifyScheduleForTrigger(tier, flip ? kPastA : kPastB);
  }
  wyrerr::Err StopMethod(qalmsg::TierIDT, const Time&) override { return nullptr; }

 private:
  schedule::Scheduler& s_;
};

bool Due(const Time& t, const Time& now) {
  return !schedule::IsNoTime(t) && now.Sub(t) >= wyrtime::Duration::zero();
}

// The best of at least five rounds and a quarter second: a 100,000-entry
// pass with none due takes well under a millisecond, so a fixed count of
// rounds could all fall inside one burst of load from elsewhere.
template <class F>
double BestSeconds(F&& f) {
  constexpr int kMinRounds = 5;
  constexpr double kMinSeconds = 0.25;
  double best = 1e30, spent = 0;
  for (int r = 0; r < kMinRounds || spent < kMinSeconds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f(r);
    const auto t1 = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    best = std::min(best, t);
    spent += t;
  }
  return best;
}

struct Figures {
  double ours;   // seconds per pass
  double floor;  // seconds per pass
};

Figures Measure(int n, bool due) {
  const wyrtime::FakeClock clock(kNow);
  schedule::Scheduler s(clock);
  MovingTrigger trigger(s);
  s.SetTrigger(&trigger);
  std::vector<JobSchedule> plain;
  for (int i = 0; i < n; ++i) {
    const Time start = due ? kPastA : kLater;
    s.AddNewSchedule(static_cast<qalmsg::TierIDT>(i), start, schedule::noTime());
    plain.push_back(JobSchedule{start, schedule::noTime(), static_cast<qalmsg::TierIDT>(i), 0, 0,
                                static_cast<std::uint64_t>(i + 1)});
  }
  Figures f{};
  f.ours = BestSeconds([&](int r) {
    trigger.flip = r % 2 == 1;
    s.RunPass(kNow);
  });
  f.floor = BestSeconds([&](int r) {
    const Time next = r % 2 == 1 ? kPastA : kPastB;
    for (JobSchedule& e : plain) {
      if (Due(e.nextTriggerTime, kNow) && e.runAttemptCount <= schedule::kMaxAttemptCount) {
        if (!next.Identical(e.nextTriggerTime)) {
          e.nextTriggerTime = next;
          e.runAttemptCount = 0;
        }
      }
    }
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  });
  return f;
}

void Report(const char* what, bool due) {
  const Figures small = Measure(1'000, due);
  const Figures mid = Measure(10'000, due);
  const Figures big = Measure(100'000, due);
  std::printf(
      "scheduler/pass-10k-%s speed=%.2f target=none (pass %.1f us, floor %.1f us; "
      "1k %.1f us, 100k %.1f us)\n",
      what, mid.floor / mid.ours, mid.ours * 1e6, mid.floor * 1e6, small.ours * 1e6,
      big.ours * 1e6);
  const double floorGrowth = (big.floor / 100'000) / (small.floor / 1'000);
  const double ourGrowth = (big.ours / 100'000) / (small.ours / 1'000);
  const double speed = floorGrowth / ourGrowth;
  std::printf(
      "scheduler/growth-%s speed=%.2f target>=0.67 %s (per-entry cost 1k to 100k: "
      "ours x%.2f, floor x%.2f)\n",
      what, speed, speed >= 0.67 ? "ok" : "short", ourGrowth, floorGrowth);
  std::fflush(stdout);
}

}  // namespace

int main() {
  Report("none-due", false);
  Report("all-due", true);
  return 0;
}
