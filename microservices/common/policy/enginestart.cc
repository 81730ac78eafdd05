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
      tierScheduler_(clock),
      runState_(std::make_unique<internal::RunState>(clock)),
      fileMonitor_(std::make_unique<internal::FileMonitorState>()) {
  scheduledRuns_ = ScheduledRunsOf(*this);
}

Engine::~Engine() {
  JobManagerStop(*this);
  FileMonitorStop(*this);
  InitIntegrityRunHistoryStop(*this);
  SchedulerStop(*this);
  PingEpochStop(*this);
}

wyrerr::Err Init(Engine& e) {
  std::lock_guard lock(e.lifecycleLock_);
  if (e.engineState_.load() != 1) return nullptr;
  JobManagerStart(e);
  FileMonitorStart(e);
  (void)SchedulerStart(e);  // it has logged why it started no loop
  PingEpochStart(e);
  InitIntegrityRunHistoryStart(e);
  e.engineState_.store(2);
  return nullptr;
}

void Fini(Engine& e) {
  std::lock_guard lock(e.lifecycleLock_);
  if (e.engineState_.load() != 2) return;
  JobManagerStop(e);
  FileMonitorStop(e);
  SchedulerStop(e);
  PingEpochStop(e);
  InitIntegrityRunHistoryStop(e);
  e.engineState_.store(4);
}

}  // namespace policy
