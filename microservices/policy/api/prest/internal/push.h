#pragma once
// Sending an agent its effective configuration after a record changed, and
// the tasks that push to every agent: counted, so that the server's stop
// waits for them and none outlives the database and the agent client.

#include <functional>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace prest::internal {

// Reads the configuration of record `name`, finds the agent's host by `id`
// when `uri` is empty, and sends the configuration there.
wyrerr::Err UpdateConfig2SpecificAgent(std::string_view name, std::string_view id,
                                       std::string_view uri);
// Every registered agent, one after the other; failures are only logged.
// Stops before the next agent once the push tasks are stopping.
wyrerr::Err UpdateConfig2AllAgents();

// Runs `fn` on a task of its own; false (and nothing runs) once
// StopPushTasks has begun.
bool StartPushTask(std::function<void()> fn);
// True once StopPushTasks has begun.
bool PushTasksStopping();
// Lets no task start and waits for the running ones; a running push ends
// after the agent call under way.
void StopPushTasks();
// Tests: the tasks may start again (after StopPushTasks).
void ResetPushTasksForTest();

}  // namespace prest::internal
