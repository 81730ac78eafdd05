// The configuration handlers: agent configuration, datascale configuration and graph.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/engine.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "microservices/policy/api/prest/internal/graph.h"
#include "microservices/policy/api/prest/internal/push.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/agentconfig.h"
#include "shared/qzk/duvidedor.h"
#include "shared/vfmt/vfmt.h"

namespace prest {

namespace {

// Serves the requests that read and change agent configuration and the data server and gateway
// records, with the config store as the only state the handlers share. A handler decodes its body
// if it takes one, calls the store, and writes JSON or an empty answer; a non-null return leaves
// the error reply to the caller. Changes to agent configuration are stored first and pushed
// afterwards, because the push sends what the store then holds. A change to one agent is pushed
// within the request, a global change in the background after the answer.
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kOpDuvidedorConfig = "DUVIDEDORCONFIG";

qlog::LogFields AgentLog(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModConfig, qlog::kOpAgentInfo, std::move(err)};
}
qlog::LogFields ScaleLog(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModConfig, kOpDuvidedorConfig, std::move(err)};
}

// Logs the failure and hands it back.
wyrerr::Err Failed(const qlog::LogFields& log, std::string_view msg, wyrerr::Err err) {
  // The text goes in as an argument, not as the format, because some messages carry a name from
  // the request and a percent sign in it must stay plain text.
  log.Errorf("%s", msg);
  return err;
}

// Fills the record in place and returns null on success. Only the first JSON value of the body
// counts: {"fdn":"a"} {"fdn":"b"} is served as a. An empty body is an error, answered with status
// 400.
template <class T>
wyrerr::Err Decode(rest::Request& r, T& record, std::string_view msg) {
  internal::BodyRead in = internal::ReadStream(r, record);
  if (in.ok()) return nullptr;
  wyrerr::Err err = in.CodedAs(wyrerr::ErrInvalidInputFormat, msg);
  return Failed(AgentLog(err), msg, err);
}

// The format must hold exactly one verb, which receives the whole value; it is expanded only when
// the write fails.
template <class T>
wyrerr::Err Answer(rest::ResponseWriter& w, const T& value, std::string_view msg_format) {
  if (wyrerr::Err e = internal::WriteJSON(w, value, kJSON)) {
    std::string msg = vfmt::Sprintf(msg_format, value);
    wyrerr::Err err = wyrerr::New(wyrerr::ErrInternalError, msg, e);
    return Failed(AgentLog(err), msg, err);
  }
  return nullptr;
}

}  // namespace

// Answers with the effective configuration, not the stored record: what the agent's own record
// leaves out comes from the default one. A record with just loglvl "debug" is answered with that
// level and, say, the default's agtport "8000".
wyrerr::Err GetAgentConfig(rest::ResponseWriter& w, rest::Request& r) {
  qzk::AgentFdnInfo req;
  if (wyrerr::Err e = Decode(
          r, req,
          "Error while decoding the server's request to get agent configuration information")) {
    return e;
  }
  auto config = qzk::GetAgentConfig(req.AgtFdn);
  if (!config.ok()) {
    return Failed(AgentLog(config.err()), "Error while getting agent information from config store",
                  config.err());
  }
  if (wyrerr::Err e =
          Answer(w, *config, "Error while encoding agent's configuration information %v")) {
    return e;
  }
  AgentLog().Infof("GetAgentConfig request served. %v", *config);
  return nullptr;
}

wyrerr::Err GetAgentGlobalConfig(rest::ResponseWriter& w, rest::Request&) {
  auto config = qzk::GetAgentConfig(qzk::kQxDefaultConfigInfo);
  if (!config.ok()) {
    return Failed(AgentLog(config.err()),
                  "Error while getting global agent configuration from config store", config.err());
  }
  return Answer(w, *config, "Error while encoding global agent's configuration information %v");
}

wyrerr::Err SetAgentGlobalConfig(rest::ResponseWriter& w, rest::Request& r) {
  qzk::AgtQorInfo req;
  if (wyrerr::Err e =
          Decode(r, req, "Error while decoding the agent's global configuration informations")) {
    return e;
  }
  // There is no rollback: if the default record below cannot be written, the global one stays
  // changed and no push starts.
  if (wyrerr::Err e =
          qzk::SetAgtGlobalInfo(req.Agi.Version, req.Agi.Fdn, req.Agi.AllowDataInSecure)) {
    return Failed(AgentLog(e), "Error while setting global agent configuration to config store", e);
  }
  if (wyrerr::Err e = qzk::SetDefaultAgtInfo(req.Asi)) {
    return Failed(AgentLog(e),
                  "Error while setting global agent specific configuration to config store", e);
  }
  // The task captures nothing, so it may outlive the request. Its result is dropped because the
  // answer does not wait for it. A refused start is only logged: both records are already stored,
  // so the request still succeeds.
  if (!internal::StartPushTask([] { (void)internal::UpdateConfig2AllAgents(); })) {
    AgentLog().Errorf("The service is stopping: the configuration is not pushed to the agents");
  }
  internal::WriteNoBody(w, kJSON);
  return nullptr;
}

wyrerr::Err GetAllAgentSpecConfig(rest::ResponseWriter& w, rest::Request&) {
  auto all = qzk::GetAllAgtInfo();
  if (!all.ok()) {
    return Failed(AgentLog(all.err()),
                  "Error while getting all agent configuration from config store", all.err());
  }
  // With no agent records the list stays unset and is encoded as null, not as [].
  internal::BuiltList<qzk::AgtSpecInfo> list;
  for (qzk::AgtSpecInfo& rec : *all) internal::Append(list, std::move(rec));
  return Answer(w, list, "Error while encoding all agents configuration information %v");
}

// Returns the record as stored, with unset fields left empty; GetAgentConfig is the one that fills
// in defaults.
wyrerr::Err GetAgentSpecConfig(rest::ResponseWriter& w, rest::Request& r) {
  qzk::AgentFdnInfo req;
  if (wyrerr::Err e = Decode(
          r, req,
          "Error while decoding the server's request to get agent configuration information")) {
    return e;
  }
  auto rec = qzk::GetAgtInfobyName(req.AgtFdn);
  if (!rec.ok()) {
    return Failed(AgentLog(rec.err()), "Error while getting agent configuration from config store",
                  rec.err());
  }
  // A missing record is not a store error: the read succeeds with found unset, and value must not
  // be used then.
  if (!rec->found) {
    std::string msg = vfmt::Sprintf("Error configuration not found for %s", req.AgtFdn);
    wyrerr::Err err = wyrerr::New(wyrerr::ErrNoSuchEntry, msg);
    return Failed(AgentLog(err), msg, err);
  }
  return Answer(w, rec->value, "Error while encoding agent's configuration information %v");
}

wyrerr::Err SetAgentSpecConfig(rest::ResponseWriter& w, rest::Request& r) {
  qzk::AgtSpecInfo req;
  if (wyrerr::Err e =
          Decode(r, req, "Error while decoding the agent's configuration informations")) {
    return e;
  }
  // The record is stored under the name it carries itself. It stays stored if the push below
  // fails, for example with an Id no agent has, so an error reply does not mean nothing changed.
  if (wyrerr::Err e = qzk::SetAgtInfobyName(req.Fdn, req)) {
    return Failed(AgentLog(e), "Error while setting agent configuration", e);
  }
  if (wyrerr::Err e = internal::UpdateConfig2SpecificAgent(req.Fdn, req.Id, "")) {
    return Failed(AgentLog(e), "Error while sending agent configuration", e);
  }
  internal::WriteNoBody(w, kJSON);
  return nullptr;
}

wyrerr::Err DelAgentSpecConfig(rest::ResponseWriter& w, rest::Request& r) {
  qzk::AgentFdnInfo req;
  if (wyrerr::Err e = Decode(
          r, req,
          "Error while decoding the server's request to delete agent configuration information")) {
    return e;
  }
  // Read before deleting, since the push needs the Id and only this copy still has it afterwards.
  auto rec = qzk::GetAgtInfobyName(req.AgtFdn);
  if (!rec.ok()) {
    return Failed(AgentLog(rec.err()), "Error while getting agent configuration from config store",
                  rec.err());
  }
  // Deleting an absent record succeeds without contacting an agent.
  if (rec->found) {
    if (wyrerr::Err e = qzk::DelAgtInfobyName(req.AgtFdn)) {
      return Failed(AgentLog(e), "Error while deleting agent configuration from config store", e);
    }
    // Must follow the deletion: the agent is then sent the default record in place of its own.
    if (wyrerr::Err e = internal::UpdateConfig2SpecificAgent(req.AgtFdn, rec->value.Id, "")) {
      return Failed(AgentLog(e), "Error while sending agent configuration", e);
    }
  }
  internal::WriteNoBody(w, kJSON);
  return nullptr;
}

wyrerr::Err SetDuviDedorConfig(rest::ResponseWriter& w, rest::Request& r) {
  qzk::DataserverInfo req;
  // Decode is not used here because it logs under the agent operation.
  internal::BodyRead in = internal::ReadStream(r, req);
  if (!in.ok()) {
    constexpr std::string_view msg =
        "Error while decoding the datascale configuration informations";
    wyrerr::Err err = in.CodedAs(wyrerr::ErrInvalidInputFormat, msg);
    return Failed(ScaleLog(err), msg, err);
  }
  // Without either URI the record has no node name, and the store's write
  // fails.
  wyrerr::Err err = req.GatewayUri.empty() ? qzk::SetDuviDedorInfoByDataServer(req.ServerUri, req)
                                           : qzk::SetDuviDedorInfoByGateway(req.GatewayUri, req);
  // A gateway URI takes precedence. Server "ds1:1" with gateway "gw:1" appends ds1:1 to that
  // gateway's list and writes no data server record; posting it twice lists it twice. Without a
  // gateway, the data server's record is replaced whole.
  if (err) return Failed(ScaleLog(err), "Error while setting datascale configuration", err);
  internal::WriteNoBody(w, kJSON);
  return nullptr;
}

wyrerr::Err GetDuviDedorConfig(rest::ResponseWriter& w, rest::Request&) {
  constexpr std::string_view msg = "Error while getting datascale configuration";
  auto servers = qzk::GetAllDataServerInfo();
  if (!servers.ok()) return Failed(ScaleLog(servers.err()), msg, servers.err());
  auto gateways = qzk::GetAllGatewayInfo();
  if (!gateways.ok()) return Failed(ScaleLog(gateways.err()), msg, gateways.err());
  auto address = qzk::GetQorServerIp();
  if (!address.ok()) return Failed(ScaleLog(address.err()), msg, address.err());
  qzk::Duvidedorinfo info;
  // Empty lists are left unset so that they are encoded as null.
  if (!servers->empty()) info.Dataserver = std::move(*servers);
  if (!gateways->empty()) info.Datagateway = std::move(*gateways);
  info.QorServerIp = std::move(*address);
  if (wyrerr::Err e = internal::WriteJSON(w, info, kJSON)) {
    ScaleLog(e).Errorf("Error while encoding all datascale configuration information %v", e);
    return e;
  }
  return nullptr;
}

// Even an empty store gives a graph: one qorserver node and null edges.
wyrerr::Err GetDuvidedorGraphData(rest::ResponseWriter& w, rest::Request&) {
  auto graph = internal::BuildGraph();
  if (!graph.ok()) return graph.err();
  if (wyrerr::Err e = internal::WriteJSON(w, *graph, kJSON)) {
    ScaleLog(e).Errorf("Error while encoding all datascale configuration information %v", e);
    return e;
  }
  return nullptr;
}

}  // namespace prest
