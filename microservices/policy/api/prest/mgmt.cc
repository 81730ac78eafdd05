// The handlers of policies, the encryption policy and cloud accounts.

#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"

namespace prest {

PREST_NOT_BUILT(PostCloudAccounts);
PREST_NOT_BUILT(UpdateCloudAccount);
PREST_NOT_BUILT(DeleteCloudAccount);
PREST_NOT_BUILT(GetAllCloudAccounts);
PREST_NOT_BUILT(GetCloudAccount);

}  // namespace prest
