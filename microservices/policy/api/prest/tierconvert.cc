// The conversion of a YBR tier into a cloud tier: the migration job handed
// to the tier's agent.

#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/policies.h"
#include "microservices/common/policy/runs.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/common/schedule/schedule.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

// Runs a tier's migration within the request: the body gives a tier id, a policy id and a
// schedule, and policy::YbrToQORMigrate gets them once both ids have converted. A failure on the
// way is left in the frame's err and ends the handler. The "Completed" reply is written after the
// engine call has returned without an error.
qlog::LogFields Log(const wyrerr::Err& err = nullptr) {
  return {qlog::kModPRest, qlog::kOpExecute, err};
}

// The schedule is not optional, so a body without one still passes an encoded ScheduleT to the
// migration.
struct YBRToQORMigrationRequestT {
  std::string TierID;
  std::string PolicyID;
  schedule::ScheduleT Schedule;
  WYR_RECORD(YBRToQORMigrationRequestT, WYR_KEY(TierID, "id"), WYR_KEY(PolicyID, "policyId"),
             WYR_KEY(Schedule, "schedule"));
};

struct YBRToQORMigrationResponseT {
  std::string Status;
  WYR_RECORD(YBRToQORMigrationResponseT, WYR_KEY(Status, "status"));
};

}  // namespace

void ConvertYBRToQOR(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "ConvertYBRToQOR");
  YBRToQORMigrationRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    const std::string decodeMsg =
        vfmt::Sprintf("Error decoding ybr migration request, data: %s", in.body);
    Log(in.cause).Debug(in.failure == internal::BodyRead::Failure::kRead
                            ? "Error reading input data for delete policy request"
                            : decodeMsg);
    f.err = in.Coded("Error reading input data for policy details", decodeMsg);
    return;
  }
  auto tier = policy::ConvertTierIDFromStr(req.TierID);
  if (!tier.ok()) {
    Log(tier.err()).Debugf("Invalid tier ID: %s", req.TierID);
    f.err = tier.err();
    return;
  }
  // Checked before the engine is called, so a bad policy id cannot leave a migration begun.
  auto pol = policy::ConvertPolicyIDFromStr(req.PolicyID);
  if (!pol.ok()) {
    f.err = pol.err();
    return;
  }
  // The engine takes the schedule as JSON text; the log line shows that same text.
  const std::string scheduleText = jsoncodec::Encode(req.Schedule);
  Log().Infof("Performing YBR to QOR migration for Tier %v, with Policy %v and Schedule: %v\n",
              *tier, *pol, scheduleText);
  if (wyrerr::Err e = policy::YbrToQORMigrate(policy::Instance(), *tier, *pol, scheduleText)) {
    Log(e).Debugf("Error in ybr 2 qor migration for tier with ID: %s", req.TierID);
    f.err = std::move(e);
    return;
  }
  (void)internal::WriteJSON(w, YBRToQORMigrationResponseT{"Completed"},
                            "application/json; charset=UTF-8");
  // Reached even if writing the reply failed, since that result is dropped: the migration call has
  // succeeded by then.
  f.Clear();
  Log().Infof("Performed YBR to QOR migration on Tier: %v\n", *tier);
}

}  // namespace prest
