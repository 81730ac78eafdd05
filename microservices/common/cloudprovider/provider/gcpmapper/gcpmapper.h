#pragma once
// The part of a Google service-account text that the policy service reads:
// the project it belongs to. Every other member is left unread.

#include <string>

#include "shared/wyrrec/wyrrec.h"

namespace gcpmapper {

struct ProjectInfo {
  std::string ProjId;  // "" when the key is missing
  WYR_RECORD(ProjectInfo, WYR_KEY(ProjId, "project_id"));
};

}  // namespace gcpmapper
