/*
 * Runs pushed callbacks in order on one thread until Stop, which lets the queue drain before that
 * thread ends.
 */
#include "shared/zkclient/internal/dispatcher.h"

#include <utility>

namespace zkclient::internal {

std::shared_ptr<Dispatcher> Dispatcher::Start() {
  auto d = std::make_shared<Dispatcher>();
  // The thread's own reference keeps the object alive until Run returns, even when detached.
  d->thread_ = std::thread([d] { d->Run(); });
  return d;
}

void Dispatcher::Push(std::function<void()> fn) {
  {
    std::unique_lock l(mu_);
    if (!stopped_) {
      q_.push_back(std::move(fn));
      if (sleeping_) cv_.notify_one();
      return;
    }
  }
  fn();  // after Stop: nobody else will run it
}

void Dispatcher::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_one();
  }
  // A callback may call Stop, and a thread cannot join itself.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Dispatcher::Run() {
  std::deque<std::function<void()>> batch;
  std::unique_lock l(mu_);
  for (;;) {
    while (q_.empty() && !stopped_) {
      sleeping_ = true;
      cv_.wait(l);
      sleeping_ = false;
    }
    if (q_.empty()) return;
    batch.swap(q_);
    // Callbacks run unlocked, since Push and Stop take the same mutex.
    l.unlock();
    for (auto& fn : batch) fn();
    batch.clear();
    l.lock();
  }
}

}  // namespace zkclient::internal
