#pragma once
// Starting and stopping runs of a tier's policy. A start refuses while the
// integrity tool is "Running", answers with the tier's active run when it
// has one, and otherwise records a "running" run, publishes it and asks the
// agent to run it; a scheduled start also moves the tier's next start, and
// claims its time in the tier's row before it records the run (the row's
// next start moved on only while it still holds the one read), so that of
// the instances on one database one starts it and the others move their
// entries to the row's time. A
// stop asks the agent to stop the active run, marks it "stopped" and moves
// the tier's next stop. Starts of one tier are serialised from the look-up
// of the active run to the insert of the new one.

#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy {

// The run id in decimal and its status ("running", "exists", "stopped",
// "completed").
struct RunOutcome {
  std::string RunID;
  std::string Status;
  bool operator==(const RunOutcome&) const = default;
};

// `scheduled`: the scheduler's start ("scheduler"), else a user's
// ("manual"). A refusal of the agent leaves the run "failed", published,
// and returns the agent's error; a failed publication is only logged.
wyrerr::Result<RunOutcome> ProcessPolicy(Engine& e, qalmsg::TierIDT tier, bool scheduled);
// A user's start: with CONNECT_DB_USING_IP exactly "yes" the data and
// metadata services first re-open their database connections.
wyrerr::Result<RunOutcome> RunNow(Engine& e, qalmsg::TierIDT tier);
// Stores the tier's next start after a run and sets its scheduler entry;
// an unchanged time touches neither. A failed write counts as done when
// the row already holds the new time.
wyrerr::Err ModifyNextRunForTier(Engine& e, qalmsg::TierIDT tier);
// The tier's run whose status is exactly "running", 0 when none.
wyrerr::Result<qalmsg::RunIDT> CheckIfJobAlreadyRunning(const Engine& e, qalmsg::TierIDT tier);
// Asks the YBR tier's agent to move its data to the cloud.
wyrerr::Err YbrToQORMigrate(const Engine& e, qalmsg::TierIDT tier, qalmsg::PolicyIDT policy,
                            const std::string& schedule);

// `start` is the scheduler entry's next start: the next stop is it plus
// the schedule's duration. No active run: ("0", "completed"). The agent's
// failure marks the run "Failed to stop", publishes it and is returned.
wyrerr::Result<RunOutcome> ProcessStopRunPolicy(Engine& e, qalmsg::TierIDT tier,
                                                const wyrtime::Time& start, bool scheduled);
// The twin of ModifyNextRunForTier for the next stop.
wyrerr::Err ModifyNextStopForTier(Engine& e, qalmsg::TierIDT tier, const wyrtime::Time& start);

// The scheduled ProcessPolicy and ProcessStopRunPolicy on `e`: what the
// engine gives its scheduler unless a test replaces it. A retry of a start
// time whose run the agent took only moves the next start.
ScheduledRuns ScheduledRunsOf(Engine& e);

}  // namespace policy
