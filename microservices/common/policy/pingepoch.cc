/*
 * Sends the stored epochs to their agents, once when the task starts and then on a fixed grid of
 * ticks. PingEpochStart puts PingEpochManager on a thread owned by the engine, and the manager
 * calls PingEpoch between sleeps on the engine's clock. The thread handle is the only state of the
 * task kept here: joinable means started and not yet stopped. A stop is noticed in the sleep
 * between passes, not within a pass.
 */
#include "microservices/common/policy/pingepoch.h"

#include <string>
#include <utility>
#include <vector>

#include "microservices/common/db/wyrsql/tierviews.h"
#include "microservices/common/policy/qor2agent/agentupdates.h"
#include "microservices/common/qalmsg/tierviews.h"
#include "shared/qlog/qlog.h"

namespace policy {
namespace {

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpMonitor, std::move(err)};
}

// The first tick after `t` on the grid `first` + k * `period`.
wyrtime::Time NextTickAfter(const wyrtime::Time& first, const wyrtime::Time& t,
                            wyrtime::Duration period) {
  if (first.After(t)) return first;
  // Whole periods since `first`, plus one: with a period of 1h and `t` 2h30m after `first`, the
  // quotient is 2 and the result is `first` + 3h. A `t` exactly on a tick gives the following
  // tick. The period must not be zero.
  return first.Add(period * (t.Sub(first) / period + 1));
}

}  // namespace

void PingEpoch(const Engine& e) {
  Log().Debugf("Getting Epochs to Ping");
  std::vector<qalmsg::PingEpochsDBResp> epochs;
  auto read = wyrsql::GetAllEpochs(e.db());
  if (read.ok()) {
    epochs = std::move(*read);
  } else {
    Log(read.err()).Errorf("Error while trying to epochs %v", read.err());
  }
  Log().Debugf(" Epochs to Ping %+v", epochs);
  for (const qalmsg::PingEpochsDBResp& epoch : epochs) {
    // A NULL shadow volume reads as empty together with the epoch after it.
    if (epoch.Epoch.empty()) continue;
    Log().Debugf("Sending  Epoch to Ping to agent  %+v", epoch);
    if (wyrerr::Err err = qor2agent::PingEpochInAgent(epoch.AgentName, epoch.AgentHost,
                                                      epoch.VolumeName, epoch.Epoch)) {
      Log(err).Errorf("Error while sending http request to ping epoch in agents for epoch  %v",
                      epoch);
    }
  }
}

void PingEpochManager(const Engine& e, std::stop_token stop, wyrtime::Duration period) {
  const wyrtime::Clock& clock = e.clock();
  Log().Debugf("Pinging all epochs on policy start up ");
  PingEpoch(e);
  Log().Debugf("Pinged all epochs on start up");
  const wyrtime::Time first = clock.Now().Add(period);
  wyrtime::Time tick = first;
  // A tick that fell during a pass is taken at once (SleepUntil a past
  // time returns at once); the others of that stretch are dropped.
  while (clock.SleepUntil(tick, stop)) {
    // Read before the pass, so the next tick is counted from its start. Read afterwards, a tick
    // that fell during the pass would be lost.
    const wyrtime::Time now = clock.Now();
    Log().Debugf("Pinging all epochs by timer");
    PingEpoch(e);
    tick = NextTickAfter(first, now, period);
  }
  Log().Errorf("Quitting ping epoch monitor");
}

void PingEpochStart(Engine& e) { PingEpochStart(e, kPingEpochPeriod); }

void PingEpochStart(Engine& e, wyrtime::Duration period) {
  // The handle stays joinable until PingEpochStop joins it, so a second start changes nothing, its
  // period included.
  if (e.ping_epoch_task_.joinable()) return;
  // The task holds the engine by reference, so it must be stopped before the engine goes.
  e.ping_epoch_task_ = std::jthread([&e, period](std::stop_token stop) {
    e.NoteTask(EngineTask::kPingEpoch, true);
    PingEpochManager(e, std::move(stop), period);
    e.NoteTask(EngineTask::kPingEpoch, false);
  });
}

void PingEpochStop(Engine& e) {
  if (!e.ping_epoch_task_.joinable()) return;
  e.ping_epoch_task_.request_stop();
  // Leaves the handle no longer joinable, which makes a second stop return at once and lets a
  // later start run a new task.
  e.ping_epoch_task_.join();
}

}  // namespace policy
