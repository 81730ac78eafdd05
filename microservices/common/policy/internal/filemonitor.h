#pragma once
// The file-status monitor's parts below its interface (filemonitor.h).

#include <string_view>

#include "microservices/common/policy/engine.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy::internal {

// The clean-up of one file after its verdict, without the expiry check:
// metadata, chunks (when modified), then the watch row.
wyrerr::Err ApplyFileStatus(const Engine& e, std::string_view fileID, bool modified);

}  // namespace policy::internal
