#pragma once
// Helpers shared by the package's own files; not for other packages.

#include <string>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace wyrcrypt::internal {

// The key directory in force (see Paths).
std::string KeyDir();
// Replaces the master key (InitQORKeys; tests).
void SetMasterKey(std::string_view key);

}  // namespace wyrcrypt::internal
