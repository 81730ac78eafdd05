#pragma once
// The scheduler: one entry per scheduled tier with its next start and stop
// times, and the loop that fires them through a Trigger every 5 s. The
// loop never computes a next time itself: the callee sets it through the
// list operations. A failed call is tried again 300 s later while its time
// is unchanged, at most six calls per time.
//
// One lock guards the list. The loop holds it only to read an entry or
// write one back, never while a callback runs, so callbacks may change the
// list (their own entry or any other).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace schedule {

inline constexpr wyrtime::Duration kTickPeriod = std::chrono::seconds(5);
inline constexpr wyrtime::Duration kRetryDelay = std::chrono::seconds(300);
// A count of 0 to 5 allows a call: the first call and five retries.
inline constexpr std::uint64_t kMaxAttemptCount = 5;

struct JobSchedule {
  wyrtime::Time nextTriggerTime;  // noTime: none
  wyrtime::Time nextStopTime;     // noTime: none
  qalmsg::TierIDT clTierID = 0;
  std::uint64_t runAttemptCount = 0;      // failed starts for nextTriggerTime
  std::uint64_t stopRunAttemptCount = 0;  // failed stops for nextStopTime
  // The entry's identity, from AddNewSchedule; increasing in list order.
  std::uint64_t seq = 0;
  // The start for nextTriggerTime has been made (MarkStarted): what a retry
  // of that time has left to do is move it on. Cleared with
  // runAttemptCount when a new time is set; the loop's moves keep it.
  bool started = false;
};

// What the loop calls. StopMethod receives the entry's next start time
// (not its stop time): the stop computes the following stop from it.
class Trigger {
 public:
  virtual ~Trigger() = default;
  virtual wyrerr::Err StopMethod(qalmsg::TierIDT tier, const wyrtime::Time& nextStart) = 0;
  virtual wyrerr::Err TriggerMethod(qalmsg::TierIDT tier) = 0;
};

class Scheduler {
 public:
  explicit Scheduler(const wyrtime::Clock& clock = wyrtime::SystemClock());
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Not owned; must outlive the loop. Set before the loop starts.
  void SetTrigger(Trigger* trigger);

  // Entries stay in the order added; a tier may have several, and every
  // operation naming a tier acts on its first.
  void AddNewSchedule(qalmsg::TierIDT tier, const wyrtime::Time& start, const wyrtime::Time& stop);
  // A time that is not Identical to the stored one is stored and its count
  // set to 0. No entry: ErrUnknownClTier with an empty message.
  wyrerr::Err ModifySchedule(qalmsg::TierIDT tier, const wyrtime::Time& start,
                             const wyrtime::Time& stop);
  // No entry: ErrUnknownClTier "Cloud tier: %d not known".
  wyrerr::Err ModifyScheduleForTrigger(qalmsg::TierIDT tier, const wyrtime::Time& start);
  wyrerr::Err ModifyScheduleForStopRun(qalmsg::TierIDT tier, const wyrtime::Time& stop);
  // No entry: ErrUnknownClTier "Cloud tier: %d not known to scheduler".
  wyrerr::Err DeleteSchedule(qalmsg::TierIDT tier);
  // The start for the first entry's current start time has been made, and
  // whether it has; a tier without entry is never started.
  void MarkStarted(qalmsg::TierIDT tier);
  bool Started(qalmsg::TierIDT tier);

  // Runs the loop until `stop` is requested; a pass in progress finishes
  // first. The first tick comes one period after the start; ticks that
  // fall during a pass are kept up to one.
  void StartScheduler(std::stop_token stop);
  // One pass over the list at `now`, as the loop makes on each tick; not
  // while the loop runs.
  void RunPass(const wyrtime::Time& now);

  // A copy of the list, in order.
  std::vector<JobSchedule> Jobs() const;
  // Passes completed so far, and a wait for the n-th (false on time-out),
  // for tests and for watching the loop.
  std::uint64_t Passes() const;
  bool WaitForPasses(std::uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  // Under mu_: the entry with this identity, nullptr when it was removed.
  // `*pos` is where it was last seen and becomes where it is.
  JobSchedule* FindLocked(std::uint64_t seq, std::size_t* pos);
  // Under mu_: the first entry of the tier, nullptr when there is none.
  JobSchedule* FirstOfTierLocked(qalmsg::TierIDT tier);

  const wyrtime::Clock& clock_;
  mutable std::mutex mu_;  // the scheduler's lock: jobs_ and by_tier_
  std::vector<JobSchedule> jobs_;
  // Each tier's first entry: its identity and where it was last seen.
  struct First {
    std::uint64_t seq;
    std::size_t pos;
  };
  std::unordered_map<qalmsg::TierIDT, First> by_tier_;
  std::uint64_t next_seq_ = 1;
  Trigger* trigger_ = nullptr;

  mutable std::mutex pass_mu_;
  mutable std::condition_variable pass_cv_;
  std::uint64_t passes_ = 0;
};

}  // namespace schedule
