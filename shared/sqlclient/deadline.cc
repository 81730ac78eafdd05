/*
 * Runs callbacks at their deadlines on one thread and slower jobs on a second, and uses the first
 * to cancel driver calls that overrun. A DeadlineTimer queues a callback that reaches its
 * CancelGuard through a weak pointer, so a disarmed timer leaves nothing to cancel. Enter and
 * Leave bracket the driver call, and Fire settles with them under the guard's mutex whether the
 * cancel may run.
 */
#include "shared/sqlclient/internal/deadline.h"

namespace sqlclient::internal {

Watchdog& Watchdog::Get() {
  static Watchdog w;
  return w;
}

std::uint64_t Watchdog::Add(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard l(mu_);
  // Ids start at 1, so a DeadlineTimer can use 0 for "nothing queued". The id also keeps entries
  // with the same time apart in the map.
  std::uint64_t id = ++next_;
  queue_.emplace(std::make_pair(at, id), std::move(fn));
  cv_.notify_one();
  return id;
}

void Watchdog::Remove(Clock::time_point at, std::uint64_t id) {
  std::lock_guard l(mu_);
  queue_.erase(std::make_pair(at, id));
}

void Watchdog::Slow(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (slow_.size() >= kMaxSlow) return;
  slow_.push_back(std::move(fn));
  slow_cv_.notify_one();
}

Watchdog::Watchdog() : thread_([this] { Run(); }), slow_thread_([this] { RunSlow(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  slow_cv_.notify_all();
}

void Watchdog::Run() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = queue_.begin();
    if (Clock::time_point when = first->first.first; when > Clock::now()) {
      cv_.wait_until(l, when);  // a copy: the entry may go while we wait
      continue;
    }
    auto fn = std::move(first->second);
    queue_.erase(first);
    // Unlocked, so that the callback can itself call Slow or Add, which take this mutex.
    l.unlock();
    fn();
    l.lock();
  }
}

void Watchdog::RunSlow() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    if (slow_.empty()) {
      slow_cv_.wait(l);
      continue;
    }
    auto fn = std::move(slow_.front());
    slow_.pop_front();
    l.unlock();
    fn();
    l.lock();
  }
}

void CancelGuard::Fire() {
  std::unique_lock l(mu);
  fired = true;
  if (!in_call) return;
  cancelling = true;
  l.unlock();
  cancel();
  l.lock();
  cancelling = false;
  cv.notify_all();
}

bool CancelGuard::Enter() {
  std::lock_guard l(mu);
  if (fired) return false;
  in_call = true;
  return true;
}

void CancelGuard::Leave() {
  std::unique_lock l(mu);
  in_call = false;
  // Waits out a cancel that is under way, so the caller does not go on to use or free the
  // statement while the cancel still works on it.
  cv.wait(l, [&] { return !cancelling; });
}

void DeadlineTimer::Start(Deadline d, std::function<void()> cancel) {
  guard_ = std::make_shared<CancelGuard>();
  guard_->cancel = std::move(cancel);
  at_ = d.at;
  std::weak_ptr<CancelGuard> w = guard_;
  id_ = Watchdog::Get().Add(d.at, [w] {
    if (auto g = w.lock()) g->Fire();
  });
}

void DeadlineTimer::Disarm() {
  if (id_ != 0) Watchdog::Get().Remove(at_, id_);
  id_ = 0;
  guard_.reset();
}

bool DeadlineTimer::fired() const {
  if (!guard_) return false;
  std::lock_guard l(guard_->mu);
  return guard_->fired;
}

}  // namespace sqlclient::internal
