#pragma once
// The scheduler joined to the engine: the trigger through which a due start
// becomes a scheduled run and a due stop a scheduled stop, and the start-up
// that gives every stored tier its entry and starts the loop.

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/schedule/scheduler.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy {

// The engine's callbacks: the scheduled start and stop of the engine's
// ScheduledRuns, only their error ("exists" is a success there).
class trigger final : public schedule::Trigger {
 public:
  explicit trigger(const Engine& e) : e_(e) {}
  wyrerr::Err StopMethod(qalmsg::TierIDT tier, const wyrtime::Time& nextStart) override;
  wyrerr::Err TriggerMethod(qalmsg::TierIDT tier) override;

 private:
  const Engine& e_;
};

// One entry per tier of the tiers view, newest first, from the schedules
// that one read of the view brings; stops at the first tier that fails,
// keeping the entries added before it.
wyrerr::Err ReadExistingJobsAndSchedule(Engine& e);

// Sets the trigger, fills the list and starts the loop task; when the
// stored schedules cannot be read no loop starts (the list operations
// still work). Called once.
wyrerr::Err SchedulerStart(Engine& e);

// Ends the loop after its current pass and waits for it; returns at once
// when no loop was started. A second call does nothing.
void SchedulerStop(Engine& e);

}  // namespace policy
