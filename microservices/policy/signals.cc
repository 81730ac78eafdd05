/*
 * Blocks SIGINT and SIGTERM in the calling thread and lets one waiter thread collect them with
 * sigtimedwait, so the stop callback runs in an ordinary thread, not in a signal handler.
 */
#include "microservices/policy/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "shared/qlog/qlog.h"

namespace policymain {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWaiter::SignalWaiter(std::function<void()> on_signal, std::chrono::milliseconds poll)
    : thread_([on_signal = std::move(on_signal), poll](std::stop_token stop) {
        sigset_t set = StopSet();
        // The default 200 ms becomes 0 s and 200000000 ns; the split keeps the nanoseconds below
        // one second, as sigtimedwait demands.
        timespec wait{static_cast<time_t>(poll.count() / 1000),
                      static_cast<long>(poll.count() % 1000) * 1000000L};
        while (!stop.stop_requested()) {
          int sig = sigtimedwait(&set, nullptr, &wait);
          if (sig < 0) continue;  // time-out or interrupted: look at stop
          qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, nullptr}.Info("Received SIGINT..");
          on_signal();
          return;
        }
      }) {}

SignalWaiter::~SignalWaiter() { Stop(); }

// Waits up to one poll interval, or until on_signal returns, so on_signal itself must not call it.
void SignalWaiter::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace policymain
