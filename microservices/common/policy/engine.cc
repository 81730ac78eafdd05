/*
 * Makes the shared engine on the first call; later calls return it.
 */
#include "microservices/common/policy/engine.h"

namespace policy {

Engine& Instance() {
  static Engine* engine = new Engine(wyrsql::Instance());
  return *engine;
}

}  // namespace policy
