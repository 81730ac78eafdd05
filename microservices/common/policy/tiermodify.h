#pragma once
// Changes of a stored tier: the flagged values of a ModifyTierRequestT,
// validated, stored, followed by the tier's scheduler entry and announced
// on "CloudAccounts".

#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/tiers.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// When the cloud account, bucket or region is flagged, the data service
// validates the tuple the tier will have (each flagged value, else the
// stored one) before anything else is judged. A schedule equal byte for
// byte to the stored text is no change; a changed schedule gets its next
// start and stop (UTC) flagged with it. A request that changes nothing
// writes nothing and sends no notice. The notice names the request's
// CloudAccountID as given (0 unless the builder set it); its failure is
// returned after the change is stored and the scheduler updated.
wyrerr::Err ModifyCloudTier(Engine& e, qalmsg::TierIDT tier, qalmsg::ModifyTierRequestT req);

// Whether the flagged values change the stored tier. A different secondary
// volume is refused outright; a different cloud account or encryption only
// while the tier holds no data (ErrClTierInUse).
wyrerr::Result<bool> ValidateModifyCloudTierRequest(const Engine& e, const qalmsg::DbTier& stored,
                                                    const qalmsg::ModifyTierRequestT& req);

}  // namespace policy
