// The job handlers: trigger, run history, the agents' job reports, the
// management job status, file TTL answers and integrity progress.

#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"

namespace prest {

PREST_NOT_BUILT(UpdateJobStatusFromAgent);
PREST_NOT_BUILT(UpdateYBRMigrationStatusFromAgent);
PREST_NOT_BUILT_EH(MgmtUpdateJobStatus);
PREST_NOT_BUILT_EH(UpdateTTLInfo);
PREST_NOT_BUILT_EH(UpdateIntegrityRunningInfo);

}  // namespace prest
