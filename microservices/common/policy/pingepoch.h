#pragma once
// The ping-epoch task: every stored YBR epoch is sent to the agent of its
// tier once when the task starts and then every period (seven days). The
// engine's Init starts it with PingEpochStart and its Fini stops it with
// PingEpochStop.

#include <chrono>
#include <stop_token>

#include "microservices/common/policy/engine.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy {

inline constexpr wyrtime::Duration kPingEpochPeriod = std::chrono::seconds(604800);

// One pass: each stored epoch to its agent, one after the other. A failed
// read sends nothing; a failed ping is logged and the next one is sent.
void PingEpoch(const Engine& e);

// The task's body: a pass at once, then a pass on every tick of `period`
// on the engine's clock, until `stop` is raised. A pass longer than the
// period is followed by one pass at once, not one per missed tick.
void PingEpochManager(const Engine& e, std::stop_token stop,
                      wyrtime::Duration period = kPingEpochPeriod);

// Starts the task and returns at once; the first pass runs in the task.
// Does nothing while the task runs.
void PingEpochStart(Engine& e);
void PingEpochStart(Engine& e, wyrtime::Duration period);

// Raises the task's stop (once; it is never lowered) and waits until the
// task has ended, a pass under way included. Returns at once when the task
// is not running.
void PingEpochStop(Engine& e);

}  // namespace policy
