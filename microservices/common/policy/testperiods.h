#pragma once
// A test-only shortening of the watchdogs' periods, so that a test of the
// whole process sees a silent run marked "unknown" in seconds instead of
// half an hour. Production never sets the variable; the process reads it
// once, before the engine starts.

#include <optional>
#include <string_view>

#include "microservices/common/policy/watchdogs.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

inline constexpr char kTestPeriodsEnv[] = "WYR_TEST_ENGINE_PERIODS";

// "job=200ms,silent=2s,integrity=1s,unreported=1s": any of the four keys,
// once each, each a positive whole number of "ms" or "s"; the keys not
// named keep `base`'s period. Anything else is refused as a whole.
wyrerr::Result<WatchdogPeriods> ParseTestPeriods(std::string_view text,
                                                 const WatchdogPeriods& base = {});

// The periods kTestPeriodsEnv asks for, logged at warn level; nullopt when
// it is unset or empty, and when it is malformed, with a warning.
std::optional<WatchdogPeriods> TestPeriodsFromEnv();

}  // namespace policy
