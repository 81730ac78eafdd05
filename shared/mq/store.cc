#include "shared/mq/store.h"

#include "shared/qzk/params.h"

namespace mq {

ParamSource StoreParamSource() {
  return [](std::string_view name) { return qzk::GetConfigParam(name); };
}

}  // namespace mq
