// The tier changes: modify, assign a recall policy, delete.

#include <optional>
#include <string>

#include "microservices/common/policy/cloudaccounts.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/policies.h"
#include "microservices/common/policy/tierdelete.h"
#include "microservices/common/policy/tiermodify.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/qalmsg/tiers.h"
#include "microservices/common/schedule/schedule.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

// Handles three tier requests on one pattern: open a frame, read the JSON body into a request
// record, convert the id texts, call the engine and answer without a body. A failure is left in
// the frame's err and the handler returns, so Clear is reached after the engine has succeeded and
// not before. Modify and recall both fill a qalmsg::ModifyTierRequestT, raising a "Required" flag
// beside a value the caller sent, and pass it to policy::ModifyCloudTier. Delete hands the id and
// the force flag to policy::DeleteTier.
qlog::LogFields Log(std::string_view op, const wyrerr::Err& err = nullptr) {
  return {qlog::kModPRest, op, err};
}

// The optional members tell a key that was not sent from one sent with an empty value; the handler
// tests presence, not content.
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

// Narrower than the modify request on purpose of effect: a body sent here can change the policy
// and the schedule, but has no way to reach the bucket, region or account.
struct RecallTierRequestT {
  std::string TierID;
  std::optional<std::string> PolicyID;
  std::optional<schedule::ScheduleT> Schedule;
  WYR_RECORD(RecallTierRequestT, WYR_KEY(TierID, "id"), WYR_KEY(PolicyID, "policyId"),
             WYR_KEY(Schedule, "schedule"));
};

// Force is off unless the body turns it on. Its key is spelled with capitals, unlike "id".
struct DeleteTierRequestT {
  std::string TierID;
  bool ForceDelete = false;
  WYR_RECORD(DeleteTierRequestT, WYR_KEY(TierID, "id"), WYR_KEY(ForceDelete, "ForceDelete"));
};

// The "policyId" row shared by both change handlers.
wyrerr::Err FlagPolicy(qalmsg::ModifyTierRequestT& change, const std::optional<std::string>& id) {
  // No policy sent is a success that leaves the change as it was.
  if (!id) return nullptr;
  auto got = policy::ConvertPolicyIDFromStr(*id);
  if (!got.ok()) {
    Log(qlog::kOpModify, got.err()).Debugf("Invalid Policy ID: %s, %v", *id, got.err());
    return got.err();
  }
  // Value and flag are set together and after the conversion, so a bad id leaves neither behind.
  change.PolicyID = *got;
  change.PolicyChangeRequired = true;
  return nullptr;
}

void FlagSchedule(qalmsg::ModifyTierRequestT& change, const std::optional<schedule::ScheduleT>& s) {
  if (!s) return;
  // The change carries the schedule as JSON text, so the decoded record is encoded again here.
  change.Schedule = jsoncodec::Encode(*s);
  change.ScheduleChangeRequired = true;
}

}  // namespace

void ModifyTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateCloudTier");
  ModifyTierRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    // Built before the failure kind is looked at, because both the log line and Coded take it.
    const std::string decodeMsg =
        vfmt::Sprintf("Error decoding(JSON) modify cloud tier details request, data: %s", in.body);
    Log(qlog::kOpModify, in.cause)
        .Debug(in.failure == internal::BodyRead::Failure::kRead
                   ? "Error reading input data for modify cloud tier details request"
                   : decodeMsg);
    f.err = in.Coded("Error reading input data for modify cloud tier details request", decodeMsg);
    return;
  }
  Log(qlog::kOpModify).Debugf("modify cloud tier details request: %s", in.body);

  // The tier id is converted before the other fields, so with several bad values in one body the
  // tier id's error is the one returned.
  auto id = policy::ConvertTierIDFromStr(req.TierID);
  if (!id.ok()) {
    Log(qlog::kOpExecute, id.err()).Debugf("Invalid cloud tier ID: %s", req.TierID);
    f.err = id.err();
    return;
  }
  // The flags raised below decide what is to change. A body with "id" and "region" raises
  // RegionNameChangeRequired here and no other flag.
  qalmsg::ModifyTierRequestT change;
  if (req.CloudAccountID) {
    auto account = policy::ConvertCloudAccountIDFromStr(*req.CloudAccountID);
    if (!account.ok()) {
      Log(qlog::kOpModify, account.err())
          .Debugf("Invalid cloud account ID: %s", *req.CloudAccountID);
      f.err = account.err();
      return;
    }
    change.CloudAccountID = *account;
    change.CloudAccountChangeRequired = true;
  }
  // An empty bucket name that was sent still raises the flag; leaving the key out is the way to
  // keep the present name.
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
  // The setting is a policy type text, not a JSON boolean, and goes through the policy type
  // conversion.
  if (req.IsRecall) {
    auto recall = policy::ConvertPolicyTypeFromString(*req.IsRecall);
    if (!recall.ok()) {
      Log(qlog::kOpModify, recall.err()).Debugf("Invalid recall setting: %s", *req.IsRecall);
      f.err = recall.err();
      return;
    }
    change.IsRecall = *recall;
    change.IsRecallChangeRequired = true;
  }
  FlagSchedule(change, req.Schedule);

  // The sole engine update in this handler, placed after all conversions so that a bad field
  // returns before anything is stored. `change` is moved from and must not be used afterwards; the
  // log lines use the request's id text.
  if (wyrerr::Err e = policy::ModifyCloudTier(policy::Instance(), *id, std::move(change))) {
    Log(qlog::kOpCreate, e).Debugf("Error updating cloud tier: %s", req.TierID);
    f.err = std::move(e);
    return;
  }
  Log(qlog::kOpModify).Debugf("Cloud tier modified for ID: %s", req.TierID);
  internal::WriteNoBody(w);
  // Comes last, on the success path alone; the earlier returns leave their error in the frame.
  f.Clear();
}

void AssignRecallPolicyToTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "AssignRecallPolicyToTier");
  // Logged before the body is read, so a request whose body fails still leaves this line.
  Log(qlog::kOpModify).Debug("assign recall to cloud tier request");
  RecallTierRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    const std::string decodeMsg = vfmt::Sprintf(
        "Error decoding(JSON) modify cloud tier details request for recall, data: %s", in.body);
    Log(qlog::kOpModify, in.cause)
        .Debug(in.failure == internal::BodyRead::Failure::kRead
                   ? "Error reading input data for modify cloud tier details request"
                   : decodeMsg);
    f.err = in.Coded("Error reading input data for modify cloud tier details request", decodeMsg);
    return;
  }
  Log(qlog::kOpModify).Debugf("assign recall to cloud tier request: %s", in.body);

  auto id = policy::ConvertTierIDFromStr(req.TierID);
  if (!id.ok()) {
    Log(qlog::kOpExecute, id.err()).Debugf("Invalid cloud tier ID for recall: %s", req.TierID);
    f.err = id.err();
    return;
  }
  // Takes the same engine path as ModifyTier, with the policy and the schedule as the two things
  // that can be flagged.
  qalmsg::ModifyTierRequestT change;
  if (wyrerr::Err e = FlagPolicy(change, req.PolicyID)) {
    f.err = std::move(e);
    return;
  }
  FlagSchedule(change, req.Schedule);

  // Reached with no flag raised when the body held just an id; the engine is called all the same.
  if (wyrerr::Err e = policy::ModifyCloudTier(policy::Instance(), *id, std::move(change))) {
    Log(qlog::kOpCreate, e).Debugf("Error updating cloud tier for recall policy: %s", req.TierID);
    f.err = std::move(e);
    return;
  }
  Log(qlog::kOpModify).Debugf("Cloud tier modified for ID to recall: %s", req.TierID);
  internal::WriteNoBody(w);
  f.Clear();
}

void DeleteTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "DeleteCloudTiers");
  DeleteTierRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    const std::string decodeMsg =
        vfmt::Sprintf("Error decoding(JSON) delete cloud tier request, data: %s", in.body);
    const std::string_view readMsg = "Error reading input data for delete cloud tier request";
    // The log line adds the cause to the message, while Coded below is given the two messages
    // without it.
    Log(qlog::kOpModify, in.cause)
        .Debugf("%s, %v",
                in.failure == internal::BodyRead::Failure::kRead ? std::string(readMsg) : decodeMsg,
                in.cause);
    f.err = in.Coded(readMsg, decodeMsg);
    return;
  }
  // Logs the decoded record rather than the raw body, so the line shows the values the handler
  // acts on, and keys the record does not know are not in it.
  Log(qlog::kOpModify).Debugf("delete cloud tier request: %s", jsoncodec::Encode(req));

  auto id = policy::ConvertTierIDFromStr(req.TierID);
  // A bad id is returned without a log line of its own here.
  if (!id.ok()) {
    f.err = id.err();
    return;
  }
  // The caller chooses the force flag; the last argument is fixed to false for requests that come
  // this way.
  if (wyrerr::Err e = policy::DeleteTier(policy::Instance(), *id, req.ForceDelete, false)) {
    Log(qlog::kOpDelete, e)
        .Debugf("Error deleting cloud tier details from WYR, ID: %s", req.TierID);
    f.err = std::move(e);
    return;
  }
  internal::WriteNoBody(w);
  f.Clear();
}

}  // namespace prest
