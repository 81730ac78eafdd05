#include "microservices/common/policy/enginestart.h"

#include <mutex>

#include "microservices/common/policy/filemonitor.h"
#include "microservices/common/policy/pingepoch.h"
#include "microservices/common/policy/schedulerstart.h"
#include "microservices/common/policy/watchdogs.h"

namespace policy {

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
