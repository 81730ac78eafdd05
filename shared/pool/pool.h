#pragma once
// A named pool of worker tasks behind an unbounded FIFO of pending work:
// handing a task over never waits for a free worker. A pool is started once
// (Do) and stopped once (Stop, or Abort).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/task/task.h"
#include "shared/wyrerr/wyrerr.h"

namespace pool {

using TaskRef = std::shared_ptr<task::Task>;

// How often the manager and each worker may write their keep-alive line.
struct Periods {
  std::chrono::milliseconds manager_keepalive = std::chrono::seconds(30);
  std::chrono::milliseconds worker_keepalive = std::chrono::seconds(60);
};

class WorkerPool {
 public:
  WorkerPool(std::int64_t num_workers, Periods periods);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops a pool that is still running.
  ~WorkerPool();

  // Starts the workers and the manager. Throws wyrerr::InvariantError when
  // the shutdown has started or the pool was already started (a pool used
  // against its lifecycle).
  void Do(const std::string& name);
  // Hands one task to the manager; refused once the pool is stopping,
  // stopped or aborted.
  wyrerr::Err AddTask(TaskRef task);
  // Lets running tasks finish, drops the pending ones, returns when every
  // task of the pool has ended. A second call does nothing more.
  void Stop();
  // Ends the pool at once (after the running tasks), dropping pending work.
  void Abort();
  // A snapshot of the number of pending tasks.
  std::int64_t GetPendingTaskCount() const;
  std::int64_t NumWorkers() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::shared_ptr<WorkerPool> NewWorkerPool(std::int64_t n, Periods periods = {});

}  // namespace pool
