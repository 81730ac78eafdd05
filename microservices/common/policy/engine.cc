#include "microservices/common/policy/engine.h"

#include "microservices/common/policy/pingepoch.h"
#include "microservices/common/policy/schedulerstart.h"

namespace policy {

Engine::Engine(const wyrsql::SqlDB& db, const wyrtime::Clock& clock)
    : db_(db), clock_(clock), tierScheduler_(clock) {}

Engine::~Engine() {
  SchedulerStop(*this);
  PingEpochStop(*this);
}

Engine& Instance() {
  static Engine* engine = new Engine(wyrsql::Instance());
  return *engine;
}

}  // namespace policy
