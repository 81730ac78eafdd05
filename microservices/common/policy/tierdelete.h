#pragma once
// Deletion of a tier everywhere it lives: the watch rows of its files, its
// metadata at the metadata service, its cbv attributes and the tier itself
// on its agent, its runs and row, and its scheduler entry.

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// A tier that holds data is deleted only when `force` or `final` is set
// (ErrClTierInUse, nothing touched, otherwise). The steps before the
// closing transaction are not undone when a later one fails: after a failed
// untier the agent may have dropped the tier while its row, runs and entry
// remain, and a repeat makes every request again.
wyrerr::Err DeleteTier(Engine& e, qalmsg::TierIDT tier, bool force, bool final);

}  // namespace policy
