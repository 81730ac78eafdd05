#pragma once
// The client's dispatch thread; not for other packages.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zkclient::internal {

// Runs user code (watch callbacks, async completions) in order, away from
// the I/O thread. Shared with its thread, so that a Close() called from a
// callback can let the thread finish on its own.
class Dispatcher {
 public:
  static std::shared_ptr<Dispatcher> Start();

  void Push(std::function<void()> fn);

  // Runs what is queued, then ends the thread.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool sleeping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace zkclient::internal
