// The tier queries: one tier's details, the tier lists and the tiers with
// their latest runs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/policy/tierviews.h"
#include "microservices/common/schedule/schedule.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

// Turns the policy engine's tier views into the JSON records of the REST answers. A query for one
// tier goes through TierDetails, which reads the body, picks the tier by id or by agent and volume
// name, and fills one record. The list queries go through TierList, which takes the engine
// function to call and the converter for one element. Each path keeps a PlainFrame: an early
// return leaves the error in it, and Clear comes only after the JSON is written. The details
// converters move the strings out of a view, so a view is spent once it is converted.
qlog::LogFields Log(const wyrerr::Err& err = nullptr) {
  return {qlog::kModPRest, qlog::kOpGet, err};
}

// UseNamePair decides which members count. When true, AgentName and PrimaryVolume name the tier
// and ID is ignored; when false, which is also the value for an absent key, only ID is used.
struct GetTierDetailsRequestT {
  bool UseNamePair = false;
  std::string ID;
  std::string AgentName;
  std::string PrimaryVolume;
  WYR_RECORD(GetTierDetailsRequestT, WYR_KEY(UseNamePair, "useNamePair"), WYR_KEY(ID, "id"),
             WYR_KEY(AgentName, "agentName"), WYR_KEY(PrimaryVolume, "primaryVolume"));
};

// The WYR_KEY texts are what clients see, and their case is not uniform ("isrecall",
// "shadowvolume" beside "primaryVolume"), so tidying them would change the answer.
struct GetTierDetailsResponseT {
  std::string ID;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string CloudAccountName;
  std::string BucketName;
  std::string Region;
  std::string Encryption;
  std::string Active;
  std::string PolicyName;
  std::string IsRecall;
  schedule::ScheduleT Schedule;
  std::string ShadowVolume;
  WYR_RECORD(GetTierDetailsResponseT, WYR_KEY(ID, "id"), WYR_KEY(AgentName, "agentName"),
             WYR_KEY(PrimaryVolume, "primaryVolume"), WYR_KEY(SecondaryVolume, "secondaryVolume"),
             WYR_KEY(CloudAccountName, "cloudAccountName"), WYR_KEY(BucketName, "bucketName"),
             WYR_KEY(Region, "region"), WYR_KEY(Encryption, "encryption"),
             WYR_KEY(Active, "active"), WYR_KEY(PolicyName, "policyName"),
             WYR_KEY(IsRecall, "isrecall"), WYR_KEY(Schedule, "schedule"),
             WYR_KEY(ShadowVolume, "shadowvolume"));
};

// FillCommon assigns by member name, so these names must stay equal to those of
// GetTierDetailsResponseT. There is no ShadowVolume here, which is why FillCommon does not touch
// it.
struct GetCloudTierDetailsResponseT {
  std::string ID;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string CloudAccountName;
  std::string BucketName;
  std::string Region;
  std::string Encryption;
  std::string Active;
  std::string PolicyName;
  std::string IsRecall;
  schedule::ScheduleT Schedule;
  WYR_RECORD(GetCloudTierDetailsResponseT, WYR_KEY(ID, "id"), WYR_KEY(AgentName, "agentName"),
             WYR_KEY(PrimaryVolume, "primaryVolume"), WYR_KEY(SecondaryVolume, "secondaryVolume"),
             WYR_KEY(CloudAccountName, "cloudAccountName"), WYR_KEY(BucketName, "bucketName"),
             WYR_KEY(Region, "region"), WYR_KEY(Encryption, "encryption"),
             WYR_KEY(Active, "active"), WYR_KEY(PolicyName, "policyName"),
             WYR_KEY(IsRecall, "isrecall"), WYR_KEY(Schedule, "schedule"));
};

// Has no SecondaryVolume, PolicyName or IsRecall, so FillCommon would not compile for it and
// YBRDetails fills it by hand.
struct GetYBRTierDetailsResponseT {
  std::string ID;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string CloudAccountName;
  std::string BucketName;
  std::string Region;
  std::string Encryption;
  std::string Active;
  schedule::ScheduleT Schedule;
  std::string ShadowVolume;
  WYR_RECORD(GetYBRTierDetailsResponseT, WYR_KEY(ID, "id"), WYR_KEY(AgentName, "agentName"),
             WYR_KEY(PrimaryVolume, "primaryVolume"), WYR_KEY(CloudAccountName, "cloudAccountName"),
             WYR_KEY(BucketName, "bucketName"), WYR_KEY(Region, "region"),
             WYR_KEY(Encryption, "encryption"), WYR_KEY(Active, "active"),
             WYR_KEY(Schedule, "schedule"), WYR_KEY(ShadowVolume, "shadowvolume"));
};

// Ids, the active flag and times go out as text, the counters and the estimation type as numbers.
// The zero defaults matter: RunInfo returns early for a tier that has not run and leaves them as
// they are.
struct GetTierRunInfoCombinedT {
  std::string ID;
  std::string TierName;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string Active;
  std::string NextRun;
  std::string LastRunID;
  std::string LastRunStatus;
  std::string LastErrorDetails;
  std::string StartTime;
  std::string EndTime;
  std::string LastUpdateTime;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimationType = 0;
  WYR_RECORD(GetTierRunInfoCombinedT, WYR_KEY(ID, "id"), WYR_KEY(TierName, "tier"),
             WYR_KEY(AgentName, "agentName"), WYR_KEY(PrimaryVolume, "primaryVolume"),
             WYR_KEY(Active, "isActive"), WYR_KEY(NextRun, "nextRun"),
             WYR_KEY(LastRunID, "lastRunID"), WYR_KEY(LastRunStatus, "lastRunstatus"),
             WYR_KEY(LastErrorDetails, "LastErrorDetails"), WYR_KEY(StartTime, "startTime"),
             WYR_KEY(EndTime, "endTime"), WYR_KEY(LastUpdateTime, "lastUpdateTime"),
             WYR_KEY(FilesMigrated, "filesMigrated"), WYR_KEY(DataSize, "dataSize"),
             WYR_KEY(EstimatedSpace, "estimatedspace"), WYR_KEY(EstimationType, "estimationType"));
};

// The first twelve members of the details answer, shared by the details
// answer, its list and the cloud list. Moved out of a view the handler is
// done with: a list of 100 tiers copied about 1,200 strings otherwise.
template <class T>
void FillCommon(T& dst, policy::TierView&& v) {
  dst.ID = std::move(v.ID);
  dst.AgentName = std::move(v.AgentName);
  dst.PrimaryVolume = std::move(v.PrimaryVolume);
  dst.SecondaryVolume = std::move(v.SecondaryVolume);
  dst.CloudAccountName = std::move(v.CloudAccountName);
  // The one member whose name differs between the view and the answer.
  dst.BucketName = std::move(v.CloudStorageResrcName);
  dst.Region = std::move(v.Region);
  dst.Encryption = std::move(v.Encryption);
  dst.Active = std::move(v.Active);
  dst.PolicyName = std::move(v.PolicyName);
  dst.IsRecall = std::move(v.IsRecall);
  dst.Schedule = std::move(v.Schedule);
}

GetTierDetailsResponseT Details(policy::TierView&& v) {
  GetTierDetailsResponseT d;
  // Taken here because FillCommon also serves a record without this member. The std::move(v) on
  // the next line is only a cast; FillCommon then empties the other members one by one.
  d.ShadowVolume = std::move(v.ShadowVolume);
  FillCommon(d, std::move(v));
  return d;
}
GetCloudTierDetailsResponseT CloudDetails(policy::TierView&& v) {
  GetCloudTierDetailsResponseT d;
  FillCommon(d, std::move(v));
  return d;
}
// A member added to FillCommon does not reach this record; it has to be added here as well.
GetYBRTierDetailsResponseT YBRDetails(policy::TierView&& v) {
  GetYBRTierDetailsResponseT d;
  d.ID = std::move(v.ID);
  d.AgentName = std::move(v.AgentName);
  d.PrimaryVolume = std::move(v.PrimaryVolume);
  d.CloudAccountName = std::move(v.CloudAccountName);
  d.BucketName = std::move(v.CloudStorageResrcName);
  d.Region = std::move(v.Region);
  d.Encryption = std::move(v.Encryption);
  d.Active = std::move(v.Active);
  d.Schedule = std::move(v.Schedule);
  d.ShadowVolume = std::move(v.ShadowVolume);
  return d;
}

// Copies rather than moves, since the view is const. The const reference also binds to the moved
// element that ListOf passes, so this converter fits beside the ones that take an rvalue.
GetTierRunInfoCombinedT RunInfo(const qalmsg::TierStatusView& s) {
  GetTierRunInfoCombinedT c;
  c.ID = std::to_string(s.ID);
  // The answer's "tier" and "primaryVolume" thus carry the same text.
  c.TierName = s.PrimaryVolume;
  c.AgentName = s.AgentName;
  c.PrimaryVolume = s.PrimaryVolume;
  c.Active = std::to_string(s.Active);
  // An inactive tier keeps an empty nextRun, whatever time the view holds.
  if (s.Active != 0) c.NextRun = internal::TimeText(s.NextRun);
  c.LastRunStatus = s.LastRunStatus;
  c.LastErrorDetails = s.LastErrorDetails;
  // Compared by exact text, so the status wording is part of the contract with the engine. Such a
  // tier answers lastRunID "0", empty start, end and update times and zero counters; its status
  // and error details were already copied above.
  if (s.LastRunStatus == "Yet to Start") {
    c.LastRunID = "0";
    return c;
  }
  c.LastRunID = std::to_string(s.LastRunID);
  c.StartTime = internal::TimeText(s.StartTime);
  c.EndTime = internal::TimeText(s.EndTime);
  c.LastUpdateTime = internal::TimeText(s.LastUpdateTime);
  c.FilesMigrated = s.FilesMigrated;
  c.DataSize = s.DataSize;
  c.EstimatedSpace = s.EstimatedSpace;
  c.EstimationType = s.EstimationType;
  return c;
}

// Builds the list in one pass and spends the elements of `in`. For three views it reserves three
// places and converts each in turn, keeping their order.
template <class Out, class In, class Convert>
internal::BuiltList<Out> ListOf(std::vector<In>&& in, Convert convert) {
  internal::BuiltList<Out> out;
  // With no elements the list is never created, and an unset list is written as null, not []. The
  // loop below does not run then, so out-> is never used on an unset list.
  if (!in.empty()) out.emplace().reserve(in.size());
  for (In& v : in) out->push_back(convert(std::move(v)));
  return out;
}

// One tier's details; GetTier and GetTierStatus answer alike.
void TierDetails(rest::ResponseWriter& w, rest::Request& r) {
  // Errors are not written here: the handler puts them in f.err and returns. Both routes use this
  // one name in the frame.
  internal::PlainFrame f(r, "GetCloudTier");
  constexpr std::string_view kRead = "Error reading input data for cloud tier details request";
  GetTierDetailsRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    constexpr std::string_view kDecode = "Error decoding(JSON) get cloud tier details request";
    // One ok() covers both a failed read and a failed decode, so the texts for both are handed
    // over.
    f.err = in.Reported(Log(in.cause),
                        {kRead, kDecode, internal::Bracketed(kRead), in.WithData(kDecode)});
    return;
  }
  Log().Debugf("get cloud tier details request: %s", in.body);
  qalmsg::TierIDT id = 0;
  // The id text is converted only when it is the key. With a name pair, a missing or malformed id
  // does no harm because it is never looked at.
  if (!req.UseNamePair) {
    auto conv = policy::ConvertTierIDFromStr(req.ID);
    if (!conv.ok()) {
      Log(conv.err()).Debugf("Error converting cloud tier id from string, id-string: %s", req.ID);
      // A bad id is an input error like an unreadable body and carries the same text; the
      // conversion error goes along as the cause.
      f.err = wyrerr::New(wyrerr::ErrInputError, std::string(kRead), conv.err());
      return;
    }
    id = *conv;
  }
  // Only one key reaches the engine: id stays 0 with a name pair, and the names are empty views
  // without one. The views point into req, which outlives the call.
  auto view = policy::GetCloudTiersView(policy::Instance(), req.UseNamePair, id,
                                        req.UseNamePair ? req.AgentName : std::string_view{},
                                        req.UseNamePair ? req.PrimaryVolume : std::string_view{});
  if (!view.ok()) {
    f.err = view.err();
    return;
  }
  GetTierDetailsResponseT resp;
  FillCommon(resp, std::move(*view));
  // Must come after FillCommon, which would set it again. The single-tier answer therefore has an
  // empty "isrecall", while the tier lists keep the view's value.
  resp.IsRecall.clear();
  (void)internal::WriteJSON(w, resp);
  // Only the path that has written its answer gets here; each failure above returns with f.err
  // set.
  f.Clear();
}

// A list answer: the engine's list, each element converted.
template <class Out, class In, class Convert>
void TierList(rest::ResponseWriter& w, rest::Request& r, std::string_view name,
              wyrerr::Result<std::vector<In>> (*list)(const policy::Engine&), Convert convert) {
  // The element type In is deduced from the engine function passed as `list`. Out appears in no
  // parameter, so each caller has to name it.
  internal::PlainFrame f(r, name);
  // The vector belongs to this function, so its elements can be moved into the answer; nothing may
  // read it after ListOf.
  auto got = list(policy::Instance());
  if (!got.ok()) {
    f.err = got.err();
    return;
  }
  (void)internal::WriteJSON(w, ListOf<Out>(std::move(*got), convert));
  f.Clear();
}

}  // namespace

void GetTier(rest::ResponseWriter& w, rest::Request& r) { TierDetails(w, r); }
void GetTierStatus(rest::ResponseWriter& w, rest::Request& r) { TierDetails(w, r); }

void GetAllTiers(rest::ResponseWriter& w, rest::Request& r) {
  // Each element goes through Details, so unlike the single-tier answer this list fills
  // ShadowVolume and keeps IsRecall.
  TierList<GetTierDetailsResponseT>(w, r, "GetAllTiers", policy::GetAllTiersView, Details);
}
void GetCloudTiers(rest::ResponseWriter& w, rest::Request& r) {
  TierList<GetCloudTierDetailsResponseT>(w, r, "GetCloudTiers", policy::GetAllCloudTiersView,
                                         CloudDetails);
}
void GetYBRTiers(rest::ResponseWriter& w, rest::Request& r) {
  TierList<GetYBRTierDetailsResponseT>(w, r, "GetYBRTiers", policy::GetAllYBRTiersView, YBRDetails);
}

// The run list takes the same path with a different view type; only the engine function and the
// converter change.
void GetAllTiersStatus(rest::ResponseWriter& w, rest::Request& r) {
  TierList<GetTierRunInfoCombinedT>(w, r, "GetAllTiersStatus", policy::GetAllTiersStatus, RunInfo);
}

}  // namespace prest
