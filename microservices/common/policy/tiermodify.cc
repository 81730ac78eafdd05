/*
 * Applies a modify request to a stored tier. ModifyCloudTier reads the row once and judges the
 * request against it: the data service checks the bucket, a new schedule is decoded and turned
 * into run times, and ValidateModifyCloudTierRequest decides whether anything differs. Only then
 * does it write the row, then the scheduler entry, then send the notice. Every refusal comes
 * before the write, so a refused request leaves the row and the scheduler alone.
 */
#include "microservices/common/policy/tiermodify.h"

#include <string>

#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/columns.h"
#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/storedtext.h"
#include "microservices/common/schedule/schedule.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

qlog::LogFields Log(const wyrerr::Err& err = nullptr) {
  return {qlog::kModPolicy, qlog::kOpModify, err};
}
// Schedule and notice failures of a modification are logged with the create operation, so a search
// by operation has to cover both.
qlog::LogFields CreateLog(const wyrerr::Err& err = nullptr) {
  return {qlog::kModPolicy, qlog::kOpCreate, err};
}

// Brings the tier's entry in line with the stored schedule.
void FollowSchedule(Engine& e, qalmsg::TierIDT tier, const schedule::ScheduleT& s,
                    const qalmsg::ModifyTierRequestT& req) {
  schedule::Scheduler& jobs = e.tierScheduler();
  if (s.Type == schedule::kNone) {
    // A tier without an entry (created with "none") has nothing to remove.
    (void)jobs.DeleteSchedule(tier);
    return;
  }
  // Any error from ModifySchedule is taken to mean that the tier has no entry, and one is added.
  // That is the path of a tier going from "none" to "daily".
  if (jobs.ModifySchedule(tier, req.NextRun, req.NextStopRun) != nullptr) {
    jobs.AddNewSchedule(tier, req.NextRun, req.NextStopRun);
  }
}

}  // namespace

wyrerr::Err ModifyCloudTier(Engine& e, qalmsg::TierIDT tier, qalmsg::ModifyTierRequestT req) {
  // An unflagged text is passed as empty, so a value the request does not mean to store cannot get
  // it refused. The views point into `req`, which outlives the check.
  auto flagged = [](bool flag, std::string_view text) { return flag ? text : std::string_view(); };
  if (wyrerr::Err err = CheckStoredTexts(
          {{"bucketname",
            flagged(req.CloudStorageResrcNameChangeRequired, req.CloudStorageResrcName),
            wyrsql::columns::kTierBucket},
           {"region", flagged(req.RegionNameChangeRequired, req.Region),
            wyrsql::columns::kTierRegion},
           {"shadowvolume", flagged(req.ShadowVolumeChangeRequired, req.ShadowVolume),
            wyrsql::columns::kTierShadowVolume}})) {
    return err;
  }
  // This one read is what all later comparisons use. An unknown tier ends here, before the account
  // or the policy is looked at.
  auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier);
  if (!row.ok()) return row.err();

  // Validate what the tier will have, not what it has: the account, bucket
  // and region each as flagged, else as stored.
  const qalmsg::CloudAccountIDT accountID =
      req.CloudAccountChangeRequired ? req.CloudAccountID : row->CloudAccountID;
  // Looked up whether or not the account is flagged, so a tier whose stored account cannot be
  // found refuses every modification, even one of the policy alone.
  auto account = wyrsql::FindByIDInCloudAccountJournal(e.db(), accountID);
  if (!account.ok()) {
    Log().Debugf("Error modifying tier with agent: \"%s\", volume: %s with error %v", row->AgentID,
                 row->PrimaryVolume, account.err());
    return account.err();
  }
  // The flag decides, not a difference: a bucket flagged with its stored name is still sent for
  // validation. With only the region flagged as r5, the stored bucket is sent together with r5.
  if (req.CloudAccountChangeRequired || req.CloudStorageResrcNameChangeRequired ||
      req.RegionNameChangeRequired) {
    const std::string& bucket = req.CloudStorageResrcNameChangeRequired
                                    ? req.CloudStorageResrcName
                                    : row->CloudStorageResrcName;
    const std::string& region = req.RegionNameChangeRequired ? req.Region : row->Region;
    if (wyrerr::Err err = pol2data::ValidateCloudStorageResrcName(account->Name, account->Type,
                                                                  account->ID, bucket, region)) {
      Log().Debugf("Error modifying cloud tier with agent: \"%s\", volume: %s with error %v",
                   row->AgentID, row->PrimaryVolume, err);
      return err;
    }
  }

  // A secondary volume never changes: refused before a schedule that does
  // not decode is reported.
  if (req.SecondaryVolumeChangeRequired && req.SecondaryVolume != row->SecondaryVolume) {
    return ValidateModifyCloudTierRequest(e, *row, req).err();
  }
  // Clearing the flag skips the decoding, the new run times and the scheduler update, so sending
  // the stored text again does not move the next run.
  if (req.ScheduleChangeRequired && req.Schedule == row->Schedule) {
    req.ScheduleChangeRequired = false;
  }
  schedule::ScheduleT decoded;
  if (req.ScheduleChangeRequired) {
    auto s = schedule::ValidateAndGetScheduleFromStr(req.Schedule);
    if (!s.ok()) {
      auto err = wyrerr::New(
          wyrerr::ErrInputError,
          vfmt::Sprintf(
              "Error decoding schedule from JSON format for tier modify request: %s/%s with "
              "error %v",
              row->AgentID, row->PrimaryVolume, s.err()),
          s.err());
      CreateLog(err).Errorf("%s", err->Message());
      return err;
    }
    decoded = std::move(*s);
    const std::string id = std::to_string(tier);
    // The start is the next one after the engine's clock, in the zone of the schedule. At 14:00
    // UTC, a daily start of 57600 seconds in Berlin winter time is 16:00 there, so 15:00 UTC is
    // stored, and a duration of 30 puts the stop at 15:30 UTC.
    auto start = schedule::CalcNextTriggerTimeForSchedule(id, false, decoded, e.clock());
    if (!start.ok()) {
      CreateLog(start.err())
          .Errorf("Invalid schedule: %v with error %v", req.Schedule, start.err());
      return start.err();
    }
    req.NextRun = start->UTC();
    req.NextRunChangeRequired = true;
    // Counted from the start as calculated, before its conversion to UTC. The type "none" passes
    // through here as well and ends up with no time for both.
    auto stop = schedule::CalcNextStopRunTimeForSchedule(id, *start, decoded.Duration);
    if (!stop.ok()) {
      CreateLog(stop.err()).Debugf("Invalid schedule: %v with error %v", req.Schedule, stop.err());
      return stop.err();
    }
    req.NextStopRun = stop->UTC();
    req.NextStopRunChangeRequired = true;
  }

  // Judged once the run times are filled in, but those do not count as a change by themselves; the
  // differing schedule text does.
  auto changed = ValidateModifyCloudTierRequest(e, *row, req);
  if (!changed.ok()) {
    Log(changed.err())
        .Debugf("Not allowed to update details for cloud tier id: %d with error %v", tier,
                changed.err());
    return changed.err();
  }
  if (!*changed) return nullptr;

  // The policy is looked up only after some change was found, so a request that repeats the stored
  // policy and nothing else ends above without this lookup. Together with another change, even the
  // stored policy must still exist.
  if (req.PolicyChangeRequired) {
    if (auto p = wyrsql::FindByPolicyIDInPoliciesJournal(e.db(), req.PolicyID); !p.ok()) {
      Log().Debugf("Error modifying tier with agent: \"%s\", volume: %s with error %v",
                   row->AgentID, row->PrimaryVolume, p.err());
      return p.err();
    }
  }
  // The row is written before the scheduler is touched, so a failed write leaves the entry running
  // on the times that are still stored.
  if (wyrerr::Err err = wyrsql::ModifyInTiersJournal(e.db(), tier, req)) {
    Log(err).Debugf("Error modifying cloudtier for id: %d, req: %v with err %v", tier, req, err);
    return err;
  }
  // `decoded` and the two run times are filled only while this flag is set, so the update must
  // stay behind it.
  if (req.ScheduleChangeRequired) FollowSchedule(e, tier, decoded, req);
  if (wyrerr::Err err = pol2data::AddModifyCloudAccount(true, req.CloudAccountID, tier)) {
    CreateLog(err).Debugf("Error adding cloud account to data-service with error %v", err);
    return err;
  }
  return nullptr;
}

// Compares each flagged value with the stored one and returns on the first refusal. Differences
// that are free to make set `changed` at once; the account and the encryption first have to pass
// the in-use check at the end. It writes nothing, so it can be called just to judge a request.
wyrerr::Result<bool> ValidateModifyCloudTierRequest(const Engine& e, const qalmsg::DbTier& stored,
                                                    const qalmsg::ModifyTierRequestT& req) {
  const qlog::LogFields log = Log();
  if (req.SecondaryVolumeChangeRequired && req.SecondaryVolume != stored.SecondaryVolume) {
    log.Debugf("Not allowed to modify Volume(Secondary) for Tier");
    return wyrerr::New(wyrerr::ErrVolumeModificationNotAllowed,
                       "Not allowed to modify Volume for Tier");
  }
  const qalmsg::TierIDT id = stored.ID;
  bool changed = false;
  // Collected here so that the database is asked at most once, also when both the account and the
  // encryption differ, and not at all when neither does.
  bool needsInUseCheck = false;
  if (req.CloudAccountChangeRequired && req.CloudAccountID != stored.CloudAccountID) {
    log.Debugf("Cloud Tier: %d, Cloud Account ID is different, existing: %d, new: %d", id,
               stored.CloudAccountID, req.CloudAccountID);
    needsInUseCheck = true;
  }
  if (req.CloudStorageResrcNameChangeRequired &&
      req.CloudStorageResrcName != stored.CloudStorageResrcName) {
    log.Debugf("Cloud Tier: %d, CloudStorage Resrc name is different, existing: %s, new: %s", id,
               stored.CloudStorageResrcName, req.CloudStorageResrcName);
    changed = true;
  }
  if (req.RegionNameChangeRequired && req.Region != stored.Region) {
    log.Debugf("Cloud Tier: %d, Region is different, existing: %s, new: %s", id, stored.Region,
               req.Region);
    changed = true;
  }
  if (req.EncryptionChangeRequired && req.Encryption != stored.Encryption) {
    log.Debugf("Cloud Tier: %d, Encryption setting is different, existing: %v, new: %v", id,
               stored.Encryption, req.Encryption);
    needsInUseCheck = true;
  }
  if (req.ActiveChangeRequired && req.Active != stored.Active) {
    log.Debugf("Cloud Tier: %d, Active setting is different, existing: %d, new: %d", id,
               stored.Active, req.Active);
    changed = true;
  }
  if (req.PolicyChangeRequired && req.PolicyID != stored.PolicyID) {
    log.Debugf("Cloud Tier: %d, Policy ID is different, existing: %d, new: %d", id, stored.PolicyID,
               req.PolicyID);
    changed = true;
  }
  if (req.IsRecallChangeRequired && req.IsRecall != stored.IsRecall) {
    log.Debugf("Cloud Tier: %d, Is Recall setting is different, existing: %v, new: %v", id,
               stored.IsRecall, req.IsRecall);
    changed = true;
  }
  if (req.ScheduleChangeRequired && req.Schedule != stored.Schedule) {
    // ModifyCloudTier has already decoded a schedule that gets this far. The check matters to a
    // direct caller, who gets an error with a shorter text.
    if (auto s = schedule::ValidateAndGetScheduleFromStr(req.Schedule); !s.ok()) {
      return wyrerr::New(wyrerr::ErrInputError,
                         vfmt::Sprintf("Error decoding schedule from JSON format for tier: %s/%s",
                                       stored.AgentID, stored.PrimaryVolume),
                         s.err());
    }
    changed = true;
  }
  if (needsInUseCheck) {
    auto inUse = wyrsql::IsSourceInUse(e.db(), id);
    if (!inUse.ok()) {
      Log(inUse.err())
          .Errorf("Error occurred during checking for existing data for cloud tier id: %d", id);
      return inUse.err();
    }
    if (*inUse) {
      Log().Errorf("Changing cloud tier: %d not allowed because data already migrated for this",
                   id);
      return wyrerr::New(wyrerr::ErrClTierInUse, "Cloud tier is in use, can't modify");
    }
    // Reached only when the tier holds no data, and only now does the new account or encryption
    // count as a change.
    changed = true;
  }
  // Flagged run times, shadow volume and epoch are not compared above. On their own they give
  // false, and ModifyCloudTier then stores nothing.
  return changed;
}

}  // namespace policy
