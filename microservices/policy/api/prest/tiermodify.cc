// The tier changes: modify and assign a recall policy.

#include <optional>
#include <string>

#include "microservices/common/policy/cloudaccounts.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/policies.h"
#include "microservices/common/policy/tiermodify.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/qalmsg/tiers.h"
#include "microservices/common/schedule/schedule.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

using internal::Log;

// Turns two kinds of change request into one engine call. ReadChange decodes the body and converts
// the tier id, the handler copies the values that were sent into a qalmsg::ModifyTierRequestT and
// raises their "Required" flags, and ApplyChange stores the change and answers. A step that fails
// leaves its error in the shared frame, and the handler returns before ApplyChange. The optional
// members of the request records carry the difference between a key left out and one sent empty.
struct ModifyTierRequestT {
  std::string TierID;
  std::optional<std::string> CloudAccountID;
  std::optional<std::string> BucketName;
  std::optional<std::string> Region;
  std::optional<std::string> PolicyID;
  std::optional<std::string> IsRecall;
  std::optional<schedule::ScheduleT> Schedule;
  std::optional<std::string> ShadowVolume;
  std::optional<std::string> Epoch;
  WYR_RECORD(ModifyTierRequestT, WYR_KEY(TierID, "id"), WYR_KEY(CloudAccountID, "cloudAccountId"),
             WYR_KEY(BucketName, "bucketName"), WYR_KEY(Region, "region"),
             WYR_KEY(PolicyID, "policyId"), WYR_KEY(IsRecall, "isrecall"),
             WYR_KEY(Schedule, "schedule"), WYR_KEY(ShadowVolume, "shadowvolume"),
             WYR_KEY(Epoch, "epoch"));
};

// Holds no bucket, region or account, so a recall request cannot change them even if its body
// names them.
struct RecallTierRequestT {
  std::string TierID;
  std::optional<std::string> PolicyID;
  std::optional<schedule::ScheduleT> Schedule;
  WYR_RECORD(RecallTierRequestT, WYR_KEY(TierID, "id"), WYR_KEY(PolicyID, "policyId"),
             WYR_KEY(Schedule, "schedule"));
};

// The "policyId" row shared by both change handlers.
wyrerr::Err FlagPolicy(qalmsg::ModifyTierRequestT& change, const std::optional<std::string>& id) {
  // An absent policy is no error: the change keeps its flag as it was and the handler goes on.
  if (!id) return nullptr;
  auto got = policy::ConvertPolicyIDFromStr(*id);
  if (!got.ok()) {
    Log(qlog::kOpModify, got.err()).Debugf("Invalid Policy ID: %s, %v", *id, got.err());
    return got.err();
  }
  // Set after the conversion, so a failed one returns with `change` untouched.
  change.PolicyID = *got;
  change.PolicyChangeRequired = true;
  return nullptr;
}

void FlagSchedule(qalmsg::ModifyTierRequestT& change, const std::optional<schedule::ScheduleT>& s) {
  if (!s) return;
  // The change wants the schedule as text, hence the encoding back to JSON. An absent schedule
  // never gets here, so no default one is stored by accident.
  change.Schedule = jsoncodec::Encode(*s);
  change.ScheduleChangeRequired = true;
}

// What sets the two change handlers apart in their lines and decoding
// message. The formats carry the handler's call site, so that each line
// names the handler.
struct ChangeTexts {
  std::string_view decode;  // the decoding message, before the body
  qlog::Fmt request;        // the body, as read
  qlog::Fmt bad_id;         // a tier id text that does not convert
};

// Reads a change request and converts its tier id. Nothing on a failure,
// which is logged and left in `f`; the read failure's lines are its
// messages in Debug's list form.
template <class Request>
std::optional<qalmsg::TierIDT> ReadChange(
    internal::PlainFrame& f, rest::Request& r, Request& req, const ChangeTexts& t,
    qlog::SourceLocation site = qlog::SourceLocation::current()) {
  // Shared by both handlers; of the failure texts, only the decoding message comes from the
  // caller.
  constexpr std::string_view kRead =
      "Error reading input data for modify cloud tier details request";
  // Fills the caller's `req`, which the handler goes on reading for the other fields after this
  // returns the id.
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    const std::string decode = in.WithData(t.decode);
    // `site` defaults to the place ReadChange was called from and is passed on, so the failure's
    // lines point at the handler rather than at this template.
    f.err =
        in.Reported(Log(qlog::kOpModify, in.cause),
                    {kRead, decode, internal::Bracketed(kRead), internal::Bracketed(decode)}, site);
    return std::nullopt;
  }
  // Logged before the id is converted, so the body is on record even when its id is bad.
  Log(qlog::kOpModify).Debugf(t.request, in.body);
  auto id = policy::ConvertTierIDFromStr(req.TierID);
  if (!id.ok()) {
    Log(qlog::kOpExecute, id.err()).Debugf(t.bad_id, req.TierID);
    f.err = id.err();
    return std::nullopt;
  }
  return *id;
}

// Stores the change and answers; the lines take the tier id text.
void ApplyChange(internal::PlainFrame& f, rest::ResponseWriter& w, qalmsg::TierIDT id,
                 const std::string& idText, qalmsg::ModifyTierRequestT change, qlog::Fmt failed,
                 qlog::Fmt done) {
  // By now the handler has converted all it needs, so this is the first step that can alter the
  // tier. `change` is moved into the engine, and the lines after it use the id text instead.
  if (wyrerr::Err e = policy::ModifyCloudTier(policy::Instance(), id, std::move(change))) {
    Log(qlog::kOpCreate, e).Debugf(failed, idText);
    f.err = std::move(e);
    return;
  }
  Log(qlog::kOpModify).Debugf(done, idText);
  internal::WriteNoBody(w);
  // Follows the reply and is skipped on a failure, where the error must stay in the frame.
  f.Clear();
}

}  // namespace

void ModifyTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateCloudTier");
  ModifyTierRequestT req;
  std::optional<qalmsg::TierIDT> id =
      ReadChange(f, r, req,
                 {"Error decoding(JSON) modify cloud tier details request",
                  "modify cloud tier details request: %s", "Invalid cloud tier ID: %s"});
  // ReadChange has already logged the failure and put the error in the frame, so there is nothing
  // to add.
  if (!id) return;
  // What is not flagged below is not asked for: a body with "id" and "bucketName" raises
  // CloudStorageResrcNameChangeRequired and no other flag here.
  qalmsg::ModifyTierRequestT change;
  if (req.CloudAccountID) {
    auto account = policy::ConvertCloudAccountIDFromStr(*req.CloudAccountID);
    // Returning here drops the half-built change; nothing has been stored yet, and the same holds
    // for the later conversions.
    if (!account.ok()) {
      Log(qlog::kOpModify, account.err())
          .Debugf("Invalid cloud account ID: %s", *req.CloudAccountID);
      f.err = account.err();
      return;
    }
    change.CloudAccountID = *account;
    change.CloudAccountChangeRequired = true;
  }
  // Tests presence, not content, so an empty name that was sent is passed on as a change.
  if (req.BucketName) {
    change.CloudStorageResrcName = *req.BucketName;
    change.CloudStorageResrcNameChangeRequired = true;
  }
  if (req.Region) {
    change.Region = *req.Region;
    change.RegionNameChangeRequired = true;
  }
  if (wyrerr::Err e = FlagPolicy(change, req.PolicyID)) {
    f.err = std::move(e);
    return;
  }
  if (req.IsRecall) {
    // Expects a policy type text, so a value the conversion does not know ends the request with
    // its error.
    auto recall = policy::ConvertPolicyTypeFromString(*req.IsRecall);
    if (!recall.ok()) {
      Log(qlog::kOpModify, recall.err()).Debugf("Invalid recall setting: %s", *req.IsRecall);
      f.err = recall.err();
      return;
    }
    change.IsRecall = *recall;
    change.IsRecallChangeRequired = true;
  }
  // Cannot fail, unlike the policy step, so there is no result to check.
  FlagSchedule(change, req.Schedule);
  ApplyChange(f, w, *id, req.TierID, std::move(change), "Error updating cloud tier: %s",
              "Cloud tier modified for ID: %s");
}

void AssignRecallPolicyToTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "AssignRecallPolicyToTier");
  // Comes before the body is read, so the request leaves a line even when reading fails.
  Log(qlog::kOpModify).Debug("assign recall to cloud tier request");
  RecallTierRequestT req;
  // The texts name recall, which tells these lines from ModifyTier's although both run through the
  // same helper.
  std::optional<qalmsg::TierIDT> id = ReadChange(
      f, r, req,
      {"Error decoding(JSON) modify cloud tier details request for recall",
       "assign recall to cloud tier request: %s", "Invalid cloud tier ID for recall: %s"});
  if (!id) return;
  qalmsg::ModifyTierRequestT change;
  if (wyrerr::Err e = FlagPolicy(change, req.PolicyID)) {
    f.err = std::move(e);
    return;
  }
  // Policy and schedule are independent: a body with just a schedule leaves the policy unflagged,
  // and the other way round.
  FlagSchedule(change, req.Schedule);
  // With neither of the two sent, the engine is still called, with a change in which this handler
  // raised no flag.
  ApplyChange(f, w, *id, req.TierID, std::move(change),
              "Error updating cloud tier for recall policy: %s",
              "Cloud tier modified for ID to recall: %s");
}

}  // namespace prest
