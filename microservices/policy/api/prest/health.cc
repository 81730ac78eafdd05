// The health probe: answers while the server accepts requests.

#include "microservices/policy/api/prest/handlers.h"

namespace prest {

wyrerr::Err PolicyHealthHandler(rest::ResponseWriter& w, rest::Request&) {
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace prest
