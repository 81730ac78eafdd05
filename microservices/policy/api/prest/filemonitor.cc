// An agent's later answer on a watched file.

#include <string_view>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/filemonitor.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"

namespace prest {
namespace {

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPRest, qlog::kOpCreate, std::move(err)};
}

}  // namespace

// An agent's later answer on a watched file. A file in use stays watched,
// to be asked about again.
wyrerr::Err UpdateTTLInfo(rest::ResponseWriter& w, rest::Request& r) {
  policy::FileStatusResponseV2T req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    // The management job status route's texts.
    constexpr std::string_view kRead =
        "Error reading input data for update job status(mgmt) request";
    return in.Reported(
        Log(in.cause),
        {kRead, "Error decoding update job status(mgmt) request", internal::Bracketed(kRead),
         in.WithData("Error decoding(JSON) update job status(mgmt) request")});
  }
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

}  // namespace prest
