#include "shared/mq/store.h"

namespace mq {

// Until the store client is linked in, every read fails and the settings
// come from the environment.
ParamSource StoreParamSource() {
  return [](std::string_view) -> wyrerr::Result<std::string> {
    return wyrerr::Plain("configuration store not available");
  };
}

}  // namespace mq
