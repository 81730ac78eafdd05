// The configuration handlers: agent configuration, datascale configuration and graph.

#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"

namespace prest {

PREST_NOT_BUILT_EH(GetAgentGlobalConfig);
PREST_NOT_BUILT_EH(SetAgentGlobalConfig);
PREST_NOT_BUILT_EH(GetAllAgentSpecConfig);
PREST_NOT_BUILT_EH(GetAgentSpecConfig);
PREST_NOT_BUILT_EH(SetAgentSpecConfig);
PREST_NOT_BUILT_EH(DelAgentSpecConfig);
PREST_NOT_BUILT_EH(SetDuviDedorConfig);
PREST_NOT_BUILT_EH(GetDuviDedorConfig);
PREST_NOT_BUILT_EH(GetDuvidedorGraphData);
PREST_NOT_BUILT_EH(GetAgentConfig);

}  // namespace prest
