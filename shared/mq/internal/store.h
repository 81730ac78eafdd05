#pragma once
// The default parameter source of the producer settings.

#include "shared/mq/mq.h"

namespace mq::internal {

// Reads named parameters from the configuration store.
ParamSource StoreParamSource();

}  // namespace mq::internal
