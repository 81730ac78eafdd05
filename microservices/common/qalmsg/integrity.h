#pragma once
// Statuses of the integrity tool's runs (integrity_runhistory), letter
// case as stored. Only rows reading kIntegrityRunning ever change.

#include <string_view>

namespace qalmsg {

inline constexpr std::string_view kIntegrityRunning = "Running";
inline constexpr std::string_view kIntegrityCompleted = "Completed";
inline constexpr std::string_view kIntegrityUnReported = "UnReported";

}  // namespace qalmsg
