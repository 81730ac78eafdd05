#include "microservices/common/policy/engine.h"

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

Engine& Instance() {
  static Engine* engine = new Engine(wyrsql::Instance());
  return *engine;
}

}  // namespace policy
