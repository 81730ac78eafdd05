// The agents' reports on the work the service gave them: a run's progress
// and end, and the end of a YBR tier's migration.

#include <cstdint>
#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runreports.h"
#include "microservices/common/policy/tierdelete.h"
#include "microservices/common/policy/ybrtiers.h"
#include "microservices/common/qalmsg/runs.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

struct AgentUpdateJobStatusRequest {
  std::uint32_t TierID = 0;
  std::uint64_t ID = 0;
  std::uint32_t Instance = 0;
  std::string Status;
  std::string ErrorDetails;
  std::int64_t DeleteStatus = 0;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
  WYR_RECORD(AgentUpdateJobStatusRequest, WYR_KEY(TierID, "tierId"), WYR_KEY(ID, "id"),
             WYR_KEY(Instance, "instance"), WYR_KEY(Status, "status"),
             WYR_KEY(ErrorDetails, "errordetails"), WYR_KEY(DeleteStatus, "deletestatus"),
             WYR_KEY(EstimatedSpace, "estimatedspace"),
             WYR_KEY(EstimateForRecall, "estimateForRecall"));
};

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

// The agent's request to delete the tier once its job is done, and its
// note that files of the tier are in the cloud.
constexpr std::int64_t kDeleteTierNow = 1;
constexpr std::int64_t kCannotAutoDelete = 2;

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPRest, qlog::kOpModify, std::move(err)};
}

}  // namespace

void UpdateJobStatusFromAgent(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateJobStatusFromAgent");
  AgentUpdateJobStatusRequest req;
  internal::BodyRead in = internal::ReadStream(r, req);
  if (!in.ok()) {
    Log(in.cause).Debugf("Error reading input data for update tier status request, %v", in.cause);
    f.err = in.CodedAs(wyrerr::ErrInputError,
                       "Error reading input data for update tier status request");
    return;
  }
  const qalmsg::UpdateJobStatusWithInstanceRequest report{
      req.ID,           req.Instance,       req.Status,
      req.ErrorDetails, req.EstimatedSpace, req.EstimateForRecall};
  Log().Infof("Update Job Status Request: %v", report);
  if (wyrerr::Err err = policy::UpdateJobStatusFromAgent(policy::Instance(), req.TierID, report)) {
    Log(err).Debugf("Error updating job status to \"%s\"", req.Status);
    f.err = std::move(err);
    return;
  }
  if (req.DeleteStatus == kDeleteTierNow) {
    // Final: the agent asks for it once the job is done, data in the cloud
    // or not.
    if (wyrerr::Err err = policy::DeleteTier(policy::Instance(), req.TierID, false, true)) {
      Log(err).Errorf("Error deleting tier \"%s\"", std::to_string(req.TierID));
      f.err = std::move(err);
      return;
    }
  } else if (req.DeleteStatus == kCannotAutoDelete) {
    Log().Infof("Cannot auto delete tier since there are some files in cloud \"%s\"",
                std::to_string(req.TierID));
  }
  Log().Infof("Updates Job Status for %v with status %v", req.Instance, req.Status);
  internal::WriteNoBody(w);
  f.Clear();
}

void UpdateYBRMigrationStatusFromAgent(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateYBRMigrationStatusFromAgent");
  AgentUpdateYBRMigrationStatusRequest req;
  internal::BodyRead in = internal::ReadStream(r, req);
  if (!in.ok()) {
    Log(in.cause).Errorf("Error reading input data for update ybr tier status request, %v",
                         in.cause);
    f.err = in.CodedAs(wyrerr::ErrInputError,
                       "Error reading input data for update ybr tier status request");
    return;
  }
  Log().Errorf("Received reqeuest ybr migration %v", req);
  if (req.Completed) {
    if (wyrerr::Err err = policy::UpdateYBRMigration(policy::Instance(), req.TierID, req.PolicyID,
                                                     req.Schedule)) {
      Log(err).Errorf("Error changing ybr tier to cloud tier\"%v\"", err);
      f.err = std::move(err);
      return;
    }
  } else {
    // Taken in: the agent's failure is logged and the tier stays a YBR
    // tier, so the console may start the migration again.
    Log().Errorf("Error completing ybr migration at agent, %v", req.ErrorString);
  }
  internal::WriteNoBody(w);
  f.Clear();
}

}  // namespace prest
