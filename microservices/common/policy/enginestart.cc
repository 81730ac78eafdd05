/*
 * Builds the engine and starts and stops its background tasks by a state word. Init acts only in
 * state 1 and Fini only in state 2, both under the lifecycle lock, so the tasks start at most once
 * and a finished engine cannot be started again.
 */
#include "microservices/common/policy/enginestart.h"

#include <memory>
#include <mutex>

#include "microservices/common/policy/filemonitor.h"
#include "microservices/common/policy/internal/filemonitor.h"
#include "microservices/common/policy/internal/runstate.h"
#include "microservices/common/policy/pingepoch.h"
#include "microservices/common/policy/runs.h"
#include "microservices/common/policy/schedulerstart.h"
#include "microservices/common/policy/watchdogs.h"

namespace policy {

Engine::Engine(const wyrsql::SqlDB& db, const wyrtime::Clock& clock)
    : db_(db),
      clock_(clock),
      tier_scheduler_(clock),
      run_state_(std::make_unique<internal::RunState>(clock)),
      file_monitor_(std::make_unique<internal::FileMonitorState>()) {
  // Assigned in the body, when every member of the engine handed over already exists.
  scheduled_runs_ = ScheduledRunsOf(*this);
}

// Does not look at the state, so each stop must tolerate a task that never started or has already
// ended.
Engine::~Engine() {
  JobManagerStop(*this);
  FileMonitorStop(*this);
  InitIntegrityRunHistoryStop(*this);
  SchedulerStop(*this);
  PingEpochStop(*this);
}

wyrerr::Err Init(Engine& e) {
  std::lock_guard lock(e.lifecycle_lock_);
  if (e.engine_state_.load() != 1) return nullptr;
  JobManagerStart(e);
  FileMonitorStart(e);
  (void)SchedulerStart(e);  // it has logged why it started no loop
  PingEpochStart(e);
  InitIntegrityRunHistoryStart(e);
  e.engine_state_.store(2);
  return nullptr;
}

void Fini(Engine& e) {
  std::lock_guard lock(e.lifecycle_lock_);
  if (e.engine_state_.load() != 2) return;
  JobManagerStop(e);
  FileMonitorStop(e);
  SchedulerStop(e);
  PingEpochStop(e);
  InitIntegrityRunHistoryStop(e);
  e.engine_state_.store(4);
}

}  // namespace policy
