#pragma once
// The profiling listener: what the process can report about itself, to
// loopback clients only. Nothing here shows memory contents, arguments or
// the environment.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/httpcore/httpcore.h"

namespace policymain {

// A short history of timed texts, newest last.
class TraceLog {
 public:
  explicit TraceLog(size_t capacity = 100) : capacity_(capacity) {}
  void Add(std::string text);
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::deque<std::string> lines_;
};

// Process events (start-up and stop steps) shown on /debug/events.
TraceLog& ProcessEvents();

// How long the listener waits for a request, or for the rest of one, before
// it closes the connection; also what bounds Shutdown when a client stalls.
inline constexpr std::chrono::seconds kProfilingReadTimeout{5};
// Its connections open at once at most: a flood of idle ones must not take
// the descriptors that the REST server's cap leaves the rest of the process.
inline constexpr size_t kProfilingConnections = 32;

class Profiling {
 public:
  explicit Profiling(std::string address);
  ~Profiling();

  // Answers one request; pages under /debug/pprof/, /debug/requests and
  // /debug/events, 403 for clients not on loopback.
  httpcore::Response Handle(const httpcore::Request& req);

  // The listener task: serves until Shutdown or a failure, then logs how
  // serving ended at info level.
  void Start();
  // Graceful: waits for the requests in progress (and, at most for the read
  // time-out, for requests still arriving), then for the task.
  void Shutdown();
  httpcore::Server& server() { return server_; }

 private:
  std::chrono::steady_clock::time_point started_;
  TraceLog requests_{50};
  httpcore::Server server_;
  std::jthread task_;
};

}  // namespace policymain
