#pragma once
// The records in which tiers travel between the REST handlers and the
// engine: a new tier as the handler hands it over, the creation's result,
// and a tier with its latest run. None has JSON keys of its own.

#include <cstdint>
#include <string>

#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace qalmsg {

// Every text exactly as the caller supplied it; the engine checks them.
struct CreateTierRequestT {
  std::string AgentID;  // UUID text
  std::string PrimaryVolume;
  std::string SecondaryVolume;  // may be empty: the agent then names it
  std::string SecondaryNameSuffix;
  std::string CloudAccountID;  // decimal
  std::string CloudStorageResrcName;
  std::string Region;
  std::string Encryption;  // "", "0" or "1"
  std::string Active;      // "", "0" or "1"
  std::string PolicyID;    // decimal
  bool IsRecall = false;
  std::string Schedule;       // ScheduleT JSON text
  wyrtime::Time NextRun;      // not read by the engine
  wyrtime::Time NextStopRun;  // not read by the engine
  std::string ShadowVol;      // empty for a cloud tier
  WYR_RECORD(CreateTierRequestT, WYR_FIELD(AgentID), WYR_FIELD(PrimaryVolume),
             WYR_FIELD(SecondaryVolume), WYR_FIELD(SecondaryNameSuffix), WYR_FIELD(CloudAccountID),
             WYR_FIELD(CloudStorageResrcName), WYR_FIELD(Region), WYR_FIELD(Encryption),
             WYR_FIELD(Active), WYR_FIELD(PolicyID), WYR_FIELD(IsRecall), WYR_FIELD(Schedule),
             WYR_FIELD(NextRun), WYR_FIELD(NextStopRun), WYR_FIELD(ShadowVol));
};

// VolumeExists false (and TierID 0) when the agent has no such volume.
struct CreateTierResponseT {
  bool VolumeExists = false;
  TierIDT TierID = 0;
  WYR_RECORD(CreateTierResponseT, WYR_FIELD(VolumeExists), WYR_FIELD(TierID));
};

// DbTierStatusView's fields in its order; EstimationType is the row's
// EstimateForRecall.
struct TierStatusView {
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
  std::uint8_t EstimationType = 0;
  WYR_RECORD(TierStatusView, WYR_FIELD(ID), WYR_FIELD(AgentName), WYR_FIELD(PrimaryVolume),
             WYR_FIELD(ShadowVolume), WYR_FIELD(Active), WYR_FIELD(NextRun), WYR_FIELD(NextStopRun),
             WYR_FIELD(LastRunID), WYR_FIELD(LastRunStatus), WYR_FIELD(LastErrorDetails),
             WYR_FIELD(StartTime), WYR_FIELD(EndTime), WYR_FIELD(LastUpdateTime),
             WYR_FIELD(FilesMigrated), WYR_FIELD(DataSize), WYR_FIELD(FilesDeleted),
             WYR_FIELD(DataSizeDeleted), WYR_FIELD(EstimatedSpace), WYR_FIELD(EstimationType));
};

}  // namespace qalmsg
