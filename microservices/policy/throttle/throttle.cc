#include "microservices/policy/throttle/throttle.h"

#include <map>
#include <utility>

#include "shared/qlog/qlog.h"

namespace throttle {
namespace {

const qlog::LogFields kLogRead{qlog::kModPRest, qlog::kOpRead, nullptr};

constexpr int kLoaded = 1;
constexpr int kRunning = 2;
constexpr int kStopped = 4;

// The process-wide report task. Never destroyed: a task still blocked at
// exit must not be joined by a static destructor.
struct Service {
  std::mutex guard;  // throttleState, the queue and the task
  int throttleState = kLoaded;
  std::shared_ptr<EventQueue> throttleEvents;
  std::jthread task;
};

Service& TheService() {
  static Service* s = new Service;
  return *s;
}

void Dropped(const EventDataT& event) {
  kLogRead.Errorf("Rate-limit report of %s dropped: the report task is not running", event.Agent);
}

}  // namespace

bool EventQueue::Send(const EventDataT& event) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !slot_.has_value() || closed_; });
  if (closed_) return false;
  slot_ = event;
  const std::uint64_t ticket = ++sent_;
  cv_.notify_all();
  // A report placed before the close is still taken: the receiver empties
  // the slot before it sees the close.
  cv_.wait(lk, [&] { return taken_ >= ticket; });
  return true;
}

std::optional<EventDataT> EventQueue::Receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot_.has_value() || closed_; });
  if (!slot_.has_value()) return std::nullopt;
  std::optional<EventDataT> event = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return event;
}

void EventQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::jthread ThrottleEventManager(std::shared_ptr<EventQueue> events) {
  return std::jthread([events = std::move(events)] {
    // Only this task touches the totals, so they need no lock.
    std::map<AgentT, ThrottleDataT> throttleTotals;
    while (std::optional<EventDataT> event = events->Receive()) {
      ThrottleDataT& totals = throttleTotals[event->Agent];
      totals.totalRequests += event->TotalRequests;  // unsigned: wraps at 2^64
      totals.rejectedRequests += event->RejectedRequests;
      kLogRead.Debugf("Client: %s, total: %d, rejected: %d", event->Agent, totals.totalRequests,
                      totals.rejectedRequests);
    }
  });
}

void Init() {
  Service& s = TheService();
  std::lock_guard lk(s.guard);
  if (s.throttleState == kRunning) return;
  s.throttleEvents = std::make_shared<EventQueue>();
  s.task = ThrottleEventManager(s.throttleEvents);
  s.throttleState = kRunning;
}

void ReportEvent(const EventDataT& event) {
  Service& s = TheService();
  std::shared_ptr<EventQueue> events;
  {
    std::lock_guard lk(s.guard);
    if (s.throttleState == kRunning) events = s.throttleEvents;
  }
  if (events == nullptr) {
    Dropped(event);
    return;
  }
  if (!events->Send(event)) Dropped(event);
}

void Fini() {
  Service& s = TheService();
  // Held while waiting, so that a concurrent second call returns only once
  // the task has ended, and then does nothing.
  std::lock_guard lk(s.guard);
  if (s.throttleState != kRunning) return;
  s.throttleEvents->Close();
  s.task.join();
  s.throttleState = kStopped;
}

}  // namespace throttle
