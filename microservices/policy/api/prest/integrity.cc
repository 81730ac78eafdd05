// The integrity tool's progress reports.

#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/integrity.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

struct IntegrityRunningInfoRequest {
  std::string RunningStatus;
  WYR_RECORD(IntegrityRunningInfoRequest, WYR_KEY(RunningStatus, "runningstatus"));
};

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPRest, qlog::kOpCreate, std::move(err)};
}

}  // namespace

// The integrity tool's progress: while its run reads "Running" no policy
// run starts, so the statuses are matched exactly, as the tool sends them.
wyrerr::Err UpdateIntegrityRunningInfo(rest::ResponseWriter& w, rest::Request& r) {
  IntegrityRunningInfoRequest req;
  // The body must be one JSON value with nothing but white space after it, so a valid report
  // followed by other text is refused before any status is acted on.
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    constexpr std::string_view kRead =
        "Error reading input data for qor integrity running status request";
    // The texts follow the field order of ReadFailureTexts: read message, decode message, read
    // line, decode line. in.body is empty after a read failure, so only the decode line quotes it.
    return in.Reported(
        Log(in.cause),
        {kRead, "Error decoding request for qor integrity running status request",
         internal::Bracketed(kRead),
         vfmt::Sprintf("Error decoding(JSON) update for qor integrity running status request: %s",
                       in.body)});
  }
  Log().Debugf("Request to update the qor integrity running status request in db: %v", req);
  const wyrsql::SqlDB& db = wyrsql::Instance();
  wyrerr::Err err;
  // "Started" is only a request word: the new row is stored as "Running", and a second "Started"
  // adds a second row.
  if (req.RunningStatus == "Started") {
    err = wyrsql::AddToIntegrityRunHistoryJournal(db, qalmsg::kIntegrityRunning);
  } else if (req.RunningStatus == qalmsg::kIntegrityRunning) {
    err = wyrsql::UpdateIntegrityLastUpdateInRunHistory(db);
  } else if (req.RunningStatus == qalmsg::kIntegrityCompleted) {
    err = wyrsql::UpdateIntegrityStausInRunHistory(db, qalmsg::kIntegrityCompleted);
  } else {
    // An unknown status leaves err null, so it changes no row and is still answered 200.
    Log().Debugf("Received invalid qor integrity running status  %s", req.RunningStatus);
  }
  // Returned before anything is written, so the error can still become the answer.
  if (err) return err;
  internal::WriteNoBody(w);
  return nullptr;
}

}  // namespace prest
