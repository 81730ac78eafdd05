#pragma once
// Creation of a tier: its row and the agent's tier in one transaction, its
// scheduler entry and the "CloudAccounts" notice; and the clean-up of an
// agent's tier after a failed creation.

#include <string_view>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/tierrequests.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// Checks the request against the stored agent, cloud account and policy,
// has the data service validate the bucket, computes the first start and
// stop (UTC) and, when encryption is asked, requires an encryption policy;
// then inserts the row and asks the agent to create the tier inside one
// transaction, held across the agent's answer. A volume the agent does not
// have rolls back and is (false, 0) without error. After the commit the
// tier gets a scheduler entry unless its schedule type is "none" and a
// "CloudAccounts" notice naming it; the notice's failure is only logged.
//
// `agentAsked`, when given, tells whether the agent may hold a tier this
// call set up: true only once the insert proved the agent:volume pair free
// and the agent request went out. A caller cleans the agent up after a
// failure only then, so a refused duplicate never untiers a live tier.
wyrerr::Result<qalmsg::CreateTierResponseT> AddNewTier(Engine& e,
                                                       const qalmsg::CreateTierRequestT& req,
                                                       bool* agentAsked = nullptr);

// Asks the named agent to drop the tier of the volume (and of the shadow
// volume). Touches neither the database nor the scheduler.
wyrerr::Err DeleteOrphanCloudTier(const Engine& e, std::string_view agentName,
                                  std::string_view primaryVolume, std::string_view shadowVolume);

}  // namespace policy
