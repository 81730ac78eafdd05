/*
 * Sends three kinds of change to an agent as JSON over its REST interface and reports the outcome
 * as an error value, null meaning success. Each function encodes a small record, fills an
 * internal::Request with the path, the body and the texts for the stages that can fail, and hands
 * it to internal::Do, which returns either a reply or the error to pass on. Removing a cbv first
 * reads the tier's row and then its agent's row to learn where to send; the other two take the
 * host from the caller.
 */
#include "microservices/common/policy/qor2agent/agentupdates.h"

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"

namespace qor2agent {
namespace {

using internal::Log;
using qlog::Level;

constexpr std::string_view kUpdateAgentConfigPath = "/api/v1/updateagentconfig";
constexpr std::string_view kRemoveCBVPath = "/api/v1/removecbv";
constexpr std::string_view kPingEpochPath = "/api/v1/pingepoch";

}  // namespace

wyrerr::Err SetAgentConfig(std::string_view host, const qzk::AgtQorInfo& config) {
  Log(Level::kDebug, vfmt::Sprintf("Updating configuration to: %s config: %v", host, config));
  std::string body = jsoncodec::Encode(config);

  // Owns the text that the status_line lambda captures by reference; it has to outlive the Do call
  // below.
  const std::string to(host);
  internal::Request req;
  req.host = host;
  req.path = kUpdateAgentConfigPath;
  req.content_type = "application/json";
  req.body = body;
  // Without this line a success logs just the message above, which the tests count.
  req.url_line = std::nullopt;
  // Build and send failures write the configuration instead of the message.
  req.build = {
      vfmt::Sprintf("Error while preparing to updating new agent configuration to: %s", to),
      Level::kError, false, false};
  req.send = {vfmt::Sprintf("Error while updating new agent configuration to: %s", to),
              Level::kError, false, false};
  req.read = {vfmt::Sprintf("Error updating configuration Agent: %s with error ", to),
              Level::kError, true};
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to update the agent configuration to: %s", to);
  };
  auto reply = internal::Do(req);
  if (reply.ok()) return nullptr;
  // Build and send failures carry ErrContactingAgentFailed, and for these the configuration is
  // logged here. Other errors go back to the caller without this line.
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(reply.err());
  if (coded != nullptr && coded->Code() == wyrerr::ErrContactingAgentFailed) {
    Log(Level::kError, vfmt::Sprintf("Updating configuration to: %s failed config: %v", to, config),
        reply.err());
  }
  return reply.err();
}

wyrerr::Err RemoveCBVForceDelete(qalmsg::TierIDT tierID, const wyrsql::SqlDB& db) {
  auto tier = wyrsql::FindByIDInTiersJournal(db, tierID);
  if (!tier.ok()) return tier.err();
  // The agent is found through the tier's AgentID, so the tier has to be read first. If either row
  // is missing, its error is returned before a request is built.
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, tier->AgentID);
  if (!agent.ok()) return agent.err();
  Log(Level::kDebug, vfmt::Sprintf("%s: Sending remove cbv request to agent for volume = %s %s\n",
                                   "RemoveCBVForceDelete", agent->AgentName, tier->PrimaryVolume));
  // The shadow volume wins when there is one: a tier with shadow "shadow" and primary "prim2"
  // sends {"volume":"shadow"}. The debug line above names the primary volume in both cases.
  Wyr2AgentRemoveCBV remove{tier->ShadowVolume.empty() ? tier->PrimaryVolume : tier->ShadowVolume};
  std::string body = jsoncodec::Encode(remove);

  // Refers into the tier row, which stays alive until the function returns, so the lambda below
  // can use it during Do.
  const std::string& id = tier->AgentID;
  internal::Request req;
  req.host = agent->AgentHost;
  req.path = kRemoveCBVPath;
  req.content_type = "application/json";
  req.body = body;
  req.build = {vfmt::Sprintf("Error generating remove cbv request for Agent: %s", id)};
  req.send = {vfmt::Sprintf("Error sending remove cbv request to Agent: %s", id)};
  req.read = {vfmt::Sprintf("Error reading response for remove cbv request from Agent: %s", id)};
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to remove cbv , Agent: %s", id);
  };
  auto reply = internal::Do(req);
  // A status the agent fails with arrives here as an error too, so status_text is read just for
  // replies that count as success.
  if (!reply.ok()) return reply.err();
  Log(Level::kDebug,
      vfmt::Sprintf("Remove cbv request - HTTP response Status: %v", reply->status_text));
  return nullptr;
}

wyrerr::Err PingEpochInAgent(std::string_view agentName, std::string_view host,
                             std::string_view shadowVol, std::string_view epoch) {
  Wyr2AgentPingEpoch ping{std::string(shadowVol), std::string(epoch)};
  std::string body = jsoncodec::Encode(ping);

  // A copy that the status_line lambda can refer to while Do runs.
  const std::string name(agentName);
  internal::Request req;
  req.host = host;
  req.path = kPingEpochPath;
  req.content_type = "application/json";
  req.body = body;
  req.url_line = std::nullopt;
  req.build = {vfmt::Sprintf("Error generating ping epoch request for Agent: %s", name)};
  req.send = {vfmt::Sprintf("Error sending ping epoch request to Agent: %s", name)};
  req.read = {vfmt::Sprintf("Error reading response for ping epoch request from Agent: %s", name)};
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to ping epoch , Agent: %s", name);
  };
  auto reply = internal::Do(req);
  if (!reply.ok()) return reply.err();
  Log(Level::kDebug,
      vfmt::Sprintf("Ping epoch request - HTTP response Status: %v", reply->status_text));
  return nullptr;
}

}  // namespace qor2agent
