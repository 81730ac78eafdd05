#pragma once
// Runs of a tier's policy (policy_runhistory): the row, a change of one
// row, and the records of the latest-run lists.

#include <cstdint>
#include <string>
#include <string_view>

#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace qalmsg {

// Run statuses the service itself writes; agents may report other texts.
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunCompleted = "completed";
inline constexpr std::string_view kRunStopped = "stopped";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunFailedToStop = "Failed to stop";
inline constexpr std::string_view kRunUnknown = "unknown";
inline constexpr std::string_view kRunVolumeOffline = "volume offline";
// What the tier status view shows for a tier that never ran.
inline constexpr std::string_view kRunYetToStart = "Yet to Start";

// Trigger and stop sources.
inline constexpr std::string_view kSourceScheduler = "scheduler";
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceSystem = "system";

// One run. Its JSON form (the "ReportingEvents" body) uses the member
// names as keys, every key always present, times in RFC 3339.
struct DbRunHistory {
  RunIDT ID = 0;
  std::uint32_t Instance = 0;
  TierIDT ClTierID = 0;
  wyrtime::Time StartTime;
  wyrtime::Time EndTime;
  std::string Status;
  std::string ErrorDetails;
  std::string TriggerSource;
  std::string StopSource;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t FilesDeleted = 0;
  std::uint64_t DataSizeDeleted = 0;
  wyrtime::Time LastUpdateTime;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
  PolicyIDT PolicyID = 0;
  WYR_RECORD(DbRunHistory, WYR_FIELD(ID), WYR_FIELD(Instance), WYR_FIELD(ClTierID),
             WYR_FIELD(StartTime), WYR_FIELD(EndTime), WYR_FIELD(Status), WYR_FIELD(ErrorDetails),
             WYR_FIELD(TriggerSource), WYR_FIELD(StopSource), WYR_FIELD(FilesMigrated),
             WYR_FIELD(DataSize), WYR_FIELD(FilesDeleted), WYR_FIELD(DataSizeDeleted),
             WYR_FIELD(LastUpdateTime), WYR_FIELD(EstimatedSpace), WYR_FIELD(EstimateForRecall),
             WYR_FIELD(PolicyID));
};

// A change of one run: only flagged pairs are written; the instance and
// the four counters are added to the stored values.
struct RunHistoryModifyRequestT {
  bool InstanceChangeRequired = false;
  std::uint32_t Instance = 0;
  bool EndTimeChangeRequired = false;
  wyrtime::Time EndTime;
  bool LastUpdateTimeChangeRequired = false;
  wyrtime::Time LastUpdateTime;
  bool StatusChangeRequired = false;
  std::string Status;
  bool ErrorDetailsChangeRequired = false;
  std::string ErrorDetails;
  bool FilesMigratedChangeRequired = false;
  std::uint64_t FilesMigrated = 0;
  bool DataSizeChangeRequired = false;
  std::uint64_t DataSize = 0;
  bool FilesDeletedChangeRequired = false;
  std::uint64_t FilesDeleted = 0;
  bool DataSizeDeletedChangeRequired = false;
  std::uint64_t DataSizeDeleted = 0;
  bool StopSourceChangeRequired = false;
  std::string StopSource;
  std::uint64_t EstimatedSpace = 0;
  bool EstimatedSpaceChangeRequired = false;
  std::uint8_t EstimateForRecall = 0;
  bool EstimateForRecallChangeRequired = false;
  WYR_RECORD(RunHistoryModifyRequestT, WYR_FIELD(InstanceChangeRequired), WYR_FIELD(Instance),
             WYR_FIELD(EndTimeChangeRequired), WYR_FIELD(EndTime),
             WYR_FIELD(LastUpdateTimeChangeRequired), WYR_FIELD(LastUpdateTime),
             WYR_FIELD(StatusChangeRequired), WYR_FIELD(Status),
             WYR_FIELD(ErrorDetailsChangeRequired), WYR_FIELD(ErrorDetails),
             WYR_FIELD(FilesMigratedChangeRequired), WYR_FIELD(FilesMigrated),
             WYR_FIELD(DataSizeChangeRequired), WYR_FIELD(DataSize),
             WYR_FIELD(FilesDeletedChangeRequired), WYR_FIELD(FilesDeleted),
             WYR_FIELD(DataSizeDeletedChangeRequired), WYR_FIELD(DataSizeDeleted),
             WYR_FIELD(StopSourceChangeRequired), WYR_FIELD(StopSource), WYR_FIELD(EstimatedSpace),
             WYR_FIELD(EstimatedSpaceChangeRequired), WYR_FIELD(EstimateForRecall),
             WYR_FIELD(EstimateForRecallChangeRequired));
};

// The latest run of one tier.
struct DbRunIDTierIDPair {
  RunIDT RunID = 0;
  std::uint32_t TierID = 0;
  WYR_RECORD(DbRunIDTierIDPair, WYR_FIELD(RunID), WYR_FIELD(TierID));
};

struct LatestRunInfoT {
  RunIDT ID = 0;
  std::uint32_t Instance = 0;
  std::string Status;
  WYR_RECORD(LatestRunInfoT, WYR_FIELD(ID), WYR_FIELD(Instance), WYR_FIELD(Status));
};

// A tier with its latest run.
struct TierInfoWithLatestRunDetailT {
  std::uint32_t TierID = 0;
  std::string AgentName;
  LatestRunInfoT RunInfo;
  WYR_RECORD(TierInfoWithLatestRunDetailT, WYR_FIELD(TierID), WYR_FIELD(AgentName),
             WYR_FIELD(RunInfo));
};

}  // namespace qalmsg
