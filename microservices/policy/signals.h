#pragma once
// Stop signals: SIGINT and SIGTERM are blocked in every thread (block them
// in main before any thread starts) and taken by one waiter thread.

#include <chrono>
#include <functional>
#include <thread>

namespace policymain {

void BlockStopSignals();

// Takes the first stop signal, logs "Received SIGINT.." and runs the stop
// sequence; it never takes a second signal, which stays pending and so has
// no effect.
class SignalWaiter {
 public:
  explicit SignalWaiter(std::function<void()> on_signal,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(200));
  ~SignalWaiter();
  // Ends the waiter when no signal came (after the stop sequence if one did).
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace policymain
