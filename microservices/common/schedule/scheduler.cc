/*
 * Keeps start and stop times for tiers and calls a Trigger when they fall due. StartScheduler
 * sleeps from tick to tick on a fixed grid and runs RunPass, which walks the entries in the order
 * they were added. mu_ guards the list but is released around the callbacks, so entries may be
 * added, changed or deleted in the middle of a pass. An entry is therefore looked up again by its
 * seq after each callback. pass_mu_ guards only the count of passes.
 */
#include "microservices/common/schedule/scheduler.h"

#include <algorithm>

#include "microservices/common/schedule/schedule.h"
#include "shared/vfmt/vfmt.h"

namespace schedule {
namespace {

using wyrtime::Time;

bool Due(const Time& t, const Time& now) {
  // A time equal to now is due. noTime must be ruled out because, as an instant in 2006, it would
  // count as long past.
  return !IsNoTime(t) && now.Sub(t) >= wyrtime::Duration::zero();
}

wyrerr::Error NotKnown(std::string_view format, qalmsg::TierIDT tier) {
  return wyrerr::New(wyrerr::ErrUnknownClTier, vfmt::Sprintf(format, tier));
}

// The first tick after `t` on the grid `first` + k * kTickPeriod.
Time NextTickAfter(const Time& first, const Time& t) {
  if (first.After(t)) return first;
  // The added period makes the result strictly later than t: both 2 and 2.5 periods after first
  // give first + 3 periods.
  const auto periods = t.Sub(first) / kTickPeriod + 1;
  return first.Add(kTickPeriod * periods);
}

}  // namespace

Scheduler::Scheduler(const wyrtime::Clock& clock) : clock_(clock) {}

void Scheduler::SetTrigger(Trigger* trigger) {
  std::lock_guard lock(mu_);
  trigger_ = trigger;
}

// *pos is a hint that may be stale, so it is trusted only if the seq there matches. The returned
// pointer holds only under mu_ and until jobs_ changes.
JobSchedule* Scheduler::FindLocked(std::uint64_t seq, std::size_t* pos) {
  if (*pos < jobs_.size() && jobs_[*pos].seq == seq) return &jobs_[*pos];
  // The list stays sorted by identity: entries are only appended or removed.
  auto it = std::lower_bound(jobs_.begin(), jobs_.end(), seq,
                             [](const JobSchedule& j, std::uint64_t s) { return j.seq < s; });
  if (it == jobs_.end() || it->seq != seq) return nullptr;
  *pos = static_cast<std::size_t>(it - jobs_.begin());
  return &*it;
}

JobSchedule* Scheduler::FirstOfTierLocked(qalmsg::TierIDT tier) {
  auto it = by_tier_.find(tier);
  if (it == by_tier_.end()) return nullptr;
  return FindLocked(it->second.seq, &it->second.pos);
}

void Scheduler::AddNewSchedule(qalmsg::TierIDT tier, const Time& start, const Time& stop) {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = next_seq_++;
  // A tier may have several entries. The first stays registered here, and the Modify calls reach
  // only that one.
  by_tier_.try_emplace(tier, First{seq, jobs_.size()});
  jobs_.push_back(JobSchedule{start, stop, tier, 0, 0, seq});
}

wyrerr::Err Scheduler::ModifySchedule(qalmsg::TierIDT tier, const Time& start, const Time& stop) {
  std::lock_guard lock(mu_);
  JobSchedule* e = FirstOfTierLocked(tier);
  if (e == nullptr) return wyrerr::New(wyrerr::ErrUnknownClTier, "");
  // Giving the same time again keeps the attempt count, so it does not grant a failing start new
  // attempts.
  if (!start.Identical(e->nextTriggerTime)) {
    e->nextTriggerTime = start;
    e->runAttemptCount = 0;
    e->started = false;
  }
  if (!stop.Identical(e->nextStopTime)) {
    e->nextStopTime = stop;
    e->stopRunAttemptCount = 0;
  }
  return nullptr;
}

wyrerr::Err Scheduler::ModifyScheduleForTrigger(qalmsg::TierIDT tier, const Time& start) {
  std::lock_guard lock(mu_);
  JobSchedule* e = FirstOfTierLocked(tier);
  if (e == nullptr) return NotKnown("Cloud tier: %d not known", tier);
  if (!start.Identical(e->nextTriggerTime)) {
    e->nextTriggerTime = start;
    e->runAttemptCount = 0;
    e->started = false;
  }
  return nullptr;
}

wyrerr::Err Scheduler::ModifyScheduleForStopRun(qalmsg::TierIDT tier, const Time& stop) {
  std::lock_guard lock(mu_);
  JobSchedule* e = FirstOfTierLocked(tier);
  if (e == nullptr) return NotKnown("Cloud tier: %d not known", tier);
  if (!stop.Identical(e->nextStopTime)) {
    e->nextStopTime = stop;
    e->stopRunAttemptCount = 0;
  }
  return nullptr;
}

wyrerr::Err Scheduler::DeleteSchedule(qalmsg::TierIDT tier) {
  std::lock_guard lock(mu_);
  auto it = by_tier_.find(tier);
  if (it == by_tier_.end()) return NotKnown("Cloud tier: %d not known to scheduler", tier);
  std::size_t pos = it->second.pos;
  if (FindLocked(it->second.seq, &pos) != nullptr) {
    // Later entries move down one place, and FindLocked corrects their cached positions when next
    // used. No earlier entry has this tier, so the search below can start at pos.
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(pos));
  } else {
    pos = 0;  // not reached while by_tier_ and jobs_ agree
  }
  // The tier's next entry, if any, becomes its first.
  auto next = std::find_if(jobs_.begin() + static_cast<std::ptrdiff_t>(pos), jobs_.end(),
                           [tier](const JobSchedule& j) { return j.clTierID == tier; });
  if (next == jobs_.end()) {
    by_tier_.erase(it);
  } else {
    it->second = First{next->seq, static_cast<std::size_t>(next - jobs_.begin())};
  }
  return nullptr;
}

void Scheduler::MarkStarted(qalmsg::TierIDT tier) {
  std::lock_guard lock(mu_);
  if (JobSchedule* e = FirstOfTierLocked(tier)) e->started = true;
}

bool Scheduler::Started(qalmsg::TierIDT tier) {
  std::lock_guard lock(mu_);
  const JobSchedule* e = FirstOfTierLocked(tier);
  return e != nullptr && e->started;
}

std::vector<JobSchedule> Scheduler::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::uint64_t Scheduler::Passes() const {
  std::lock_guard lock(pass_mu_);
  return passes_;
}

bool Scheduler::WaitForPasses(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(pass_mu_);
  // Counts passes since construction, not since this call. Only StartScheduler's loop adds to the
  // count.
  return pass_cv_.wait_for(lock, timeout, [&] { return passes_ >= n; });
}

void Scheduler::RunPass(const Time& now) {
  std::uint64_t last = 0;  // identity of the entry handled last
  std::size_t pos = 0;     // where it was
  for (;;) {
    Trigger* trigger = nullptr;
    qalmsg::TierIDT tier = 0;
    std::uint64_t seq = 0;
    bool start = false;
    Time startAt;
    {
      std::lock_guard lock(mu_);
      // The entry after the last one handled, by identity: a removal by a
      // request meanwhile neither skips an entry nor repeats one.
      std::size_t i = 0;
      if (last != 0) {
        if (FindLocked(last, &pos) != nullptr) {
          i = pos + 1;
        } else {
          i = static_cast<std::size_t>(
              std::upper_bound(jobs_.begin(), jobs_.end(), last,
                               [](std::uint64_t s, const JobSchedule& j) { return s < j.seq; }) -
              jobs_.begin());
        }
      }
      if (i >= jobs_.size()) break;
      const JobSchedule& e = jobs_[i];
      pos = i;
      last = seq = e.seq;
      tier = e.clTierID;
      trigger = trigger_;
      // Failures raise the count from 0, so a start that keeps failing is tried kMaxAttemptCount +
      // 1 times and then rests until a different time is set.
      if (Due(e.nextTriggerTime, now) && e.runAttemptCount <= kMaxAttemptCount) {
        start = true;
        startAt = e.nextTriggerTime;
      } else if (!Due(e.nextStopTime, now) || e.stopRunAttemptCount > kMaxAttemptCount) {
        continue;  // nothing due: no second look at the entry
      }
    }
    // Without a trigger the entry stays due and no attempt is counted.
    if (trigger == nullptr) continue;
    if (start) {
      // Called without mu_, since the callee may call ModifyScheduleForTrigger, which takes it.
      if (wyrerr::Err err = trigger->TriggerMethod(tier)) {
        std::lock_guard lock(mu_);
        if (JobSchedule* e = FindLocked(seq, &pos)) {
          // A time the callee moved stays where it put it.
          if (e->runAttemptCount <= kMaxAttemptCount && e->nextTriggerTime.Identical(startAt)) {
            // The delay counts from the planned time, not from now, so a start that is long
            // overdue may be due again at the next pass.
            e->nextTriggerTime = startAt.Add(kRetryDelay);
          }
          ++e->runAttemptCount;
        }
      }
    }
    bool stop = false;
    Time stopAt;
    Time nextStart;
    {
      std::lock_guard lock(mu_);
      // Read afresh, because the start callback may have moved the stop time or deleted the entry.
      JobSchedule* e = FindLocked(seq, &pos);
      if (e != nullptr && Due(e->nextStopTime, now) && e->stopRunAttemptCount <= kMaxAttemptCount) {
        stop = true;
        stopAt = e->nextStopTime;
        nextStart = e->nextTriggerTime;
      }
    }
    if (!stop) continue;
    if (wyrerr::Err err = trigger->StopMethod(tier, nextStart)) {
      std::lock_guard lock(mu_);
      if (JobSchedule* e = FindLocked(seq, &pos)) {
        if (e->stopRunAttemptCount <= kMaxAttemptCount && e->nextStopTime.Identical(stopAt)) {
          e->nextStopTime = stopAt.Add(kRetryDelay);
        }
        ++e->stopRunAttemptCount;
      }
    }
  }
}

void Scheduler::StartScheduler(std::stop_token stop) {
  const Time first = clock_.Now().Add(kTickPeriod);
  Time tick = first;
  // A tick that fell during a pass is taken at once (SleepUntil a past
  // time returns at once); the others of that stretch are dropped.
  while (clock_.SleepUntil(tick, stop)) {
    const Time now = clock_.Now();
    RunPass(now);
    {
      std::lock_guard lock(pass_mu_);
      ++passes_;
    }
    // Notified after pass_mu_ is released, so a woken waiter can take it at once.
    pass_cv_.notify_all();
    // Uses the time from before the pass. If a pass begun at first takes 2.5 periods, the tick at
    // first + 1 runs late at once, the one at first + 2 is dropped, and first + 3 is next.
    tick = NextTickAfter(first, now);
  }
}

}  // namespace schedule
