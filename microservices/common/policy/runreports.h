#pragma once
// Reports that change a run's row: an agent's status report, a user's stop
// and the growth of the migrated counters. Every accepted agent report and
// every user stop is published again as a run event; a report of an older
// instance of the run is ignored and answered as a success.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/runs.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// What the run-history columns hold, in characters.
inline constexpr std::size_t kMaxRunStatusChars = 32;
inline constexpr std::size_t kMaxRunErrorDetailsChars = 200;

// Digits only (leading zeros allowed), up to 18446744073709551615; else
// ErrUnknownRunInfo "Incorrect input for run ID: <text>".
wyrerr::Result<qalmsg::RunIDT> ConvertRunIDFromStr(std::string_view text);

// The tier must be the run's, the instance the row's. "completed" (exactly)
// ends the run, keeping a zero estimate; any other status is stored as it
// comes with the report's error details, cut to 200 characters. A status
// longer than 32 characters is refused with ErrInputError, nothing stored.
// A failed publication is returned (ErrInternalError) with the change
// stored.
wyrerr::Err UpdateJobStatusFromAgent(Engine& e, qalmsg::TierIDT tier,
                                     const qalmsg::UpdateJobStatusWithInstanceRequest& report);

// A user's stop of a "running" run: the row becomes "stopped" before the
// agent is asked, so the run ends in the history even when the agent
// cannot be reached (its failure is returned, nothing is published).
wyrerr::Err UpdateJobStatusFromMgmt(Engine& e, qalmsg::RunIDT run, std::string_view status);

// Moves the migrated file count and data size by the deltas in one
// update, a negative delta stopping its counter at 0; both 0: nothing,
// not even a look-up. Nothing is published; ended runs count too.
wyrerr::Err UpdateRunMigrationDataStats(Engine& e, qalmsg::RunIDT run, std::int64_t fileCountDelta,
                                        std::int64_t dataSizeDelta);

}  // namespace policy
