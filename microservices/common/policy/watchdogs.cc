/*
 * Corrects the stored status of runs that have gone quiet, with one background thread per
 * watchdog. A starter puts the task body on a jthread; the body hands its pass to RunPasses, which
 * sleeps on the engine's clock, runs the pass and counts it. The job pass takes each listed tier
 * through CheckRun, while the integrity pass decides on a single time read from the database.
 * Threads, counters and periods live in the engine's RunState, so the engine must outlive both
 * threads.
 */
#include "microservices/common/policy/watchdogs.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/policy/internal/runstate.h"
#include "microservices/common/policy/qor2agent/jobcontrol.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/common/qalmsg/integrity.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/qlog/qlog.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

using wyrtime::Duration;
using wyrtime::Time;

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpMonitor, std::move(err)};
}

// Drops the fraction of a second: with a report at 10:00:00, a pass at 10:15:00.9 counts as 900 s
// later, not as more than 900 s.
Time CutToSecond(const Time& t) { return t.Add(-Duration(t.Nanosecond())); }

// The first tick after `t` on the grid `first` + k * period.
Time NextTickAfter(const Time& first, const Time& t, Duration period) {
  if (first.After(t)) return first;
  // The division rounds down and the + 1 makes the result strictly later than `t`. With first = 30
  // s and period = 30 s, t = 30 s gives 60 s and t = 120 s gives 90 / 30 + 1 = 4 periods, so 150
  // s.
  const auto periods = t.Sub(first) / period + 1;
  return first.Add(period * periods);
}

internal::WatchdogTask& TaskOf(Engine& e, Watchdog w) {
  internal::RunState& s = e.runState();
  return w == Watchdog::kJob ? s.jobManager : s.integrityManager;
}

// Passes on the grid one period apart from one period after the start. A
// tick that falls during a pass is taken at once (SleepUntil a past time
// returns at once); the others of that stretch are dropped.
void RunPasses(Engine& e, Watchdog w, Duration period, const std::stop_token& stop,
               const std::function<void()>& pass) {
  const wyrtime::Clock& clock = e.clock();
  internal::WatchdogTask& task = TaskOf(e, w);
  const Time first = clock.Now().Add(period);
  Time tick = first;
  while (clock.SleepUntil(tick, stop)) {
    // Taken before the pass, so a tick that falls while the pass runs still lies ahead of `now`
    // and is not skipped.
    const Time now = clock.Now();
    pass();
    {
      // The pass itself runs without the lock, so a slow agent call does not block readers of the
      // count. Counting afterwards means that whoever sees n passes also finds the n-th one
      // finished.
      std::lock_guard g(task.mu);
      ++task.passes;
    }
    task.cv.notify_all();
    tick = NextTickAfter(first, now, period);
  }
}

void Start(Engine& e, Watchdog w, void (*body)(Engine&, std::stop_token)) {
  internal::WatchdogTask& task = TaskOf(e, w);
  // The handle is read and assigned outside task.mu, so starts and stops of one watchdog must come
  // one at a time.
  if (task.task.joinable()) return;
  const EngineTask which =
      w == Watchdog::kJob ? EngineTask::kJobManager : EngineTask::kIntegrityManager;
  task.task = std::jthread([&e, body, which](std::stop_token stop) {
    e.NoteTask(which, true);
    body(e, std::move(stop));
    e.NoteTask(which, false);
  });
}

void Stop(Engine& e, Watchdog w) {
  internal::WatchdogTask& task = TaskOf(e, w);
  if (!task.task.joinable()) return;
  // The stop token reaches only the sleep, not the pass, so join waits until a pass in progress
  // has finished. The watchdog's own thread must not call this, as it cannot join itself.
  task.task.request_stop();
  task.task.join();
  task.task = std::jthread();
}

// One run of the list: asked about when silent, its answer or "unknown"
// stored and published.
void CheckRun(Engine& e, const qalmsg::TierInfoWithLatestRunDetailT& entry) {
  const WatchdogPeriods& p = e.runState().periods;
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), entry.RunInfo.ID);
  if (!row.ok()) return;
  const Time now = e.clock().Now();
  // The row read just now decides, not the list entry, so "volume offline" runs end here. Silence
  // of exactly 1800 s is enough to ask; 1799 s is not.
  if (row->Status != qalmsg::kRunRunning || now.Sub(row->LastUpdateTime) < p.silentAfter) return;

  const qalmsg::RunIDT run = row->ID;
  auto reply = qor2agent::GetJobStatus(entry.AgentName, run, entry.RunInfo.Instance, e.db());
  if (reply.ok()) {
    Log().Debugf("Received job response %v", *reply);
    Log().Infof("job(%d) for tier: %d, agnet: %s", run, entry.TierID, entry.AgentName);
    // Storing `now` as the last update restarts the silent stretch: a run answered as still
    // running is asked about again only after another `silentAfter`.
    if (wyrerr::Err err =
            wyrsql::UpdateJobStatusInRunHistory(e.db(), run, reply->Status, "", "", now)) {
      Log(err).Warnf("Error updating status for runID: %d", run);
      return;
    }
    // Consumers learn the answer as they learn an agent's report.
    RepublishRun(e, run, /*emptyOnReadFailure=*/false);
    return;
  }
  Log(reply.err()).Errorf("Error getting status for runID: %d with error %v", run, reply.err());
  const std::string details = vfmt::Sprintf("No update from agent for run from %s till %s",
                                            row->LastUpdateTime.String(), now.String());
  // The new status also takes the run out of the "running" check, so later passes do not ask about
  // it again.
  if (wyrerr::Err err =
          wyrsql::UpdateJobFailureInRunHistory(e.db(), run, qalmsg::kRunUnknown, details, now)) {
    Log(err).Warnf("Error updating status for runID: %d", run);
    return;
  }
  Log().Warnf("Marked run: %d as status unknown for tier: %d, last update time: %s", run,
              entry.TierID, row->LastUpdateTime.String());
  RepublishRun(e, run, /*emptyOnReadFailure=*/true);
}

}  // namespace

// A plain write without a lock, while the task threads read these values: the loop period once as
// the body begins, the two limits during the passes.
void SetWatchdogPeriods(Engine& e, const WatchdogPeriods& periods) {
  e.runState().periods = periods;
}

void JobManagerPass(Engine& e) {
  const std::vector<std::string> statuses{std::string(qalmsg::kRunVolumeOffline),
                                          std::string(qalmsg::kRunRunning)};
  wyrsql::TiersWithLatestRun list = wyrsql::GetCloudTiersListWithStatus(e.db(), statuses);
  if (list.Err) return;
  // One after the other: an unreachable agent holds up the pass.
  for (const qalmsg::TierInfoWithLatestRunDetailT& entry : list.Tiers) CheckRun(e, entry);
}

void IntegrityManagerPass(Engine& e) {
  auto last = wyrsql::GetLastModifiedTimeForIntegrityRunningHistory(e.db());
  Log(last.err()).Debugf("Trigger qorintegrity check timer, err %v", last.err());
  if (last.ok()) {
    const Time now = CutToSecond(e.clock().Now());
    // Strictly more, unlike the job watchdog's limit: 900 s leaves the run alone, 901 s marks it.
    if (now.Sub(*last) > e.runState().periods.unreportedAfter) {
      wyrerr::Err err =
          wyrsql::UpdateIntegrityStausInRunHistory(e.db(), qalmsg::kIntegrityUnReported);
      Log(err).Debugf(
          "Did not received the update for qorintegrity from last 15 mintes, marking in db as "
          "unreported");
    }
    return;
  }
  if (sqlclient::IsNoRows(last.err())) {
    Log(last.err())
        .Debugf("No row found for running status in integrity_runhistory %v", last.err());
    return;
  }
  Log(last.err())
      .Debugf("Error while fetching last modified time for last run of qor integrity tool, err: %v",
              last.err());
}

void JobManager(Engine& e, std::stop_token stop) {
  RunPasses(e, Watchdog::kJob, e.runState().periods.jobPeriod, stop, [&e] { JobManagerPass(e); });
}

void IntegrityManager(Engine& e, std::stop_token stop) {
  RunPasses(e, Watchdog::kIntegrity, e.runState().periods.integrityPeriod, stop,
            [&e] { IntegrityManagerPass(e); });
}

void JobManagerStart(Engine& e) { Start(e, Watchdog::kJob, &JobManager); }
void JobManagerStop(Engine& e) { Stop(e, Watchdog::kJob); }
void InitIntegrityRunHistoryStart(Engine& e) { Start(e, Watchdog::kIntegrity, &IntegrityManager); }
void InitIntegrityRunHistoryStop(Engine& e) { Stop(e, Watchdog::kIntegrity); }

std::uint64_t WatchdogPasses(Engine& e, Watchdog w) {
  internal::WatchdogTask& task = TaskOf(e, w);
  std::lock_guard g(task.mu);
  return task.passes;
}

// A count already reached returns true at once. Start and Stop do not reset the count, so after a
// restart `n` must include the earlier passes. The timeout runs in real time, not on the engine's
// clock.
bool WaitForWatchdogPasses(Engine& e, Watchdog w, std::uint64_t n,
                           std::chrono::milliseconds timeout) {
  internal::WatchdogTask& task = TaskOf(e, w);
  std::unique_lock g(task.mu);
  return task.cv.wait_for(g, timeout, [&] { return task.passes >= n; });
}

}  // namespace policy
