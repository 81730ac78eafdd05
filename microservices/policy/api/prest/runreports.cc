// The reports on runs: an agent's on a run's progress and end, a user's
// stop of a running run, and the growth of a run's migrated counters.

#include <cstdint>
#include <string>

#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/runreports.h"
#include "microservices/common/policy/tierdelete.h"
#include "microservices/common/qalmsg/runs.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

// Takes in what agents and users report about a run and hands it to the policy engine. An agent's
// report is stored first and may then ask for its tier to be deleted; a user's report can change a
// run's status; the third handler adds signed differences to a run's migration counters. The two
// plain handlers leave failures in their frame's err and call Clear() on success, while
// MgmtUpdateJobStatus returns its error to the wrapper its route puts around it. Input is checked
// before the engine is called, so a malformed request changes nothing.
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

namespace {

struct MgmtUpdateJobStatusRequest {
  std::string RunID;
  std::string Status;
  WYR_RECORD(MgmtUpdateJobStatusRequest, WYR_KEY(RunID, "runId"), WYR_KEY(Status, "status"));
};

// The differences are text and may carry a minus sign; the handler parses them as signed 64-bit
// values.
struct UpdateDataMigrationDeltaStatsRequestT {
  std::string RunID;
  std::string FileCountDelta;
  std::string DataSizeDelta;
  WYR_RECORD(UpdateDataMigrationDeltaStatsRequestT, WYR_KEY(RunID, "runID"),
             WYR_KEY(FileCountDelta, "fileCountDelta"), WYR_KEY(DataSizeDelta, "dataSizeDelta"));
};

// The agent's request to delete the tier once its job is done, and its
// note that files of the tier are in the cloud.
constexpr std::int64_t kDeleteTierNow = 1;
// This value only leads to a log line. Values other than 1 and 2, such as the default 0, do
// nothing beyond the status update.
constexpr std::int64_t kCannotAutoDelete = 2;

// Internal to this file through the unnamed namespace, so the function of the same name in
// runqueries.cc doesn't clash with it.
wyrerr::Err InputError(std::string msg, wyrerr::Err cause = nullptr) {
  return wyrerr::New(wyrerr::ErrInputError, std::move(msg), std::move(cause));
}

using internal::Log;

}  // namespace

void UpdateJobStatusFromAgent(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "UpdateJobStatusFromAgent");
  AgentUpdateJobStatusRequest req;
  // Reads the first JSON value of the body and ignores what follows it, unlike a read of the whole
  // body.
  internal::BodyRead in = internal::ReadStream(r, req);
  if (!in.ok()) {
    Log(qlog::kOpModify, in.cause)
        .Debugf("Error reading input data for update tier status request, %v", in.cause);
    // Unreadable and undecodable bodies get the same code here, so an agent sees ErrInputError for
    // both.
    f.err = in.CodedAs(wyrerr::ErrInputError,
                       "Error reading input data for update tier status request");
    return;
  }
  // Filled by position. The tier's id is not part of it but goes to the engine separately, which
  // refuses a report whose run belongs to another tier.
  const qalmsg::UpdateJobStatusWithInstanceRequest report{
      req.ID,           req.Instance,       req.Status,
      req.ErrorDetails, req.EstimatedSpace, req.EstimateForRecall};
  Log(qlog::kOpModify).Infof("Update Job Status Request: %v", report);
  // An error here also stops the deletion below. A report from an older instance of the run is
  // ignored without an error, though, so its request to delete the tier is still carried out.
  if (wyrerr::Err err = policy::UpdateJobStatusFromAgent(policy::Instance(), req.TierID, report)) {
    Log(qlog::kOpModify, err).Debugf("Error updating job status to \"%s\"", req.Status);
    f.err = std::move(err);
    return;
  }
  if (req.DeleteStatus == kDeleteTierNow) {
    // Final: the agent asks for it once the job is done, data in the cloud
    // or not.
    if (wyrerr::Err err = policy::DeleteTier(policy::Instance(), req.TierID, false, true)) {
      // The status update is already stored at this point and is not undone; the agent gets the
      // deletion's error all the same.
      Log(qlog::kOpModify, err).Errorf("Error deleting tier \"%s\"", std::to_string(req.TierID));
      f.err = std::move(err);
      return;
    }
  } else if (req.DeleteStatus == kCannotAutoDelete) {
    Log(qlog::kOpModify)
        .Infof("Cannot auto delete tier since there are some files in cloud \"%s\"",
               std::to_string(req.TierID));
  }
  Log(qlog::kOpModify).Infof("Updates Job Status for %v with status %v", req.Instance, req.Status);
  // The agent gets an empty 200 answer, also when its report was ignored as outdated.
  internal::WriteNoBody(w);
  f.Clear();
}

// A user's stop of a running run.
wyrerr::Err MgmtUpdateJobStatus(rest::ResponseWriter& w, rest::Request& r) {
  MgmtUpdateJobStatusRequest req;
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    constexpr std::string_view kRead =
        "Error reading input data for update job status(mgmt) request";
    return in.Reported(
        Log(qlog::kOpCreate, in.cause),
        {kRead, "Error decoding update job status(mgmt) request", internal::Bracketed(kRead),
         in.WithData("Error decoding(JSON) update job status(mgmt) request")});
  }
  // The id comes as text and is converted before the engine is asked. A bad id is returned as the
  // conversion's own error.
  auto run = policy::ConvertRunIDFromStr(req.RunID);
  if (!run.ok()) return run.err();
  if (wyrerr::Err e = policy::UpdateJobStatusFromMgmt(policy::Instance(), *run, req.Status)) {
    return e;
  }
  internal::WriteNoBody(w);
  return nullptr;
}

// The deltas go to the engine signed: it floors each counter at 0, where
// the unsigned bits of a negative delta would wrap the counter.
void UpdateRunMigrationDataStats(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetJobRunDetails");
  UpdateDataMigrationDeltaStatsRequestT req;
  // Unlike the agent's report, this one is decoded from the whole body, which is kept in in.body
  // for the messages below.
  internal::BodyRead in = internal::ReadWhole(r, req);
  if (!in.ok()) {
    const std::string decodeMsg =
        vfmt::Sprintf("Error decoding update data migration stats request, data: %s", in.body);
    constexpr std::string_view kReadMsg =
        "Error reading input data for update data migration stats request";
    Log(qlog::kOpExecute, in.cause)
        .Debug(in.failure == internal::BodyRead::Failure::kRead ? std::string(kReadMsg)
                                                                : decodeMsg);
    f.err = in.Coded(kReadMsg, decodeMsg);
    return;
  }
  Log(qlog::kOpModify).Debugf("Update data migration stats request: %s", in.body);
  auto run = policy::ConvertRunIDFromStr(req.RunID);
  if (!run.ok()) {
    constexpr std::string_view kMsg = "Error converting run id from string";
    Log(qlog::kOpModify, run.err()).Debugf("%s, id-string: %s", kMsg, req.RunID);
    f.err = InputError(std::string(kMsg), run.err());
    return;
  }
  // Both numbers are parsed before the engine is called, so a bad one leaves both counters alone.
  // Size is checked first: with two bad values the answer names the size. A delta of "-4096" is
  // valid and passes on its sign.
  auto size = numtext::Int<std::int64_t>(req.DataSizeDelta);
  if (!size.ok()) {
    f.err =
        InputError(vfmt::Sprintf("Incorrect input file count: %s", req.DataSizeDelta), size.err());
    return;
  }
  auto count = numtext::Int<std::int64_t>(req.FileCountDelta);
  if (!count.ok()) {
    f.err = InputError(vfmt::Sprintf("Incorrect input file count: %s", req.FileCountDelta),
                       count.err());
    return;
  }
  Log(qlog::kOpModify).Infof("Updating Run Migration DataStats for run: %v\n", req.RunID);
  // Count comes before size, the reverse of the parsing order above. Both have the same type, so
  // exchanging them would compile.
  if (wyrerr::Err e =
          policy::UpdateRunMigrationDataStats(policy::Instance(), *run, *count, *size)) {
    f.err = std::move(e);
    return;
  }
  (void)w;
  f.Clear();
  Log(qlog::kOpModify).Infof("Updated Run Migration DataStats for run: %v\n", req.RunID);
}

}  // namespace prest
