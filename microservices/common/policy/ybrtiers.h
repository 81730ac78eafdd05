#pragma once
// What an agent's reports change on YBR tiers: a completed migration turns
// the tier into a cloud tier, an epoch report stores the tier's epoch. And
// an agent's volumes, from which new tiers and YBR pairs are picked.

#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/volumes.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// Gives the tier the policy and schedule and clears its shadow volume and
// epoch, through ModifyCloudTier (notice with cloud account 0). A report
// whose policy and schedule equal the stored ones changes nothing.
wyrerr::Err UpdateYBRMigration(Engine& e, qalmsg::TierIDT tier, qalmsg::PolicyIDT policy,
                               std::string_view scheduleText);

// Stores the epoch text as given, on any stored tier. The stored epoch
// reported again is success without a write.
wyrerr::Err UpdateYBRTierData(const Engine& e, qalmsg::TierIDT tier, std::string_view epoch);

// The named agent's volumes in its order; the agent client's error as it
// came, with no volumes.
wyrerr::Result<std::vector<qalmsg::VolumeInfoT>> ListVolumes(const Engine& e,
                                                             std::string_view agentName,
                                                             bool ybrPair, bool toCheckMedia,
                                                             std::string_view mediaVolPath);

}  // namespace policy
