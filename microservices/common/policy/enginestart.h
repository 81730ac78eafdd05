#pragma once
// The engine's start and stop: its background tasks, started and stopped
// one after the other in one order (job watchdog, file-status monitor,
// scheduler, ping-epoch task, integrity watchdog), and its state word.
// The start-up calls Init once, after the database and before the REST
// server; the stop sequence calls Fini after the REST server has stopped.

#include "microservices/common/policy/engine.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// Starts the tasks; a scheduler that cannot read the stored schedules is
// left out (the service then runs without scheduled starts and stops).
// Always no error.
wyrerr::Err Init(Engine& e);

// Stops the tasks, each waiting for its pass in progress before the next
// is stopped. Only after Init; a second or concurrent call waits for the
// first and does nothing.
void Fini(Engine& e);

}  // namespace policy
