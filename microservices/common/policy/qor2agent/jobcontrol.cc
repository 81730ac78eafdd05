/*
 * Sends an agent the two requests about an existing run: stop it, or report its status. Both look
 * up the agent in the database first, so an unknown tier or agent ends the call before anything is
 * sent. They then encode a JSON body, fill an internal::Request with their own messages and leave
 * the transport and status handling to internal::Do. StopJob is content with a passing status,
 * while GetJobStatus also decodes the reply and checks that it answers the question asked.
 */
#include "microservices/common/policy/qor2agent/jobcontrol.h"

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"

namespace qor2agent {
namespace {

using internal::Log;
using qlog::Level;

constexpr std::string_view kStopJobPath = "/api/v1/stopjob";
constexpr std::string_view kRunStatusPath = "/api/v1/runstatus";

}  // namespace

// Finds the agent through the tier's AgentID, so the caller needs to know only the tier. The
// reply's body is not looked at: nullptr means that the agent answered with a status outside 300
// to 599, not that the run has ended.
wyrerr::Err StopJob(qalmsg::TierIDT tierID, qalmsg::RunIDT runID, const wyrsql::SqlDB& db) {
  auto tier = wyrsql::FindByIDInTiersJournal(db, tierID);
  if (!tier.ok()) return tier.err();
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, tier->AgentID);
  if (!agent.ok()) return agent.err();
  Log(Level::kDebug, vfmt::Sprintf("%s: Sending stop job request to agent = %s\n",
                                   "Wyr2AgentStopJob", agent->AgentName));
  Wyr2AgentStopJobReqT stop{runID};
  std::string body = jsoncodec::Encode(stop);

  const std::string& id = tier->AgentID;
  // The request holds views, not copies: the host belongs to `agent` and the body to `body`. Both
  // must stay alive and unchanged until Do returns.
  internal::Request req;
  req.host = agent->AgentHost;
  req.path = kStopJobPath;
  req.content_type = "application/json";
  req.body = body;
  req.build = {vfmt::Sprintf("Error generating stop job request for Agent: %s", id)};
  req.send = {vfmt::Sprintf("Error sending stop job request to Agent: %s", id)};
  req.read = {vfmt::Sprintf("Error reading response for stop job request from Agent: %s", id)};
  // The lambda captures `id` by reference, which is fine because it is called only inside Do,
  // while `tier` still exists.
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to stop running job, Agent: %s", id);
  };
  auto reply = internal::Do(req);
  if (!reply.ok()) return reply.err();
  Log(Level::kDebug,
      vfmt::Sprintf("Stop job request - HTTP response Status: %v", reply->status_text));
  return nullptr;
}

wyrerr::Result<JobStatusResponseT> GetJobStatus(std::string_view agentName, qalmsg::RunIDT runID,
                                                std::uint32_t instance, const wyrsql::SqlDB& db) {
  auto agent = wyrsql::FindByAgentNameInAgentsListJournal(db, agentName);
  if (!agent.ok()) return agent.err();
  Log(Level::kDebug, vfmt::Sprintf("Job status request: %s, runID: %d, instance: %d",
                                   "server=" + std::string(agentName), runID, instance));
  JobStatusRequestT ask{runID, instance};
  std::string body = jsoncodec::Encode(ask);

  const std::string name(agentName);
  internal::Request req;
  req.host = agent->AgentHost;
  req.path = kRunStatusPath;
  req.content_type = "application/x-www-form-urlencoded";  // the body is JSON all the same
  req.body = body;
  // The default level is debug; at error the address line is also written where only errors are
  // logged.
  req.url_line = Level::kError;
  req.build = {vfmt::Sprintf("Error generating job status request for Agent: %s", name)};
  // Unlike in StopJob, the send and read failures are logged at error and carry the cause's text,
  // hence the trailing "with error ".
  req.send = {vfmt::Sprintf("Error sending job status request to Agent: %s with error ", name),
              Level::kError, true};
  req.read = {vfmt::Sprintf(
                  "Error reading response for job status request from Agent: %s with error ", name),
              Level::kError, true};
  req.status_line = [&](int status) {
    return vfmt::Sprintf(
        "Agent failed to process job status request, Agent: %s with resp status %d ", name, status);
  };
  auto reply = internal::Do(req);
  if (!reply.ok()) return reply.err();
  Log(Level::kDebug, vfmt::Sprintf("\n\n\nreply-data for job status = %s\n\n\n", reply->body));
  JobStatusResponseT got;
  // Decode returns null on success, so the branch is entered only on a failure. An empty body ends
  // here too.
  if (wyrerr::Err err = jsoncodec::Decode(reply->body, got)) {
    return internal::Failed(
        wyrerr::ErrAgentResponseInvalidFormat,
        {vfmt::Sprintf(
             "Error unmarshalling(JSON) response for job status request from Agent: %s with error ",
             name),
         Level::kError, true},
        err);
  }
  // A reply without a run id leaves the field at its initial 0 and is refused here for any run
  // other than 0. This keeps the status of one run from being taken for another's.
  if (got.RunID != runID) {
    return internal::Failed(
        wyrerr::ErrAgentResponseInvalidFormat,
        {vfmt::Sprintf("Report bug, agent responded with incorrect run-id: %d, expected: %d, "
                       "Agent: %s",
                       got.RunID, runID, name),
         Level::kError},
        nullptr);
  }
  // A run without a status would be stored blank and end; refusing it marks
  // the run "unknown" instead.
  if (got.Status.empty()) {
    return internal::Failed(
        wyrerr::ErrAgentResponseInvalidFormat,
        {vfmt::Sprintf("agent responded with empty status for run-id: %d, Agent: %s", runID, name),
         Level::kError},
        nullptr);
  }
  Log(Level::kDebug, vfmt::Sprintf("Received response for run status %v", got));
  return got;
}

}  // namespace qor2agent
