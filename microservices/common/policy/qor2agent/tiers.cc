/*
 * Asks an agent to list its volumes and to create or delete a tier. Each call follows the same
 * path: find the agent's row for its host, encode the request as JSON, describe the failure texts
 * in a Request and let internal::Do send it. A missing agent row ends the call before anything is
 * sent. Creating a tier also reports whether the agent may have acted, because an error alone does
 * not tell that.
 */
#include "microservices/common/policy/qor2agent/tiers.h"

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"

namespace qor2agent {
namespace {

using internal::Log;
using qlog::Level;

constexpr std::string_view kVolumesPath = "/api/v1/volumes";
// Used for creating and for deleting; the last field of the request body tells them apart.
constexpr std::string_view kTiersPath = "/api/v1/tiers";

// Whether the failed request may have reached the agent: a reply came, or
// the transport wrote request bytes before it failed.
bool Asked(const wyrerr::Err& err) {
  // A peer error carries the agent's own answer, so the request certainly arrived.
  if (wyrerr::AsPeer(err) != nullptr) return true;
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(err);
  if (coded == nullptr) return false;
  // Codes other than the contact failure count as having reached the agent. A reply that broke off
  // while being read, for instance, must not pass for a request that was never sent.
  if (coded->Code() != wyrerr::ErrContactingAgentFailed) return true;
  for (const wyrerr::Err& cause : coded->OrigErrs()) {
    // The first transport error among the causes decides. A refused connection, where no request
    // bytes were written, gives false; a time-out while waiting for the answer gives true.
    if (const httpclient::TransportError* t = httpclient::AsTransport(cause)) {
      return t->request_sent();
    }
  }
  // A contact failure without a transport error among its causes counts as not sent.
  return false;
}

}  // namespace

// Returns the volumes from the agent's decoded reply. Errors from the lookup and from Do are
// passed on as they are, while a reply that does not decode becomes ErrAgentResponseInvalidFormat.
wyrerr::Result<std::vector<qalmsg::VolumeInfoT>> ListVolumes(std::string_view agentName,
                                                             bool ybrPair, bool toCheckMedia,
                                                             std::string_view mediaVolPath,
                                                             const wyrsql::SqlDB& db) {
  Wyr2AgentVolumeListRequestT ask{std::string(agentName), ybrPair, toCheckMedia,
                                  std::string(mediaVolPath)};
  std::string body = jsoncodec::Encode(ask);
  auto agent = wyrsql::FindByAgentNameInAgentsListJournal(db, agentName);
  if (!agent.ok()) {
    Log(Level::kError, vfmt::Sprintf("Error while retriving info for agent: \"%s\"", agentName),
        agent.err());
    return agent.err();
  }

  // status_line holds this string by reference, so it must live until Do has returned.
  const std::string name(agentName);
  internal::Request req;
  req.host = agent->AgentHost;
  req.path = kVolumesPath;
  req.content_type = "application/x-www-form-urlencoded";  // the body is JSON all the same
  req.body = body;
  req.build = {vfmt::Sprintf("Error generating fetch volumes request for Agent: %s", name),
               Level::kError};
  req.send = {vfmt::Sprintf("Error sending fetch volumes request to Agent: %s", name),
              Level::kError};
  req.read = {vfmt::Sprintf("Error reading response for volumes request from Agent: %s", name),
              Level::kError};
  // The status code is ignored: the text is the same for whichever one is passed.
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to fetch volumes from Agent: %s", name);
  };
  auto reply = internal::Do(req);
  if (!reply.ok()) return reply.err();
  Log(Level::kDebug, vfmt::Sprintf("\n\n\nreply-data = %s\n\n\n", reply->body));
  Wyr2AgentVolumeListT got;
  if (wyrerr::Err err = jsoncodec::Decode(reply->body, got)) {
    return internal::Failed(
        wyrerr::ErrAgentResponseInvalidFormat,
        {vfmt::Sprintf("Error unmarshalling(JSON) response for volumes request from Agent: %s",
                       name),
         Level::kError},
        err);
  }
  Log(Level::kDebug, vfmt::Sprintf("volumeList: %v", got.Volumes));
  // Volumes is a member of got, so without the move the return would copy the whole list.
  return std::move(got.Volumes);
}

// The result is a struct because asked matters together with err: a caller that sees an error and
// asked set must reckon with a tier that exists on the agent.
AddNewTierResult AddNewTier(std::string_view suffix, const qalmsg::DbTier& tier,
                            const wyrsql::SqlDB& db) {
  AddNewTierResult out;
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, tier.AgentID);
  if (!agent.ok()) {
    Log(Level::kDebug,
        vfmt::Sprintf("Error adding new tier with ID: %d, agent: %s", tier.ID, tier.AgentID),
        agent.err());
    // Nothing was sent yet, so asked is left as it was initialised.
    out.err = agent.err();
    return out;
  }
  // The closing false means create; DeleteTier sends true to the same path.
  Qor2AgentTierOperationReqT create{tier.PrimaryVolume, tier.SecondaryVolume, std::string(suffix),
                                    tier.ShadowVolume, false};
  std::string body = jsoncodec::Encode(create);
  Log(Level::kDebug, vfmt::Sprintf("Sending tier request as %v with jsonstring %s", create, body));

  // References into the agent's row, which outlives both the request and the lambda that uses
  // them.
  const std::string& name = agent->AgentName;
  const std::string& host = agent->AgentHost;
  internal::Request req;
  req.host = host;
  req.path = kTiersPath;
  req.content_type = "application/json";
  req.body = body;
  req.build = {vfmt::Sprintf("Error generating create tier request for Agent: %s(%s)", name, host)};
  req.send = {
      vfmt::Sprintf("Error sending create tier request to Agent: %s(%s) with error ", name, host),
      Level::kDebug, true};
  req.read = {vfmt::Sprintf("Error reading response for create tier request from Agent: %s(%s)",
                            name, host)};
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to create tier: %s(%s)", name, host);
  };
  auto reply = internal::Do(req);
  if (!reply.ok()) {
    // A failed call does not prove that nothing happened, so the error is examined for signs that
    // the request went out.
    out.asked = Asked(reply.err());
    out.err = reply.err();
    return out;
  }
  // Set before decoding, since a reply has come by now. A success status with an empty body thus
  // returns an error and asked as true.
  out.asked = true;
  // An empty body does not decode; a body of null leaves the record empty.
  Agent2WyrCreateTierRespT got;
  if (wyrerr::Err err = jsoncodec::Decode(reply->body, got)) {
    out.err = internal::Failed(
        wyrerr::ErrAgentResponseInvalidFormat,
        {vfmt::Sprintf("Error decoding create tier response from Agent: %s(%s)", name, host),
         Level::kError},
        err);
    return out;
  }
  Log(Level::kDebug,
      vfmt::Sprintf("Agent: %s(%s), HTTP response Status: ", name, host) + reply->status_text);
  out.volumeExists = got.VolumeExists;
  // The agent's name for the secondary volume is taken over only when it says the volume exists;
  // otherwise secondaryName is left unset, even if the reply held one.
  if (got.VolumeExists) out.secondaryName = std::move(got.SecVolName);
  return out;
}

// Finds the agent by name, where AddNewTier goes by id. Success rests on the reply's status alone:
// the body is not decoded, and null is returned.
wyrerr::Err DeleteTier(std::string_view agentName, std::string_view primaryVolume,
                       std::string_view shadowVolume, const wyrsql::SqlDB& db) {
  auto agent = wyrsql::FindByAgentNameInAgentsListJournal(db, agentName);
  if (!agent.ok()) {
    Log(Level::kDebug,
        vfmt::Sprintf("Error deleting tier with agent: %s, volume %s", agentName, primaryVolume),
        agent.err());
    return agent.err();
  }
  // The secondary volume and the suffix stay empty, so the agent gets just the primary and shadow
  // volumes to go by.
  Qor2AgentTierOperationReqT del{std::string(primaryVolume), "", "", std::string(shadowVolume),
                                 true};
  std::string body = jsoncodec::Encode(del);
  Log(Level::kDebug, vfmt::Sprintf("Delete tier request : %s", body));

  const std::string& name = agent->AgentName;
  const std::string& host = agent->AgentHost;
  // The lambda below needs the name as a string that lasts until Do returns.
  const std::string primary(primaryVolume);
  internal::Request req;
  req.host = host;
  req.path = kTiersPath;
  req.content_type = "application/json";
  req.body = body;
  req.build = {vfmt::Sprintf("Error generating delete tier request for Agent: %s", name)};
  req.send = {vfmt::Sprintf("Error sending delete tier request to Agent: %s(%s)", name, host)};
  req.read = {vfmt::Sprintf("Error reading response for delete tier request from Agent: %s(%s)",
                            name, host)};
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to delete tier: %s/%s", name, primary);
  };
  auto reply = internal::Do(req);
  if (!reply.ok()) return reply.err();
  Log(Level::kDebug, "HTTP response Status: " + reply->status_text);
  return nullptr;
}

}  // namespace qor2agent
