// The job handlers: trigger, run history, the agents' job reports, the
// management job status, file TTL answers and integrity progress.

#include <string>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runreports.h"
#include "microservices/common/qalmsg/integrity.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

struct MgmtUpdateJobStatusRequest {
  std::string RunID;
  std::string Status;
  WYR_RECORD(MgmtUpdateJobStatusRequest, WYR_KEY(RunID, "runId"), WYR_KEY(Status, "status"));
};

struct IntegrityRunningInfoRequest {
  std::string RunningStatus;
  WYR_RECORD(IntegrityRunningInfoRequest, WYR_KEY(RunningStatus, "runningstatus"));
};

}  // namespace

// A user's stop of a running run.
wyrerr::Err MgmtUpdateJobStatus(rest::ResponseWriter& w, rest::Request& r) {
  MgmtUpdateJobStatusRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    constexpr std::string_view kReadMsg =
        "Error reading input data for update job status(mgmt) request";
    qlog::LogFields log{qlog::kModPRest, qlog::kOpCreate, in.cause};
    if (in.failure == internal::BodyRead::Failure::kRead) {
      log.Debug(kReadMsg);
    } else {
      log.Debugf("Error decoding(JSON) update job status(mgmt) request, data: %s", in.body);
    }
    return in.Coded(kReadMsg, "Error decoding update job status(mgmt) request");
  }
  auto run = policy::ConvertRunIDFromStr(req.RunID);
  if (!run.ok()) return run.err();
  if (wyrerr::Err e = policy::UpdateJobStatusFromMgmt(policy::Instance(), *run, req.Status)) {
    return e;
  }
  internal::WriteNoBody(w);
  return nullptr;
}

PREST_NOT_BUILT_EH(UpdateTTLInfo);
// The integrity tool's progress: while its run reads "Running" no policy
// run starts, so the statuses are matched exactly, as the tool sends them.
wyrerr::Err UpdateIntegrityRunningInfo(rest::ResponseWriter& w, rest::Request& r) {
  IntegrityRunningInfoRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    constexpr std::string_view kReadMsg =
        "Error reading input data for qor integrity running status request";
    qlog::LogFields log{qlog::kModPRest, qlog::kOpCreate, in.cause};
    if (in.failure == internal::BodyRead::Failure::kRead) {
      log.Debug(kReadMsg);
    } else {
      log.Debugf("Error decoding(JSON) update for qor integrity running status request: %s",
                 in.body);
    }
    return in.Coded(kReadMsg, "Error decoding request for qor integrity running status request");
  }
  qlog::LogFields{qlog::kModPRest, qlog::kOpCreate}.Debugf(
      "Request to update the qor integrity running status request in db: %v", req);
  const wyrsql::SqlDB& db = wyrsql::Instance();
  wyrerr::Err err;
  if (req.RunningStatus == "Started") {
    err = wyrsql::AddToIntegrityRunHistoryJournal(db, qalmsg::kIntegrityRunning);
  } else if (req.RunningStatus == qalmsg::kIntegrityRunning) {
    err = wyrsql::UpdateIntegrityLastUpdateInRunHistory(db);
  } else if (req.RunningStatus == qalmsg::kIntegrityCompleted) {
    err = wyrsql::UpdateIntegrityStausInRunHistory(db, qalmsg::kIntegrityCompleted);
  } else {
    qlog::LogFields{qlog::kModPRest, qlog::kOpCreate}.Debugf(
        "Received invalid qor integrity running status  %s", req.RunningStatus);
  }
  if (err) return err;
  internal::WriteNoBody(w);
  return nullptr;
}

}  // namespace prest
