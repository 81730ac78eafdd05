#pragma once
// The engine's two watchdogs. The job watchdog looks every 30 s at the
// latest run of each tier that is "volume offline" or "running", asks the
// agent about a "running" run silent for 30 minutes, stores its answer or,
// when it cannot answer, marks the run "unknown", and publishes the row.
// The integrity watchdog marks the integrity tool's "Running" run
// "UnReported" when its last report is more than 15 minutes old.
//
// Each starts with its starter and ends with its stop (the engine's Init
// and Fini call them); the first pass comes one period after the start,
// a pass that outlasts the period is followed at once by one more, and a
// stop waits for the pass in progress.

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "microservices/common/policy/engine.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy {

struct WatchdogPeriods {
  wyrtime::Duration jobPeriod = std::chrono::seconds(30);
  // A "running" run this long without an update is asked about.
  wyrtime::Duration silentAfter = std::chrono::seconds(1800);
  wyrtime::Duration integrityPeriod = std::chrono::seconds(900);
  // The integrity tool's run is unreported once its last report is older.
  wyrtime::Duration unreportedAfter = std::chrono::seconds(900);
};
// Before the starters.
void SetWatchdogPeriods(Engine& e, const WatchdogPeriods& periods);

// A second start while the task runs does nothing; a stop without a
// running task returns at once.
void JobManagerStart(Engine& e);
void JobManagerStop(Engine& e);
void InitIntegrityRunHistoryStart(Engine& e);
void InitIntegrityRunHistoryStop(Engine& e);

// The task bodies: passes on the engine's clock until `stop`.
void JobManager(Engine& e, std::stop_token stop);
void IntegrityManager(Engine& e, std::stop_token stop);

// One pass at the clock's now, as the tasks make them.
void JobManagerPass(Engine& e);
void IntegrityManagerPass(Engine& e);

enum class Watchdog { kJob, kIntegrity };
// Passes finished by the task, and a wait for the n-th (false on
// time-out): for tests and for watching the tasks.
std::uint64_t WatchdogPasses(Engine& e, Watchdog w);
bool WaitForWatchdogPasses(Engine& e, Watchdog w, std::uint64_t n,
                           std::chrono::milliseconds timeout);

}  // namespace policy
