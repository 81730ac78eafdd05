/*
 * Each call of the returned source looks the name up in qzk afresh.
 */
#include "shared/mq/internal/store.h"

#include "shared/qzk/params.h"

namespace mq::internal {

ParamSource StoreParamSource() {
  return [](std::string_view name) { return qzk::GetConfigParam(name); };
}

}  // namespace mq::internal
