// The tier handlers: creation, changes, queries, YBR conversion.

#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"

namespace prest {

PREST_NOT_BUILT(AddTier);

}  // namespace prest
