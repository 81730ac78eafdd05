#include "microservices/common/policy/runs.h"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/internal/runstate.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/jobcontrol.h"
#include "microservices/common/policy/qor2agent/jobs.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/common/policy/tierschedules.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "microservices/common/qalmsg/tiers.h"
#include "shared/peerturn/peerturn.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpExecute, std::move(err)};
}

std::string ErrText(const wyrerr::Err& err) { return err ? err->Error() : std::string(); }

// The new run's event, with the start's log texts; a failure never stops
// the start.
void PublishStartEvent(Engine& e, const qalmsg::DbRunHistory& run) {
  RunEventResult r = PublishRunEvent(e, run);
  switch (r.stage) {
    case RunEventResult::Stage::kSent:
      return;
    case RunEventResult::Stage::kCreate:
      Log(r.err).Debugf("%s", vfmt::Sprintf("%s: Error initializing message queue sync producer "
                                            "for Job start event\n",
                                            ErrText(r.err)));
      return;
    case RunEventResult::Stage::kSend:
      Log(r.err).Debugf("%s", vfmt::Sprintf("%s: Error sending job Start Event to message queue\n",
                                            ErrText(r.err)));
      return;
  }
}

// Which of the tier's two times a next-time update moves.
struct NextTime {
  bool stop;
  const char* calcFailed;
  const char* curNext;
  const char* unchanged;
  const char* changed;
};
constexpr NextTime kNextRun{false, "Error getting next schedule time for tier: %d",
                            "curRun: %s, nextRun: %s\n",
                            "No change in schedule for tier: %d, cur: %s, next: %s",
                            "Next run changed to %s for cloud-tier: %d"};
constexpr NextTime kNextStop{true, "Error getting next stop run time for tier: %d",
                             "curStopRun: %s, nextStopRun: %s\n",
                             "No change in stop run for tier: %d, cur: %s, next: %s",
                             "Next stop run changed to %s for cloud-tier: %d"};

wyrerr::Err ModifyNextTime(Engine& e, qalmsg::TierIDT tier, const NextTime& which,
                           wyrerr::Result<TierTimes> times) {
  if (!times.ok()) {
    Log(times.err()).Errorf(which.calcFailed, tier);
    return times.err();
  }
  const wyrtime::Time& stored = times->stored;
  const wyrtime::Time& next = times->computed;
  Log().Debugf(which.curNext, stored.String(), next.String());
  if (next.Identical(stored)) {
    Log().Debugf(which.unchanged, tier, stored.String(), next.String());
    // The row was moved already (by another instance on the database, say):
    // the entry follows it, or it would stay due on the time passed.
    schedule::Scheduler& s = e.tierScheduler();
    (void)(which.stop ? s.ModifyScheduleForStopRun(tier, next)
                      : s.ModifyScheduleForTrigger(tier, next));
    return nullptr;
  }
  qalmsg::ModifyTierRequestT change;
  if (which.stop) {
    change.NextStopRun = next;
    change.NextStopRunChangeRequired = true;
  } else {
    change.NextRun = next;
    change.NextRunChangeRequired = true;
  }
  if (wyrerr::Err err = wyrsql::ModifyInTiersJournal(e.db(), tier, change)) {
    // The database's answer when the row held the value already.
    auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier);
    if (!row.ok()) {
      Log(err).Debugf("Error updating schedule for cloudtier: %d", tier);
      return err;
    }
    const wyrtime::Time& held = which.stop ? row->NextStopRun : row->NextRun;
    if (!held.Identical(next)) {
      Log().Debugf("Error updating cloudtier: %d, cur-schedule: %s, new-schedule: %s", tier,
                   held.String(), next.String());
      return err;
    }
  }
  schedule::Scheduler& s = e.tierScheduler();
  wyrerr::Err err =
      which.stop ? s.ModifyScheduleForStopRun(tier, next) : s.ModifyScheduleForTrigger(tier, next);
  if (err) {
    Log(err).Errorf("Error updating schedule for tier: %d", tier);
    return err;
  }
  Log().Debugf(which.changed, next.String(), tier);
  return nullptr;
}

// Two stored times are one when they are less than a second apart: the
// row keeps seconds, and noTime is stored as its second.
bool SameStoredTime(const wyrtime::Time& a, const wyrtime::Time& b) {
  const wyrtime::Duration d = a.Sub(b);
  return d < std::chrono::seconds(1) && d > -std::chrono::seconds(1);
}

// A scheduled start's claim of its time in the row: the tier's next start
// moved from the time stored to the next one, on the condition that the
// row still holds it, so that of the instances on one database only one
// starts the run of a time. The claim is made before the run is recorded
// and given back when that fails.
struct Claim {
  bool won = false;
  TierTimes times;  // the stored start and the one it was moved to
};

// The entry of an instance whose time was taken follows the row.
void FollowStoredTime(Engine& e, qalmsg::TierIDT tier, const wyrtime::Time& next) {
  Log().Debugf("%s: Scheduled run of cloud tier: %d was started elsewhere, next run: %s",
               "ProcessPolicy", tier, next.String());
  (void)e.tierScheduler().ModifyScheduleForTrigger(tier, next);
}

// Whether the stored start `stored` shows the time taken: moved on to the
// time after this run, or ahead of now.
bool Taken(const wyrtime::Time& stored, const wyrtime::Time& next, const wyrtime::Time& now) {
  return SameStoredTime(stored, next) || stored.After(now);
}

wyrerr::Result<Claim> ClaimScheduledStart(Engine& e, qalmsg::TierIDT tier) {
  auto times = CalcNextTriggerTimeForTier(e, tier, true);
  if (!times.ok()) {
    Log(times.err()).Errorf(kNextRun.calcFailed, tier);
    return times.err();
  }
  const wyrtime::Time now = e.clock().Now();
  if (Taken(times->stored, times->computed, now)) {
    FollowStoredTime(
        e, tier, SameStoredTime(times->stored, times->computed) ? times->computed : times->stored);
    return Claim{};
  }
  auto moved = wyrsql::MoveNextRunInTiersJournal(e.db(), tier, times->stored, times->computed);
  if (!moved.ok()) return moved.err();
  if (*moved) return Claim{true, *times};
  // Another instance moved it between the read and the change.
  auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier);
  if (!row.ok()) return row.err();
  if (!Taken(row->NextRun, times->computed, now)) {
    return wyrerr::New(wyrerr::ErrDBAccessFailed,
                       vfmt::Sprintf("Next run of tier: %d changed while it was claimed", tier));
  }
  FollowStoredTime(e, tier,
                   SameStoredTime(row->NextRun, times->computed) ? times->computed : row->NextRun);
  return Claim{};
}

// The won claim's entry moves to the time stored, with the lines of a
// next-start update.
wyrerr::Err FinishClaim(Engine& e, qalmsg::TierIDT tier, const TierTimes& times) {
  Log().Debugf(kNextRun.curNext, times.stored.String(), times.computed.String());
  if (wyrerr::Err err = e.tierScheduler().ModifyScheduleForTrigger(tier, times.computed)) {
    Log(err).Errorf("Error updating schedule for tier: %d", tier);
    return err;
  }
  Log().Debugf(kNextRun.changed, times.computed.String(), tier);
  return nullptr;
}

// The scheduler's start. Once the agent has taken a run for the entry's
// current start time, a retry of that time (its next-start update failed)
// only moves the next start on: the run may have ended meanwhile, and the
// active-run check would then let a second run of the same time through.
wyrerr::Err ScheduledStart(Engine& e, qalmsg::TierIDT tier) {
  if (!e.tierScheduler().Started(tier)) return ProcessPolicy(e, tier, true).err();
  Log().Debugf("%s: Run already started for this time of cloud tier: %d, moving its next run",
               "ProcessPolicy", tier);
  return ModifyNextRunForTier(e, tier);
}

}  // namespace

wyrerr::Result<qalmsg::RunIDT> CheckIfJobAlreadyRunning(const Engine& e, qalmsg::TierIDT tier) {
  auto run = wyrsql::FindRunningJobInRunHistory(e.db(), tier);
  if (run.ok()) return run->ID;
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(run.err());
  if (coded != nullptr && coded->Code() == wyrerr::ErrNoRunningJobs) return qalmsg::RunIDT{0};
  return run.err();
}

wyrerr::Result<RunOutcome> ProcessPolicy(Engine& e, qalmsg::TierIDT tier, bool scheduled) {
  constexpr std::string_view kOp = "ProcessPolicy";
  auto tierRow = wyrsql::FindByIDInTiersJournal(e.db(), tier);
  if (!tierRow.ok()) {
    Log().Debugf("%s", vfmt::Sprintf("Error finding cloud tier: %d\n", tier));
    return tierRow.err();
  }

  // The run's start event and the agent follow the insert: a request's turn
  // to wait on them is taken first, so that a refused one stores no run,
  // and outside the tier's lock, which the scheduler takes too.
  if (!peerturn::Await()) {
    return wyrerr::New(wyrerr::ErrContactingPolicyFailed, "no turn to wait on a peer");
  }
  // From the look-up of the active run to the insert of the new one, so
  // that two starts of the tier at once make one run.
  internal::TierLocks::Hold hold(e.runState().startLocks, tier);
  auto active = CheckIfJobAlreadyRunning(e, tier);
  if (!active.ok()) return active.err();
  auto integrity = wyrsql::CheckRunningHistoryStatusForIntegrity(e.db());
  if (integrity.ok() && *integrity) {
    qlog::LogFields{qlog::kModMgRest, qlog::kOpRead, nullptr}.Infof("%s",
                                                                    "qorintegrity tool is running");
    return wyrerr::New(wyrerr::ErrContactingPolicyFailed, "qorintegrity tool is running");
  }
  if (*active != 0) {
    hold.Release();
    Log().Debugf("%s: Job(%d) is already running for cloud tier with id: %d", kOp, *active, tier);
    if (scheduled) {
      if (wyrerr::Err err = ModifyNextRunForTier(e, tier)) return err;
    }
    return RunOutcome{std::to_string(*active), "exists"};
  }

  Claim claim;
  if (scheduled) {
    auto c = ClaimScheduledStart(e, tier);
    if (!c.ok()) return c.err();
    if (!c->won) return RunOutcome{"0", "exists"};
    claim = *c;
  }

  const wyrtime::Time now = e.clock().Now();
  qalmsg::DbRunHistory run;
  run.Instance = 1;
  run.ClTierID = tier;
  run.StartTime = run.EndTime = run.LastUpdateTime = now;
  run.Status = qalmsg::kRunRunning;
  run.TriggerSource = scheduled ? qalmsg::kSourceScheduler : qalmsg::kSourceManual;
  run.PolicyID = tierRow->PolicyID;
  auto added = wyrsql::AddToRunHistoryJournal(e.db(), run);
  hold.Release();
  if (!added.ok()) {
    Log().Debugf("%s", vfmt::Sprintf("%s: Error adding new run history\n", ErrText(added.err())));
    // No run for the time: it is given back for the scheduler's retry.
    if (claim.won) {
      (void)wyrsql::MoveNextRunInTiersJournal(e.db(), tier, claim.times.computed,
                                              claim.times.stored);
    }
    return added.err();
  }
  const qalmsg::RunIDT id = added->ID;
  PublishStartEvent(e, *added);

  qor2agent::RunPolicyResult started = qor2agent::RunPolicy(tier, id, 1, e.db());
  if (started.err) {
    const std::string detail =
        started.detail.empty() ? std::string("Failed to connect to agent") : started.detail;
    if (wyrerr::Err err =
            wyrsql::UpdateJobFailureInRunHistory(e.db(), id, qalmsg::kRunFailed, detail, now)) {
      Log(err).Debugf("%s: Error updating job status for tier: %d, run: %d", kOp, tier, id);
    } else {
      // Consumers saw the run start; they must see it fail too.
      RepublishRun(e, id, /*emptyOnReadFailure=*/false);
    }
    if (scheduled) {
      // The agent's error is the answer; the time is spent.
      (void)FinishClaim(e, tier, claim.times);
    }
    return started.err;
  }

  // The agent has the run: a retry of this start time, should what follows
  // fail, must not run the policy again (ScheduledStart).
  if (scheduled) e.tierScheduler().MarkStarted(tier);

  auto details = wyrsql::GetSourceAndTargetDetails(e.db(), id);
  if (!details.ok()) {
    Log(details.err())
        .Errorf("Failed to fetch details for runid: %d, err: %s", id, ErrText(details.err()));
  } else {
    Log().Debugf(
        "Policy execution started, RunID: %d, src(cloudtier): %d, target(cloudaccount): %d, "
        "cloudStorageResrc: \"%s\", encryption: %v",
        id, details->TierID, details->CloudAccountID, details->BucketName, details->Encryption);
  }
  if (scheduled) {
    if (wyrerr::Err err = FinishClaim(e, tier, claim.times)) return err;
  }
  Log().Debugf("%s: New run with ID: %d created for tier: %d, time: %v", kOp, id, tier, now);
  return RunOutcome{std::to_string(id), std::string(qalmsg::kRunRunning)};
}

wyrerr::Result<RunOutcome> RunNow(Engine& e, qalmsg::TierIDT tier) {
  const char* byIP = std::getenv("CONNECT_DB_USING_IP");
  if (byIP != nullptr && std::string_view(byIP) == "yes") {
    if (wyrerr::Err err = pol2data::InitDBConnectionInData()) {
      qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(
          "Error initializing DB in Data service before beginning Data migration, exiting, "
          "err: %v\n",
          err);
      return err;
    }
    if (wyrerr::Err err = pol2metadata::InitDBConnectionInMetadata()) {
      qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(
          "Error initializing DB in Metadata service before beginning Data migration, exiting, "
          "err: %v\n",
          err);
      return err;
    }
  }
  return ProcessPolicy(e, tier, false);
}

wyrerr::Err ModifyNextRunForTier(Engine& e, qalmsg::TierIDT tier) {
  return ModifyNextTime(e, tier, kNextRun, CalcNextTriggerTimeForTier(e, tier, true));
}

wyrerr::Err ModifyNextStopForTier(Engine& e, qalmsg::TierIDT tier, const wyrtime::Time& start) {
  return ModifyNextTime(e, tier, kNextStop, CalcNextStopRunTimeForTier(e, tier, start));
}

wyrerr::Err YbrToQORMigrate(const Engine& e, qalmsg::TierIDT tier, qalmsg::PolicyIDT policy,
                            const std::string& schedule) {
  Log().Debugf("Migrating data from ybr to cloud tier: %d", tier);
  if (wyrerr::Err err = qor2agent::RunYBR2QORMigration(tier, policy, schedule, e.db())) {
    Log(err).Errorf("Error migrating data from ybr to cloud tier: %d", tier);
    return err;
  }
  return nullptr;
}

wyrerr::Result<RunOutcome> ProcessStopRunPolicy(Engine& e, qalmsg::TierIDT tier,
                                                const wyrtime::Time& start, bool scheduled) {
  constexpr std::string_view kOp = "ProcessStopRunPolicy";
  if (auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier); !row.ok()) {
    Log().Debugf("%s", vfmt::Sprintf("Error finding tier: %d\n", tier));
    return row.err();
  }
  auto active = CheckIfJobAlreadyRunning(e, tier);
  if (!active.ok()) {
    Log().Errorf("%s: Error getting job for tier with id: %d", kOp, tier);
    return active.err();
  }
  if (*active == 0) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpExecute, nullptr}.Infof(
        "%s: Job(%d) is already stopped for tier with id: %d", kOp, 0, tier);
    if (scheduled) {
      if (wyrerr::Err err = ModifyNextStopForTier(e, tier, start)) return err;
    }
    return RunOutcome{"0", std::string(qalmsg::kRunCompleted)};
  }
  const qalmsg::RunIDT run = *active;
  const wyrtime::Time now = e.clock().Now();
  if (wyrerr::Err stopErr = qor2agent::StopJob(tier, run, e.db())) {
    if (wyrerr::Err err = wyrsql::UpdateJobFailureInRunHistory(
            e.db(), run, qalmsg::kRunFailedToStop, "Failed to connect to agent", now)) {
      Log(err).Debugf("%s: Error updating job status for tier: %d, run: %d", kOp, tier, run);
    }
    RepublishRun(e, run, /*emptyOnReadFailure=*/true);
    if (scheduled) {
      // The agent's error is the answer; the stop time moves on anyway.
      (void)ModifyNextStopForTier(e, tier, start);
    }
    return stopErr;
  }
  const std::string_view source = scheduled ? qalmsg::kSourceScheduler : qalmsg::kSourceManual;
  if (wyrerr::Err err =
          wyrsql::UpdateJobStatusInRunHistory(e.db(), run, qalmsg::kRunStopped, "", source, now)) {
    Log().Debugf("%s", vfmt::Sprintf("%s: Error modifying new run history\n", ErrText(err)));
    return err;
  }
  if (wyrerr::Err err = ModifyNextStopForTier(e, tier, start)) return err;
  Log().Debugf("%s: Stopped job with ID: %d created for tier: %d, time: %v", kOp, run, tier, now);
  return RunOutcome{std::to_string(run), std::string(qalmsg::kRunStopped)};
}

ScheduledRuns ScheduledRunsOf(Engine& e) {
  return {
      [&e](qalmsg::TierIDT tier) { return ScheduledStart(e, tier); },
      [&e](qalmsg::TierIDT tier, const wyrtime::Time& nextStart) {
        return ProcessStopRunPolicy(e, tier, nextStart, true).err();
      },
  };
}

}  // namespace policy
