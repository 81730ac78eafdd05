// The manual start of a tier's run.

#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runs.h"
#include "microservices/common/policy/tiers.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {
namespace {

// Starts a tier's run by hand: the JSON body gives the tier id as text, which is converted, passed
// to policy::RunNow and answered with the run's id and status. Each step that fails leaves its
// error in the frame's err and returns before the response is written, so the answer has to stay
// last.
constexpr std::string_view kJSONType = "application/json; charset=UTF-8";

using internal::Log;

struct TriggerJobRequestT {
  std::string TierID;
  WYR_RECORD(TriggerJobRequestT, WYR_KEY(TierID, "id"));
};

struct TriggerJobResponseT {
  std::string RunID;
  std::string Status;
  WYR_RECORD(TriggerJobResponseT, WYR_KEY(RunID, "id"), WYR_KEY(Status, "status"));
};

}  // namespace

void TriggerJobForTier(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "TriggerJobForTier");
  TriggerJobRequestT req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    // Built ahead of the failure check because the error answer takes it for either kind of
    // failure, while the log uses it only when the read itself worked.
    const std::string decodeMsg =
        vfmt::Sprintf("Error decoding delete policy request, data: %s", in.body);
    Log(qlog::kOpExecute, in.cause)
        .Debug(in.failure == internal::BodyRead::Failure::kRead
                   ? "Error reading input data for delete policy request"
                   : decodeMsg);
    f.err = in.Coded("Error reading input data for policy details", decodeMsg);
    return;
  }
  auto tier = policy::ConvertTierIDFromStr(req.TierID);
  if (!tier.ok()) {
    Log(qlog::kOpExecute, tier.err()).Debugf("Invalid cloud tier ID: %s", req.TierID);
    f.err = tier.err();
    return;
  }
  Log(qlog::kOpExecute).Infof("Performing the Policy RUN {Manual} for Tier: %v\n", *tier);
  // The status is passed on as given: for a tier with an active run the answer is still a success,
  // carrying that run's id and "exists".
  auto run = policy::RunNow(policy::Instance(), *tier);
  if (!run.ok()) {
    Log(qlog::kOpExecute, run.err())
        .Debugf("Error triggering run for cloud tier with ID: %s", req.TierID);
    f.err = run.err();
    return;
  }
  (void)internal::WriteJSON(w, TriggerJobResponseT{run->RunID, run->Status}, kJSONType);
  f.Clear();
  Log(qlog::kOpDelete).Infof("Successfully initiated Policy RUN for tier %v\n", *tier);
}

}  // namespace prest
