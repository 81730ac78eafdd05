/*
 * Supplies a real clock and a fake one whose time moves when Set or Advance is called. Both let a
 * stop token end a sleep early, and SleepFor returns true only if no stop was requested. One
 * condition variable wakes the fake's sleepers and those waiting for sleepers.
 */
#include "shared/wyrtime/wyrtime.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace wyrtime {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSys(std::chrono::system_clock::now()); }
  bool SleepFor(Duration d, std::stop_token stop) const override {
    if (d <= Duration::zero()) return !stop.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wakeup resumes the wait and just the timeout or a
    // stop ends it.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // The target is fixed once, so advances add up: a 10 s sleep ends after 4 s and 6 s.
  const Time until = now_.Add(d);
  ++sleepers_;
  cv_.notify_all();  // for WaitForSleepers
  const bool reached = cv_.wait(lock, stop, [&] { return now_ >= until; });
  --sleepers_;
  return reached && !stop.stop_requested();
}

void FakeClock::Set(const Time& t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  cv_.notify_all();
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace wyrtime
