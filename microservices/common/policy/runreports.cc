/*
 * Applies changes to a run's row in the run history and tells consumers about them. The two status
 * functions share one path: read the row, refuse what does not fit it, write the change, then hand
 * over to a helper that reads the row again and publishes it. The management stop also asks the
 * agent between the write and the publication. Because the write comes first, an error from a
 * later step does not mean that nothing changed. The migration counters take a shorter path that
 * ends with the write.
 */
#include "microservices/common/policy/runreports.h"

#include <string>
#include <utility>

#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/policy/qor2agent/jobcontrol.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpModify, std::move(err)};
}

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits decide. In "é" (C3 A9), C3
// & C0 is C0, a lead byte, and A9 & C0 is 80, a continuation.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += IsContinuationByte(c) ? 0 : 1;
  return n;
}

// The first `max` characters of UTF-8 text, never splitting one.
std::string_view CutToChars(std::string_view s, std::size_t max) {
  // The cut falls on the lead byte of character max + 1, so the character before it stays whole.
  // With 250 two-byte characters and max 200, the loop returns at i = 400, giving 400 bytes. Text
  // of max characters or fewer runs through the loop and comes back unchanged. The result is a
  // view into `s` and must not outlive it.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsContinuationByte(s[i])) continue;
    if (chars == max) return s.substr(0, i);
    ++chars;
  }
  return s;
}

// Drops the fraction instead of rounding: 750 ms past a second becomes that second.
wyrtime::Time CutToSecond(const wyrtime::Time& t) {
  return t.Add(-wyrtime::Duration(t.Nanosecond()));
}

// The codes and texts by which callers of RepublishChanged differ. `createCode` is returned for a
// failed send as well as for a failed producer creation; only the message tells the two apart.
struct PublishTexts {
  wyrerr::ErrorCodeT readCode;
  wyrerr::ErrorCodeT createCode;
  const char* createMsg;
  const char* sendMsg;
};

// Steps after a stored change: the row read again and published; each
// failure is the caller's error, the change stays stored.
wyrerr::Err RepublishChanged(Engine& e, qalmsg::RunIDT run, const PublishTexts& t) {
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), run);
  if (!row.ok()) {
    constexpr char kMsg[] = "Error getting run info from db";
    Log(row.err()).Warnf("%s, request: %v", kMsg, row.err());
    return wyrerr::New(t.readCode, kMsg, row.err());
  }
  RunEventResult r = PublishRunEvent(e, *row);
  switch (r.stage) {
    case RunEventResult::Stage::kSent:
      return nullptr;
    case RunEventResult::Stage::kCreate:
      Log(r.err).Errorf("%s, : %v", t.createMsg, r.err);
      return wyrerr::New(t.createCode, t.createMsg, r.err);
    case RunEventResult::Stage::kSend:
      Log(r.err).Errorf("%s, : %v", t.sendMsg, r.err);
      return wyrerr::New(t.createCode, t.sendMsg, r.err);
  }
  return nullptr;
}

}  // namespace

wyrerr::Result<qalmsg::RunIDT> ConvertRunIDFromStr(std::string_view text) {
  auto id = numtext::Uint<qalmsg::RunIDT>(text);
  if (!id.ok()) {
    // The parse error goes along as the cause, while the code callers see is the one for an
    // unknown run.
    return wyrerr::New(wyrerr::ErrUnknownRunInfo,
                       vfmt::Sprintf("Incorrect input for run ID: %s", text), id.err());
  }
  return *id;
}

// All refusals come before the first write, in a fixed order: unknown run, wrong tier, wrong
// instance, status too long. A report that is wrong in several ways gets the first of these
// answers.
wyrerr::Err UpdateJobStatusFromAgent(Engine& e, qalmsg::TierIDT tier,
                                     const qalmsg::UpdateJobStatusWithInstanceRequest& report) {
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), report.ID);
  if (!row.ok()) {
    Log(row.err()).Errorf("Error finding run-history for run: %d, tier: %d\n", report.ID, tier);
    return row.err();
  }
  if (tier != row->ClTierID) {
    std::string msg =
        vfmt::Sprintf("tier ID mismatch for runid, Run: %d, passed cloudtier: %d, expected: %d",
                      report.ID, tier, row->ClTierID);
    Log().Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrInternalError, std::move(msg));
  }
  if (report.Instance != row->Instance) {
    std::string msg = vfmt::Sprintf(
        "Instance mismatch for runid, ignoring update for Run: %d, passed instance: %d, expected: "
        "%d",
        report.ID, report.Instance, row->Instance);
    Log().Debugf("%s", msg);
    // With the row at instance 2, a report of instance 1 is answered as a success and one of
    // instance 3 gets ErrInputError. Neither reaches the write.
    if (report.Instance < row->Instance) return nullptr;
    return wyrerr::New(wyrerr::ErrInputError, std::move(msg));
  }
  // The column holds 32 characters: a longer status would fail the write
  // on a strict server, and cutting it would store another status.
  if (const std::size_t n = CharCount(report.Status); n > kMaxRunStatusChars) {
    std::string msg = vfmt::Sprintf("Status too long for run: %d, %d characters, at most %d",
                                    report.ID, n, kMaxRunStatusChars);
    Log().Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrInputError, std::move(msg));
  }

  const wyrtime::Time now = e.clock().Now();
  // The comparison is exact, so "Completed" takes the other branch and is stored as written. Only
  // this branch passes the estimates on, and only the other one passes the error details.
  if (report.Status == qalmsg::kRunCompleted) {
    if (wyrerr::Err err = wyrsql::CompleteJobInRunHistory(
            e.db(), report.ID, now, report.EstimatedSpace, report.EstimateForRecall)) {
      Log(err).Errorf("Error finding & marking run: %d as completed, cloudtierid: %d", row->ID,
                      row->ClTierID);
      return err;
    }
  } else {
    const std::string_view details = CutToChars(report.ErrorDetails, kMaxRunErrorDetailsChars);
    if (wyrerr::Err err = wyrsql::UpdateJobStatusInRunHistory(e.db(), report.ID, report.Status,
                                                              details, "", now)) {
      Log(err).Errorf("Error marking run: %d as %s, cloudtierid: %d, ", row->ID, report.Status,
                      row->ClTierID);
      return err;
    }
  }
  // `row` was read before the write and still holds the old status, so the event is built from a
  // fresh read and not from it.
  if (wyrerr::Err err = RepublishChanged(e, report.ID,
                                         {wyrerr::ErrInternalError, wyrerr::ErrInternalError,
                                          "Error initializing message queue sync producer",
                                          "Error sending message to message queue"})) {
    return err;
  }
  Log().Debugf("Run: %d completed, cloudtier: %d", row->ID, row->ClTierID);
  return nullptr;
}

wyrerr::Err UpdateJobStatusFromMgmt(Engine& e, qalmsg::RunIDT run, std::string_view status) {
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), run);
  if (!row.ok()) {
    Log(row.err()).Errorf("Error finding run-history for run: %d", run);
    return row.err();
  }
  Log().Debugf("Changing state of run to stop and state in database is : %s", row->Status);
  // The look-up comes first, so an unknown run is reported as such even when the status is wrong
  // too.
  if (status != qalmsg::kRunStopped) {
    return wyrerr::New(
        wyrerr::ErrNoRunningJobs,
        vfmt::Sprintf("Invalid input status passed from management for run: %d, status: %s", run,
                      status));
  }
  // This also refuses a second stop after the agent failed on the first: the row already says
  // "stopped" until an agent report sets it to "running" again.
  if (row->Status != qalmsg::kRunRunning) {
    return wyrerr::New(wyrerr::ErrNoRunningJobs,
                       vfmt::Sprintf("Cannot stop a job which is not running for run: %d, "
                                     "status: %s, current status: %s",
                                     run, status, row->Status));
  }
  // Status and end time are set together with their flags. The last update time is left out and
  // keeps its value.
  qalmsg::RunHistoryModifyRequestT change;
  change.StatusChangeRequired = true;
  change.Status = status;
  change.EndTimeChangeRequired = true;
  change.EndTime = e.clock().Now().UTC();
  if (wyrerr::Err err = wyrsql::ModifyInRunHistory(e.db(), run, change)) {
    std::string msg = vfmt::Sprintf("Error updating job status to %s in DB", status);
    Log(err).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::move(msg), err);
  }
  if (wyrerr::Err err = qor2agent::StopJob(row->ClTierID, run, e.db())) {
    std::string msg = vfmt::Sprintf("Error stopping job at agent with error %s", err->Error());
    Log(err).Errorf("%s", msg);
    // The code is the same as for a failed write above, so only the message shows that the agent
    // was the cause and that the row is already changed.
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::move(msg), err);
  }
  if (wyrerr::Err err =
          RepublishChanged(e, run,
                           {wyrerr::ErrInternalError, wyrerr::ErrOSAccessFailed,
                            "Error initializing message queue sync producer for job stop event ",
                            "Error sending message to message queue for job stop event"})) {
    return err;
  }
  Log().Debugf("Run: %d Stopped, cloudtier: %d", run, row->ClTierID);
  return nullptr;
}

wyrerr::Err UpdateRunMigrationDataStats(Engine& e, qalmsg::RunIDT run, std::int64_t fileCountDelta,
                                        std::int64_t dataSizeDelta) {
  const wyrtime::Time now = CutToSecond(e.clock().Now());
  if (fileCountDelta == 0 && dataSizeDelta == 0) return nullptr;
  // The row supplies the unknown-run error and the tier for the log lines. Its counters are not
  // used for the sum: the deltas themselves go to the database, so simultaneous callers do not
  // overwrite each other's growth.
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), run);
  if (!row.ok()) {
    Log(row.err()).Errorf("Error finding run-history for run: %d", run);
    return row.err();
  }
  if (wyrerr::Err err = wyrsql::AddMigrationStatsInRunHistory(e.db(), run, fileCountDelta,
                                                              dataSizeDelta, now.UTC())) {
    Log(err).Debugf("Error updating run: %d, cloudtier: %d, file-count-delta: %d, data-size-delta",
                    run, row->ClTierID, fileCountDelta);
    return err;
  }
  Log().Debugf("Run: %d updated, cloudtier: %d, file-count-delta: %d, data-size-delta", run,
               row->ClTierID, fileCountDelta);
  return nullptr;
}

}  // namespace policy
