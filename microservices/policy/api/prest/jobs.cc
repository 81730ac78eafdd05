// The job handlers: trigger, run history, the agents' job reports, the
// management job status, file TTL answers and integrity progress.

#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/filemonitor.h"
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

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPRest, qlog::kOpCreate, std::move(err)};
}

// The whole-body read's failure, logged (a decoding failure with the body
// in `decode_line`) and coded.
struct ReadTexts {
  std::string_view read_msg, decode_msg, decode_line;
};
wyrerr::Err ReadFailed(const internal::BodyRead& in, const ReadTexts& t) {
  if (in.failure == internal::BodyRead::Failure::kRead) {
    Log(in.cause).Debug(t.read_msg);
  } else {
    Log(in.cause).Debugf(t.decode_line, in.body);
  }
  return in.Coded(t.read_msg, t.decode_msg);
}

// The management route's texts, which the TTL answer shares.
constexpr ReadTexts kJobStatusTexts = {
    "Error reading input data for update job status(mgmt) request",
    "Error decoding update job status(mgmt) request",
    "Error decoding(JSON) update job status(mgmt) request, data: %s"};

}  // namespace

// A user's stop of a running run.
wyrerr::Err MgmtUpdateJobStatus(rest::ResponseWriter& w, rest::Request& r) {
  MgmtUpdateJobStatusRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) return ReadFailed(in, kJobStatusTexts);
  auto run = policy::ConvertRunIDFromStr(req.RunID);
  if (!run.ok()) return run.err();
  if (wyrerr::Err e = policy::UpdateJobStatusFromMgmt(policy::Instance(), *run, req.Status)) {
    return e;
  }
  internal::WriteNoBody(w);
  return nullptr;
}

// An agent's later answer on a watched file. A file in use stays watched,
// to be asked about again.
wyrerr::Err UpdateTTLInfo(rest::ResponseWriter& w, rest::Request& r) {
  policy::FileStatusResponseV2T req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) return ReadFailed(in, kJobStatusTexts);
  Log().Debugf("Request to update the filemonitor db: %v", req);
  if (!req.FileInUse) {
    if (wyrerr::Err err = policy::UpdateTTLInfotoDB(policy::Instance(), req.FileId, req.Modified)) {
      return wyrerr::New(wyrerr::ErrDBUpdateFailed,
                         "Error while updating the ttl info to file monitor", err);
    }
  }
  internal::WriteNoBody(w);
  return nullptr;
}

// The integrity tool's progress: while its run reads "Running" no policy
// run starts, so the statuses are matched exactly, as the tool sends them.
wyrerr::Err UpdateIntegrityRunningInfo(rest::ResponseWriter& w, rest::Request& r) {
  IntegrityRunningInfoRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    return ReadFailed(in,
                      {"Error reading input data for qor integrity running status request",
                       "Error decoding request for qor integrity running status request",
                       "Error decoding(JSON) update for qor integrity running status request: %s"});
  }
  Log().Debugf("Request to update the qor integrity running status request in db: %v", req);
  const wyrsql::SqlDB& db = wyrsql::Instance();
  wyrerr::Err err;
  if (req.RunningStatus == "Started") {
    err = wyrsql::AddToIntegrityRunHistoryJournal(db, qalmsg::kIntegrityRunning);
  } else if (req.RunningStatus == qalmsg::kIntegrityRunning) {
    err = wyrsql::UpdateIntegrityLastUpdateInRunHistory(db);
  } else if (req.RunningStatus == qalmsg::kIntegrityCompleted) {
    err = wyrsql::UpdateIntegrityStausInRunHistory(db, qalmsg::kIntegrityCompleted);
  } else {
    Log().Debugf("Received invalid qor integrity running status  %s", req.RunningStatus);
  }
  if (err) return err;
  internal::WriteNoBody(w);
  return nullptr;
}

}  // namespace prest
