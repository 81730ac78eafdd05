// Tier creation: the agent by its name, the request completed (suffix,
// the global files policy of a YBR tier, the schedule text), the engine's
// creation, and the agent's clean-up after a creation it was asked for.

#include <string>

#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/tiercreate.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/qalmsg/tierrequests.h"
#include "microservices/common/schedule/schedule.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/params.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

// Creates a tier from a JSON request in stages: the agent's name is resolved to its id, missing
// values are filled in, and the result goes to policy::AddNewTier. A shadow volume in the request
// switches the policy to the global files policy. If the creation fails after the agent was asked
// for it, the handler has the agent's leftover tier deleted, then returns the creation's own
// error. On success the reply says whether the volume exists and, if so, gives the new tier's id.
qlog::LogFields Log(const wyrerr::Err& err = nullptr) {
  return {qlog::kModPRest, qlog::kOpCreate, err};
}
// Used in the shadow volume branch, whose lines are logged under a different module from the rest
// of the handler.
qlog::LogFields MgLog(const wyrerr::Err& err = nullptr) {
  return {qlog::kModMgRest, qlog::kOpCreate, err};
}

// These are plain members, not optional ones, so the handler takes an empty string as "not given"
// for the suffix, the volumes and the policy.
struct CreateTierRequestT {
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string SecondaryNameSuffix;
  std::string CloudAccountID;
  std::string CloudStorageResrcName;
  std::string Region;
  std::string Encryption;
  std::string Active;
  std::string PolicyID;
  schedule::ScheduleT Schedule;
  std::string ShadowVolume;
  WYR_RECORD(CreateTierRequestT, WYR_KEY(AgentName, "agentName"),
             WYR_KEY(PrimaryVolume, "primaryVolume"), WYR_KEY(SecondaryVolume, "secondaryVolume"),
             WYR_KEY(SecondaryNameSuffix, "suffix"), WYR_KEY(CloudAccountID, "cloudAccountId"),
             WYR_KEY(CloudStorageResrcName, "bucketname"), WYR_KEY(Region, "region"),
             WYR_KEY(Encryption, "encryption"), WYR_KEY(Active, "active"),
             WYR_KEY(PolicyID, "policyId"), WYR_KEY(Schedule, "schedule"),
             WYR_KEY(ShadowVolume, "shadowvolume"));
};

// The id is text and stays empty unless VolumeExists is true.
struct CreateTierResponseT {
  bool VolumeExists = false;
  std::string TierID;
  WYR_RECORD(CreateTierResponseT, WYR_KEY(VolumeExists, "volumeExists"), WYR_KEY(TierID, "id"));
};

}  // namespace

void AddTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "PostCloudTiers");
  CreateTierRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    const std::string decodeMsg =
        vfmt::Sprintf("Error decoding(JSON) cloud tier details, data: %s", in.body);
    Log(in.cause).Debug(in.failure == internal::BodyRead::Failure::kRead
                            ? "Error reading input data for cloud tier details"
                            : decodeMsg);
    f.err = in.Coded("Error reading input data for cloud tier details", decodeMsg);
    return;
  }
  // The engine's request takes the agent's id, but the name is still needed later for the clean-up
  // call.
  auto agent = policy::GetAgentByName(policy::Instance(), req.AgentName);
  if (!agent.ok()) {
    Log(agent.err()).Debugf("Unknown agent name: %s", req.AgentName);
    f.err = agent.err();
    return;
  }
  // A suffix is looked up when neither it nor a secondary volume was given. With SecondaryVolume
  // "vol_b" and no suffix, the lookup is skipped and the suffix stays empty.
  if (req.SecondaryNameSuffix.empty() && req.SecondaryVolume.empty()) {
    Log().Error(
        "Rare error case with empty suffix was hit! Getting the suffix from zoo keepeer instead");
    auto suffix = qzk::GetConfigParam("cbvprefix");
    if (suffix.ok()) {
      req.SecondaryNameSuffix = *suffix;
    } else {
      // A failed lookup does not end the request; the creation goes on with an empty suffix.
      Log(suffix.err()).Errorf("Unable to get suffix from zoo keeper: %v", suffix.err());
    }
  }
  qalmsg::CreateTierRequestT add;
  add.AgentID = agent->ID;
  add.PrimaryVolume = req.PrimaryVolume;
  add.SecondaryVolume = req.SecondaryVolume;
  add.SecondaryNameSuffix = req.SecondaryNameSuffix;
  add.CloudAccountID = req.CloudAccountID;
  add.CloudStorageResrcName = req.CloudStorageResrcName;
  add.Region = req.Region;
  add.Encryption = req.Encryption;
  add.Active = req.Active;
  add.PolicyID = req.PolicyID;
  add.IsRecall = false;
  add.ShadowVol = req.ShadowVolume;
  if (!req.ShadowVolume.empty()) {
    // A tier with a shadow volume takes its policy from the engine, so a policy sent with it is
    // refused rather than silently replaced.
    if (!req.PolicyID.empty()) {
      constexpr std::string_view kMsg =
          "A different policy is attached to the ybr create tier request";
      MgLog().Debugf("%s, policy id is: %s", kMsg, req.PolicyID);
      f.err = wyrerr::New(wyrerr::ErrInternalError, std::string(kMsg));
      return;
    }
    auto global = policy::GetGlobalFilesPolicyID(policy::Instance());
    if (!global.ok()) {
      MgLog(global.err()).Debug("Error getting the global ybr policy");
      f.err = wyrerr::New(wyrerr::ErrInternalError, "Error getting the global ybr policy",
                          global.err());
      return;
    }
    // Must follow the plain copy of PolicyID above, which would otherwise overwrite it with the
    // request's empty text.
    add.PolicyID = *global;
  }
  // The engine's request holds the schedule as JSON text.
  add.Schedule = jsoncodec::Encode(req.Schedule);
  Log().Debugf("Sending a add request %v", add);

  // AddNewTier reports through this flag. It starts as false, so a refusal before the agent is
  // reached leaves it so and skips the clean-up.
  bool agentAsked = false;
  auto created = policy::AddNewTier(policy::Instance(), add, &agentAsked);
  if (!created.ok()) {
    Log(created.err()).Debugf("Error adding new tier, data: %v", add);
    // Set before the clean-up, whose own result is dropped, so the caller sees why the creation
    // failed and not how the clean-up went.
    f.err = created.err();
    // Only a creation the agent was asked for can have left a tier there;
    // an earlier refusal (a duplicate above all) must not untier a live one.
    if (agentAsked) {
      Log(created.err()).Errorf("Sending a delete request because of error %v", created.err());
      (void)policy::DeleteOrphanCloudTier(policy::Instance(), req.AgentName, req.PrimaryVolume,
                                          req.ShadowVolume);
    }
    return;
  }
  CreateTierResponseT resp;
  resp.VolumeExists = created->VolumeExists;
  // Without an existing volume the request still succeeds: the reply then has VolumeExists false
  // and an empty id.
  if (created->VolumeExists) {
    Log().Debugf("New cloud tier added: %v", *created);
    resp.TierID = std::to_string(created->TierID);
  }
  // A failed write is returned as an error although the tier has been created; it is not removed
  // again on this path.
  if (wyrerr::Err e = internal::WriteJSON(w, resp, "application/json; charset=UTF-8")) {
    Log(e).Errorf("Error encoding cloud tier response to JSON, data: %v", resp);
    f.err = wyrerr::New(wyrerr::ErrInternalError, "Error encoding cloud tier respinse to JSON", e);
    return;
  }
  f.Clear();
}

}  // namespace prest
