#pragma once
// Rows read over the tiers: a tier with names in place of its ids, a tier
// with its latest run, and one stored YBR epoch.

#include <cstdint>
#include <string>

#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace qalmsg {

// A field whose column a read does not select stays empty.
struct DbTierView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string TargetName;  // the cloud account's name
  std::string CloudStorageResrcName;
  std::string Region;
  std::uint8_t Encryption = 0;
  std::uint8_t Active = 0;
  std::string PolicyName;
  std::uint8_t IsRecall = 0;
  std::string Schedule;
  std::string ShadowVol;
  WYR_RECORD(DbTierView, WYR_FIELD(ID), WYR_FIELD(AgentName), WYR_FIELD(PrimaryVolume),
             WYR_FIELD(SecondaryVolume), WYR_FIELD(TargetName), WYR_FIELD(CloudStorageResrcName),
             WYR_FIELD(Region), WYR_FIELD(Encryption), WYR_FIELD(Active), WYR_FIELD(PolicyName),
             WYR_FIELD(IsRecall), WYR_FIELD(Schedule), WYR_FIELD(ShadowVol));
};

// Text of the status of a tier that has never run.
inline constexpr const char* kYetToStart = "Yet to Start";

// One tier with its latest run (the run with the highest id). A tier that
// has never run has LastRunID 0, "Yet to Start", "None", zero times and
// zero figures. ShadowVolume is never read and stays empty.
struct DbTierStatusView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string ShadowVolume;
  std::uint8_t Active = 0;
  wyrtime::Time NextRun;
  wyrtime::Time NextStopRun;
  RunIDT LastRunID = 0;
  std::string LastRunStatus;
  std::string LastErrorDetails;
  wyrtime::Time StartTime;
  wyrtime::Time EndTime;
  wyrtime::Time LastUpdateTime;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t FilesDeleted = 0;
  std::uint64_t DataSizeDeleted = 0;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
  WYR_RECORD(DbTierStatusView, WYR_FIELD(ID), WYR_FIELD(AgentName), WYR_FIELD(PrimaryVolume),
             WYR_FIELD(ShadowVolume), WYR_FIELD(Active), WYR_FIELD(NextRun), WYR_FIELD(NextStopRun),
             WYR_FIELD(LastRunID), WYR_FIELD(LastRunStatus), WYR_FIELD(LastErrorDetails),
             WYR_FIELD(StartTime), WYR_FIELD(EndTime), WYR_FIELD(LastUpdateTime),
             WYR_FIELD(FilesMigrated), WYR_FIELD(DataSize), WYR_FIELD(FilesDeleted),
             WYR_FIELD(DataSizeDeleted), WYR_FIELD(EstimatedSpace), WYR_FIELD(EstimateForRecall));
};

// One stored epoch of a YBR tier with its agent.
struct PingEpochsDBResp {
  std::string AgentID;
  std::string AgentName;
  std::string AgentHost;
  std::string VolumeName;  // the tier's shadow volume
  std::string Epoch;
  WYR_RECORD(PingEpochsDBResp, WYR_FIELD(AgentID), WYR_FIELD(AgentName), WYR_FIELD(AgentHost),
             WYR_FIELD(VolumeName), WYR_FIELD(Epoch));
};

}  // namespace qalmsg
