#pragma once
// The read side of tiers: the tier lists, one tier's details and the
// tiers with their latest runs. Nothing here writes.

#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/tierrequests.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// Newest tier first. A row whose stored schedule does not decode fails the
// whole list (ErrDBCorrupted); the database layer's errors come unchanged.
wyrerr::Result<std::vector<TierView>> GetAllTiersView(const Engine& e);
// Tiers without shadow volume; SecondaryVolume and ShadowVolume empty.
wyrerr::Result<std::vector<TierView>> GetAllCloudTiersView(const Engine& e);
// Tiers with a shadow volume; SecondaryVolume empty.
wyrerr::Result<std::vector<TierView>> GetAllYBRTiersView(const Engine& e);

// By agent name and primary volume when `byName`, else by `tier`.
wyrerr::Result<TierView> GetCloudTiersView(const Engine& e, bool byName, qalmsg::TierIDT tier,
                                           std::string_view agentName,
                                           std::string_view primaryVolume);

// Every tier with its latest run; schedules are not read.
wyrerr::Result<std::vector<qalmsg::TierStatusView>> GetAllTiersStatus(const Engine& e);

}  // namespace policy
