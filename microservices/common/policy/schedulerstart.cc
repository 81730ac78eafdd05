/*
 * Joins the engine to its tier scheduler: start-up installs the trigger, turns the stored tiers
 * into schedule entries and only then starts the loop thread. From there a due entry goes from the
 * loop through the trigger to the callbacks in the engine's scheduled runs, and their error goes
 * back to the loop. Stopping ends that thread.
 */
#include "microservices/common/policy/schedulerstart.h"

#include <string>

#include "microservices/common/db/wyrsql/tierviews.h"
#include "microservices/common/policy/tierschedules.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

wyrerr::Err NoRunOperations() {
  return wyrerr::New(wyrerr::ErrInternalError, "no run operations set for scheduled runs");
}

}  // namespace

wyrerr::Err trigger::TriggerMethod(qalmsg::TierIDT tier) {
  // The callback is looked up at each call, and an unset one gives an error instead of a call
  // through an empty function.
  const auto& run = e_.scheduledRuns().processPolicy;
  return run ? run(tier) : NoRunOperations();
}

wyrerr::Err trigger::StopMethod(qalmsg::TierIDT tier, const wyrtime::Time& nextStart) {
  const auto& stop = e_.scheduledRuns().processStopRunPolicy;
  return stop ? stop(tier, nextStart) : NoRunOperations();
}

wyrerr::Err ReadExistingJobsAndSchedule(Engine& e) {
  constexpr std::string_view kOp = "ReadExistingJobsAndSchedule";
  qlog::LogFields{qlog::kModPolicy, qlog::kOpRead, nullptr}.Debugf("%s: start", kOp);
  auto rows = wyrsql::GetAllInTiersView(e.db());
  if (!rows.ok()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, rows.err()}.Debugf(
        "%s", "Error fetching jobs from DB");
    return rows.err();
  }
  qlog::LogFields{qlog::kModPolicy, qlog::kOpRead, nullptr}.Debugf("%s: Number of jobs: %d\n", kOp,
                                                                   rows->size());
  for (const qalmsg::DbTierView& row : *rows) {
    if (wyrerr::Err err = AddTierScheduleFromText(e, row.ID, row.Schedule)) {
      qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Debugf(
          "%s", vfmt::Sprintf("Error adding schedule for job: %d, err: %s", row.ID, err->Error()));
      return err;
    }
  }
  return nullptr;
}

wyrerr::Err SchedulerStart(Engine& e) {
  e.trigger_ = std::make_unique<trigger>(e);
  // The scheduler gets a raw pointer while the engine keeps ownership, so the trigger must outlive
  // the loop.
  e.tier_scheduler_.SetTrigger(e.trigger_.get());
  if (wyrerr::Err err = ReadExistingJobsAndSchedule(e)) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Debugf(
        "%s", "Error during scheduler initialization");
    return err;
  }
  // The thread holds the engine by reference, so it must be joined before the engine goes.
  e.scheduler_loop_ = std::jthread([&e](std::stop_token stop) {
    e.NoteTask(EngineTask::kScheduler, true);
    e.tier_scheduler_.StartScheduler(stop);
    e.NoteTask(EngineTask::kScheduler, false);
  });
  return nullptr;
}

void SchedulerStop(Engine& e) {
  if (e.scheduler_loop_.joinable()) {
    e.scheduler_loop_.request_stop();
    // After the join the thread is no longer joinable, which makes a second stop a no-op.
    e.scheduler_loop_.join();
  }
}

}  // namespace policy
