// An agent's report on the end of a YBR tier's migration.

#include <cstdint>
#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/ybrtiers.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

// Takes an agent's report on a migration and, if it says completed, has the policy engine change
// the YBR tier to a cloud tier. A report of failure is only logged, and both outcomes are answered
// without a body. Only an unreadable request or a failed engine update leaves an error in the
// frame.
struct AgentUpdateYBRMigrationStatusRequest {
  bool Completed = false;
  std::string ErrorString;
  std::uint32_t TierID = 0;
  std::uint32_t PolicyID = 0;
  std::string Schedule;
  WYR_RECORD(AgentUpdateYBRMigrationStatusRequest, WYR_KEY(Completed, "completed"),
             WYR_KEY(ErrorString, "errorstring"), WYR_KEY(TierID, "tierid"),
             WYR_KEY(PolicyID, "policyid"), WYR_KEY(Schedule, "schedule"));
};

namespace {

using internal::Log;

}  // namespace

void UpdateYBRMigrationStatusFromAgent(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateYBRMigrationStatusFromAgent");
  AgentUpdateYBRMigrationStatusRequest req;
  internal::BodyRead in = internal::ReadStream(r, req);
  if (!in.ok()) {
    Log(qlog::kOpModify, in.cause)
        .Errorf("Error reading input data for update ybr tier status request, %v", in.cause);
    // Read and decode failures alike are answered with this one code and text.
    f.err = in.CodedAs(wyrerr::ErrInputError,
                       "Error reading input data for update ybr tier status request");
    return;
  }
  Log(qlog::kOpModify).Errorf("Received reqeuest ybr migration %v", req);
  // An absent "completed" key leaves false, so such a report counts as a failure and changes no
  // tier.
  if (req.Completed) {
    if (wyrerr::Err err = policy::UpdateYBRMigration(policy::Instance(), req.TierID, req.PolicyID,
                                                     req.Schedule)) {
      Log(qlog::kOpModify, err).Errorf("Error changing ybr tier to cloud tier\"%v\"", err);
      // Moved only after the log line above has used it.
      f.err = std::move(err);
      return;
    }
  } else {
    // Taken in: the agent's failure is logged and the tier stays a YBR
    // tier, so the console may start the migration again.
    Log(qlog::kOpModify).Errorf("Error completing ybr migration at agent, %v", req.ErrorString);
  }
  // Reached from both branches, so an agent that reports its own failure is not given an error in
  // return.
  internal::WriteNoBody(w);
  f.Clear();
}

}  // namespace prest
