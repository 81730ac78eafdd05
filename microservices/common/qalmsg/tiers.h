#pragma once
// The tiers journal's row and a change of one row.

#include <cstdint>
#include <string>

#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace qalmsg {

// One tier: a primary volume of an agent bound to a cloud account, a bucket,
// a policy and a schedule. A YBR tier also carries its shadow volume and
// epoch; other tiers hold an empty shadow volume. The schedule is opaque
// JSON text here.
struct DbTier {
  TierIDT ID = 0;
  std::string AgentID;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  CloudAccountIDT CloudAccountID = 0;
  std::string CloudStorageResrcName;
  std::string Region;
  std::uint8_t Encryption = 0;
  std::uint8_t Active = 0;
  PolicyIDT PolicyID = 0;
  std::uint8_t IsRecall = 0;
  std::string Schedule;
  wyrtime::Time NextRun;
  wyrtime::Time NextStopRun;
  std::string ShadowVolume;
  std::string Epoch;
  WYR_RECORD(DbTier, WYR_FIELD(ID), WYR_FIELD(AgentID), WYR_FIELD(PrimaryVolume),
             WYR_FIELD(SecondaryVolume), WYR_FIELD(CloudAccountID),
             WYR_FIELD(CloudStorageResrcName), WYR_FIELD(Region), WYR_FIELD(Encryption),
             WYR_FIELD(Active), WYR_FIELD(PolicyID), WYR_FIELD(IsRecall), WYR_FIELD(Schedule),
             WYR_FIELD(NextRun), WYR_FIELD(NextStopRun), WYR_FIELD(ShadowVolume), WYR_FIELD(Epoch));
};

// A change of one tier: only flagged fields are written. The agent, the
// primary volume and the id never change.
struct ModifyTierRequestT {
  std::string SecondaryVolume;
  bool SecondaryVolumeChangeRequired = false;
  CloudAccountIDT CloudAccountID = 0;
  bool CloudAccountChangeRequired = false;
  std::string CloudStorageResrcName;
  bool CloudStorageResrcNameChangeRequired = false;
  std::string Region;
  bool RegionNameChangeRequired = false;
  std::uint8_t Encryption = 0;
  bool EncryptionChangeRequired = false;
  std::uint8_t Active = 0;
  bool ActiveChangeRequired = false;
  PolicyIDT PolicyID = 0;
  bool PolicyChangeRequired = false;
  std::uint8_t IsRecall = 0;
  bool IsRecallChangeRequired = false;
  std::string Schedule;
  bool ScheduleChangeRequired = false;
  wyrtime::Time NextRun;
  bool NextRunChangeRequired = false;
  wyrtime::Time NextStopRun;
  bool NextStopRunChangeRequired = false;
  std::string ShadowVolume;
  bool ShadowVolumeChangeRequired = false;
  std::string Epoch;
  bool EpochChangeRequired = false;
  WYR_RECORD(ModifyTierRequestT, WYR_FIELD(SecondaryVolume),
             WYR_FIELD(SecondaryVolumeChangeRequired), WYR_FIELD(CloudAccountID),
             WYR_FIELD(CloudAccountChangeRequired), WYR_FIELD(CloudStorageResrcName),
             WYR_FIELD(CloudStorageResrcNameChangeRequired), WYR_FIELD(Region),
             WYR_FIELD(RegionNameChangeRequired), WYR_FIELD(Encryption),
             WYR_FIELD(EncryptionChangeRequired), WYR_FIELD(Active),
             WYR_FIELD(ActiveChangeRequired), WYR_FIELD(PolicyID), WYR_FIELD(PolicyChangeRequired),
             WYR_FIELD(IsRecall), WYR_FIELD(IsRecallChangeRequired), WYR_FIELD(Schedule),
             WYR_FIELD(ScheduleChangeRequired), WYR_FIELD(NextRun),
             WYR_FIELD(NextRunChangeRequired), WYR_FIELD(NextStopRun),
             WYR_FIELD(NextStopRunChangeRequired), WYR_FIELD(ShadowVolume),
             WYR_FIELD(ShadowVolumeChangeRequired), WYR_FIELD(Epoch),
             WYR_FIELD(EpochChangeRequired));
};

}  // namespace qalmsg
