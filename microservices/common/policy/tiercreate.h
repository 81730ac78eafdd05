#pragma once
// Creation of a tier: its row and the agent's tier in one transaction, its
// scheduler entry and the "CloudAccounts" notice; and the clean-up of an
// agent's tier after a failed creation.

#include <string_view>

#include "microservices/common/policy/engine.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// Asks the named agent to drop the tier of the volume (and of the shadow
// volume). Touches neither the database nor the scheduler.
wyrerr::Err DeleteOrphanCloudTier(const Engine& e, std::string_view agentName,
                                  std::string_view primaryVolume, std::string_view shadowVolume);

}  // namespace policy
