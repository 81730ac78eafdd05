#pragma once
// A stored tier's next start and stop times from its stored schedule, and
// its scheduler entry at start-up.

#include <string_view>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy {

// The time the tier row holds and the one computed from its schedule now.
struct TierTimes {
  wyrtime::Time stored;
  wyrtime::Time computed;
};

// The row's NextRun and the next start from its schedule. An unknown tier
// is the database layer's ErrUnknownClTier; a stored schedule that is not
// JSON ErrDBCorrupted; the schedule arithmetic's errors come unchanged.
wyrerr::Result<TierTimes> CalcNextTriggerTimeForTier(const Engine& e, qalmsg::TierIDT tier,
                                                     bool afterRun);

// The row's NextStopRun and `start` plus the schedule's duration; the
// stored NextRun is not read. Same failures.
wyrerr::Result<TierTimes> CalcNextStopRunTimeForTier(const Engine& e, qalmsg::TierIDT tier,
                                                     const wyrtime::Time& start);
inline wyrerr::Result<TierTimes> CalcNextStopRunTimeForTierUsingSchedule(
    const Engine& e, qalmsg::TierIDT tier, const wyrtime::Time& start) {
  return CalcNextStopRunTimeForTier(e, tier, start);
}

// Appends the tier's entry with times computed from now, whatever its type
// ("none" gets noTime for both); the row is not written.
wyrerr::Err AddTierSchedule(Engine& e, qalmsg::TierIDT tier);
// The same from the schedule text already read (the start-up's one pass
// over the tiers view); a text that is not JSON is ErrDBCorrupted.
wyrerr::Err AddTierScheduleFromText(Engine& e, qalmsg::TierIDT tier, std::string_view schedule);

}  // namespace policy
