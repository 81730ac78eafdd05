#pragma once
// Rate-limit reports from the agents: the REST handler hands each report to
// one report task, which keeps running totals per client and logs them.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/wyrrec/wyrrec.h"

namespace throttle {

using AgentT = std::string;

struct EventDataT {
  AgentT Agent;  // the reporting client's address
  std::uint64_t TotalRequests = 0;
  std::uint64_t RejectedRequests = 0;
  WYR_RECORD(EventDataT, WYR_FIELD(Agent), WYR_FIELD(TotalRequests), WYR_FIELD(RejectedRequests));
};

struct ThrottleDataT {
  std::uint64_t totalRequests = 0;
  std::uint64_t rejectedRequests = 0;
};

// A hand-over queue that holds nothing: Send returns once a receiver has
// taken the report.
class EventQueue {
 public:
  // False when the queue was closed before the report was taken.
  bool Send(const EventDataT& event);
  // The next report, or nothing once the queue is closed.
  std::optional<EventDataT> Receive();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<EventDataT> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

// Starts the report task on `events`; the returned thread is the waiter
// through which its owner learns that the task has ended (the queue closed).
std::jthread ThrottleEventManager(std::shared_ptr<EventQueue> events);

// Starts the process-wide report task; does nothing while it runs.
void Init();
// Hands one report to the report task and returns once it has taken it. A
// report made while the task is not running is dropped with an error line.
void ReportEvent(const EventDataT& event);
// Stops the report task and waits for it to end; later calls do nothing.
void Fini();

}  // namespace throttle
