#pragma once
// The policy engine's process-wide state in one object: the database
// handle and the clock it works with, the tier scheduler and its loop task.
// The operations of each entity are free functions in their own files
// (tierschedules.h, schedulerstart.h, ...) that take the engine first, as
// the database layer's take its handle.
//
// Every "now" and every period of the engine reads clock(), so tests drive
// them with a wyrtime::FakeClock.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/schedule/scheduler.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy {

namespace internal {
struct RunState;          // internal/runstate.h
struct FileMonitorState;  // internal/filemonitor.h
}  // namespace internal

// The run operations the scheduler's callbacks start and stop runs with:
// a scheduled ProcessPolicy and ProcessStopRunPolicy, their error only.
struct ScheduledRuns {
  std::function<wyrerr::Err(qalmsg::TierIDT tier)> processPolicy;
  std::function<wyrerr::Err(qalmsg::TierIDT tier, const wyrtime::Time& nextStart)>
      processStopRunPolicy;
};

// The engine's background tasks, in the order Init starts and Fini stops
// them (enginestart.h).
enum class EngineTask { kJobManager, kFileMonitor, kScheduler, kPingEpoch, kIntegrityManager };

class Engine {
 public:
  // `db` and `clock` must outlive the engine. Made and stopped beside Init
  // and Fini (enginestart.cc), which know every task: this header and
  // engine.cc need none of theirs.
  explicit Engine(const wyrsql::SqlDB& db, const wyrtime::Clock& clock = wyrtime::SystemClock());
  // Stops the tasks still running.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const wyrsql::SqlDB& db() const { return db_; }
  const wyrtime::Clock& clock() const { return clock_; }

  // The one scheduler; its list has its own lock.
  schedule::Scheduler& tierScheduler() { return tier_scheduler_; }
  const schedule::Scheduler& tierScheduler() const { return tier_scheduler_; }

  // What the scheduler's trigger calls: the engine's own ScheduledRunsOf
  // (runs.h) unless replaced; set before SchedulerStart.
  void SetScheduledRuns(ScheduledRuns runs) { scheduled_runs_ = std::move(runs); }
  const ScheduledRuns& scheduledRuns() const { return scheduled_runs_; }

  // Held by the policy operations from a name check through the write that
  // follows it (policies.cc).
  std::mutex& policyLock() const { return policy_lock_; }

  // Runs: the run-event producer, the start locks and the watchdogs
  // (runs.h, runevents.h, watchdogs.h).
  internal::RunState& runState() { return *run_state_; }

  // The file-status monitor (filemonitor.h): its task, counters and pool.
  internal::FileMonitorState& fileMonitor() const { return *file_monitor_; }

  // Init and Fini's state word (enginestart.h): 1 loaded, 2 tasks running,
  // 4 tasks ended.
  int engineState() const { return engine_state_.load(); }

  // Tests: told on each task's own thread as it begins (true) and as its
  // loop has returned (false). Set before Init.
  void SetTaskHookForTest(std::function<void(EngineTask, bool)> hook) {
    task_hook_ = std::move(hook);
  }
  void NoteTask(EngineTask task, bool begins) const {
    if (task_hook_) task_hook_(task, begins);
  }

 private:
  friend wyrerr::Err SchedulerStart(Engine& e);
  friend void SchedulerStop(Engine& e);
  friend void PingEpochStart(Engine& e, wyrtime::Duration period);
  friend void PingEpochStop(Engine& e);
  friend wyrerr::Err Init(Engine& e);
  friend void Fini(Engine& e);

  const wyrsql::SqlDB& db_;
  const wyrtime::Clock& clock_;
  schedule::Scheduler tier_scheduler_;
  ScheduledRuns scheduled_runs_;
  // The scheduler's trigger and its loop (schedulerstart.cc).
  std::unique_ptr<schedule::Trigger> trigger_;
  std::jthread scheduler_loop_;
  mutable std::mutex policy_lock_;
  std::atomic<int> engine_state_{1};
  std::mutex lifecycle_lock_;  // a second or concurrent Fini waits for the first
  // The ping-epoch task (pingepoch.cc): its stop is the thread's own.
  std::jthread ping_epoch_task_;
  std::unique_ptr<internal::RunState> run_state_;
  std::unique_ptr<internal::FileMonitorState> file_monitor_;
  std::function<void(EngineTask, bool)> task_hook_;
};

// The process's engine, over wyrsql::Instance() and the system clock, made
// on first use and never destroyed (its tasks end in the engine's stop, not
// at exit). The handlers and the start-up reach the engine through it.
Engine& Instance();

}  // namespace policy
