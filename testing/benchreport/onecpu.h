#pragma once
// Every thread of a benchmark's process on one CPU, for a single caller's
// figure against a fake peer on threads of its own.

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace benchreport {

// While it lives, every thread of the process runs on the last CPU it may
// use, and threads started meanwhile inherit that. A single caller's
// figure against the fake then is the client's own cost: spread over the
// machine, where the scheduler put the caller and the fake's thread for its
// connection moved one side by a seventh (both spend the same CPU time per
// request), the single caller's ratio went from 0.86 to 1.10 between runs
// of one binary. Each thread's CPUs come back at the end.
class OneCpu {
 public:
  OneCpu() {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) last = c;
    }
    if (last < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
      cpu_set_t was;
      if (tid <= 0 || ::sched_getaffinity(tid, sizeof was, &was) != 0) continue;
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) saved_.emplace_back(tid, was);
    }
    if (!saved_.empty()) cpu_ = last;
  }
  ~OneCpu() {
    for (auto& [tid, was] : saved_) (void)::sched_setaffinity(tid, sizeof was, &was);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

  // The CPU the threads run on, or -1 when none could be moved.
  int cpu() const { return cpu_; }

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
  int cpu_ = -1;
};

}  // namespace benchreport
