#pragma once
// Tiers as the engine hands them to the REST handlers, and the conversions
// every tier operation uses: identifiers and the recall setting from text,
// a creation request into its row, view rows into records.

#include <cstdint>
#include <string>
#include <string_view>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/tierrequests.h"
#include "microservices/common/qalmsg/tiers.h"
#include "microservices/common/qalmsg/tierviews.h"
#include "microservices/common/schedule/schedule.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace policy {

// One tier with names in place of ids; numbers as decimal text, the stored
// schedule decoded.
struct TierView {
  std::string ID;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string CloudAccountName;
  std::string CloudStorageResrcName;
  std::string Region;
  std::string Encryption;
  std::string Active;
  std::string PolicyName;
  std::string IsRecall;
  schedule::ScheduleT Schedule;
  std::string ShadowVolume;
  WYR_RECORD(TierView, WYR_KEY(ID, "id"), WYR_KEY(AgentName, "agentname"),
             WYR_KEY(PrimaryVolume, "primaryvolume"), WYR_KEY(SecondaryVolume, "secondaryvolume"),
             WYR_KEY(CloudAccountName, "cloudaccountname"),
             WYR_KEY(CloudStorageResrcName, "cloudstorageresrcname"), WYR_KEY(Region, "region"),
             WYR_KEY(Encryption, "encryption"), WYR_KEY(Active, "active"),
             WYR_KEY(PolicyName, "policyname"), WYR_KEY(IsRecall, "isrecall"),
             WYR_KEY(Schedule, "schedule"), WYR_KEY(ShadowVolume, "shadowvolume"));
};

// Volume names are stored in at most this many bytes.
inline constexpr std::size_t kMaxVolumeName = 16;

// Unsigned decimal below 2^31; anything else is ErrUnknownClTier.
wyrerr::Result<qalmsg::TierIDT> ConvertTierIDFromStr(std::string_view text);

// The recall setting 0 to 3; "" is 0. Anything else is ErrInputError.
wyrerr::Result<std::uint8_t> ConvertPolicyTypeFromString(std::string_view text);

// Fills the row of a new tier field by field and stops at the first
// failure (what was filled stays; the caller drops the row). The agent id
// is stored in canonical lower case, the schedule text as given once it
// validates; NextRun, NextStopRun and Epoch are left alone.
wyrerr::Err ConvertCreateTierRequestToDbFormat(qalmsg::DbTier& dst,
                                               const qalmsg::CreateTierRequestT& req);

// Fills `dst` from one row; the schedule is the first JSON value of the
// stored text, decoded on its own so that nothing of an earlier row's
// schedule stays. A schedule that does not decode is ErrDBCorrupted.
wyrerr::Err ConvertTierViewFromDbFormat(TierView& dst, const qalmsg::DbTierView& row);
// The same, moving the row's texts.
wyrerr::Err ConvertTierViewFromDbFormat(TierView& dst, qalmsg::DbTierView&& row);

// Copies every field; cannot fail.
void ConvertTierStatusViewFromDbFormat(qalmsg::TierStatusView& dst,
                                       const qalmsg::DbTierStatusView& row);
// The same, moving the row's texts.
void ConvertTierStatusViewFromDbFormat(qalmsg::TierStatusView& dst, qalmsg::DbTierStatusView&& row);

// The decimal id of the global files policy, the one every YBR tier gets;
// the look-up's error (ErrUnknownPolicy when there is none) unchanged.
wyrerr::Result<std::string> GetGlobalFilesPolicyID(const Engine& e);

}  // namespace policy
