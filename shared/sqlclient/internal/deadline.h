#pragma once
// The deadlines of the client's calls, shared by its sources; not for other
// packages.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "shared/sqlclient/sqlclient.h"

namespace sqlclient::internal {

using Clock = std::chrono::steady_clock;

// One thread fires the deadlines of every pending query. What it runs must
// not block: a second thread takes the slow part of a cancel (a connection
// of its own to a server that may hang too), so a stuck cancel delays no
// other deadline.
class Watchdog {
 public:
  static Watchdog& Get();

  std::uint64_t Add(Clock::time_point at, std::function<void()> fn);
  void Remove(Clock::time_point at, std::uint64_t id);

  // Runs `fn` on the slow thread, one job at a time. Best effort: beyond
  // kMaxSlow waiting jobs (a server that hangs every cancel) new ones are
  // dropped.
  void Slow(std::function<void()> fn);

 private:
  static constexpr std::size_t kMaxSlow = 64;

  Watchdog();
  ~Watchdog();

  void Run();
  void RunSlow();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable slow_cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> queue_;
  std::deque<std::function<void()>> slow_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
  std::jthread thread_;  // last: joined before the rest goes
  std::jthread slow_thread_;
};

// Lets the watchdog cancel a statement only while a driver call runs on it:
// SQLCancel on an idle statement would close its cursor from another thread.
struct CancelGuard {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> cancel;
  bool in_call = false;
  bool cancelling = false;
  bool fired = false;

  void Fire();
  // False when the deadline has already passed.
  bool Enter();
  void Leave();
};

class DeadlineTimer {
 public:
  DeadlineTimer() = default;
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer() { Stop(); }

  void Start(Deadline d, std::function<void()> cancel);
  // Inline: most calls never had a deadline.
  void Stop() {
    if (id_ != 0 || guard_) Disarm();
  }
  bool active() const { return guard_ != nullptr; }
  bool fired() const;
  bool Enter() { return !guard_ || guard_->Enter(); }
  void Leave() {
    if (guard_) guard_->Leave();
  }

 private:
  void Disarm();

  std::shared_ptr<CancelGuard> guard_;
  Clock::time_point at_{};
  std::uint64_t id_ = 0;
};

}  // namespace sqlclient::internal
