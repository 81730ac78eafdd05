// The agent handlers: registration and lookup, volumes, the agents' reports and parameters.

#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"

namespace prest {

PREST_NOT_BUILT(GetVolumesListForAgent);
PREST_NOT_BUILT(GetAgentsList);
PREST_NOT_BUILT(GetAgentByName);
PREST_NOT_BUILT(RegisterAgent);
PREST_NOT_BUILT(UpdateYBREpochData);
PREST_NOT_BUILT(RateLimitReport);
PREST_NOT_BUILT(GetConfigParams);

}  // namespace prest
