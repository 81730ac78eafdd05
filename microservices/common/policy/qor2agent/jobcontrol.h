#pragma once
// Acting on a run an agent carries out: stopping it and asking its status.

#include <cstdint>
#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace qor2agent {

struct Wyr2AgentStopJobReqT {
  qalmsg::RunIDT RunID = 0;
  WYR_RECORD(Wyr2AgentStopJobReqT, WYR_KEY(RunID, "runId"));
};

struct JobStatusRequestT {
  qalmsg::RunIDT RunID = 0;
  std::uint32_t Instance = 0;
  WYR_RECORD(JobStatusRequestT, WYR_KEY(RunID, "runId"), WYR_KEY(Instance, "instance"));
};

// An agent's answer about a run, in its own words ("running", ...).
struct JobStatusResponseT {
  qalmsg::RunIDT RunID = 0;
  std::string Status;
  WYR_RECORD(JobStatusResponseT, WYR_KEY(RunID, "runId"), WYR_KEY(Status, "status"));

  // Exactly "running".
  bool IsRunning() const { return Status == "running"; }
};

// Asks the tier's agent to stop the run.
wyrerr::Err StopJob(qalmsg::TierIDT tierID, qalmsg::RunIDT runID,
                    const wyrsql::SqlDB& db = wyrsql::Instance());

// Asks the named agent for the run's status. Only an answer about that run
// with a status is accepted; on every failure the record is empty.
wyrerr::Result<JobStatusResponseT> GetJobStatus(std::string_view agentName, qalmsg::RunIDT runID,
                                                std::uint32_t instance,
                                                const wyrsql::SqlDB& db = wyrsql::Instance());

}  // namespace qor2agent
