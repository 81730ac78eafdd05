// The agent handlers: registration and lookup, volumes, the agents' reports and parameters.

#include <optional>
#include <string>
#include <vector>

#include "microservices/common/policy/agents.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/agents.h"
#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/frame.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrrec/wyrrec.h"

namespace prest {

// Registers agents with the policy engine, lists them and looks one up by name. Requests are
// decoded into records whose keys are set here, passed to the engine, and the engine's agent is
// copied into a separate answer record, so the JSON names do not depend on the engine's types.
// Each handler works inside a PlainFrame: it leaves an error in err and returns, or writes its
// answer and calls Clear(). Listing and lookup answer with different key spellings, so their
// records are not interchangeable.
struct AgentRegisterRequestT {
  std::string AgentName;
  bool AgentIsCls = false;
  std::string AgentHost;
  std::string AgentFdn;
  std::vector<std::string> AgentCapabilities;
  WYR_RECORD(AgentRegisterRequestT, WYR_KEY(AgentName, "name"), WYR_KEY(AgentIsCls, "iscluster"),
             WYR_KEY(AgentHost, "host"), WYR_KEY(AgentFdn, "fdn"),
             WYR_KEY(AgentCapabilities, "capabilities"));
};

// Holds just the id and name. Both are taken from the agent the engine returned, not from the
// request.
struct AgentRegisterResponseT {
  std::string AgentID;
  std::string AgentName;
  WYR_RECORD(AgentRegisterResponseT, WYR_KEY(AgentID, "id"), WYR_KEY(AgentName, "name"));
};

// One entry of the list, with lower-case keys and the capabilities included. LookupAnswer
// describes the same agent with capitalised keys and without them.
struct AgentT {
  std::string ID;
  std::string Name;
  bool IsCluster = false;
  std::string Host;
  std::string Fdn;
  std::vector<std::string> Capabilities;
  WYR_RECORD(AgentT, WYR_KEY(ID, "id"), WYR_KEY(Name, "name"), WYR_KEY(IsCluster, "iscluster"),
             WYR_KEY(Host, "host"), WYR_KEY(Fdn, "fdn"), WYR_KEY(Capabilities, "capabilities"));
};

namespace {

using internal::Log;

// Passed by the registration and the lookup. GetAgentsList leaves the type out, and its answer
// goes out as text/plain, so adding it there would change what clients receive.
constexpr std::string_view kJSONType = "application/json; charset=UTF-8";
constexpr std::string_view kReadAgent = "Error reading input data for agent details";

// The lookup's answer: the engine's agent under its field names. The
// capabilities are never sent, and an absent list is written null where
// an empty vector would be [].
struct LookupAnswer {
  std::string ID;
  std::string Name;
  bool IsCluster = false;
  std::string Host;
  std::string Fdn;
  std::optional<std::vector<std::string>> Capabilities;
  // WYR_FIELD uses the member's own name as the key ("ID", "IsCluster"), so renaming a member here
  // changes the answer.
  WYR_RECORD(LookupAnswer, WYR_FIELD(ID), WYR_FIELD(Name), WYR_FIELD(IsCluster), WYR_FIELD(Host),
             WYR_FIELD(Fdn), WYR_FIELD(Capabilities));
};

}  // namespace

// Also serves agents that are already known: a second registration under the same name answers the
// same id. The fields are not checked here; an empty name or a malformed host comes back as the
// engine's error.
void RegisterAgent(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "RegisterAgent");
  AgentRegisterRequestT in;
  internal::BodyRead body = internal::ReadWhole(r, in);
  if (!body.ok()) {
    const std::string decode = vfmt::Sprintf("Error decoding agent details, data: %s", body.body);
    f.err = body.Reported(Log(qlog::kOpCreate), {kReadAgent, decode, kReadAgent, decode});
    return;
  }
  // Filled by position, so the order has to match the fields of RegisterAgentReqT. A key left out
  // of the JSON arrives as its default, such as false for iscluster.
  qalmsg::RegisterAgentReqT req{in.AgentName, in.AgentIsCls, in.AgentHost, in.AgentFdn,
                                in.AgentCapabilities};
  Log(qlog::kOpCreate).Infof("Received Register agent request for Agent: %v", req);
  auto agent = policy::AddNewAgent(policy::Instance(), req);
  if (!agent.ok()) {
    Log(qlog::kOpCreate, agent.err()).Debugf("Error adding/registering agent: %s", req.Name);
    f.err = agent.err();
    return;
  }
  Log(qlog::kOpCreate)
      .Debugf("New agent added, Name: %s, ID: %s, agent: %v", agent->Name, agent->ID, req);
  // By now the engine has accepted the agent, so an encoding failure reports an internal error
  // without undoing the registration. A client that tries again gets the same id.
  if (wyrerr::Err err =
          internal::WriteJSON(w, AgentRegisterResponseT{agent->ID, agent->Name}, kJSONType)) {
    constexpr std::string_view kMsg = "Error encoding register agent reply to JSON";
    Log(qlog::kOpCreate, err).Errorf("%s", kMsg);
    f.err = wyrerr::New(wyrerr::ErrInternalError, std::string(kMsg), err);
    return;
  }
  Log(qlog::kOpCreate).Infof("Successfully registered agent %v", agent->Name);
  f.Clear();
}

// Reads no body, so whatever the client posts is ignored.
void GetAgentsList(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetAgentsList");
  auto agents = policy::GetAllAgents(policy::Instance());
  if (!agents.ok()) {
    f.err = agents.err();
    return;
  }
  // With no agents stored, the list is written as null and not as [].
  internal::BuiltList<AgentT> list;
  for (const qalmsg::AgentT& a : *agents) {
    internal::Append(list, AgentT{a.ID, a.Name, a.IsCluster, a.Host, a.Fdn, a.Capabilities});
  }
  (void)internal::WriteJSON(w, list);
  f.Clear();
}

// An empty name is not refused here; it goes to the engine like any other and ends as an unknown
// agent.
void GetAgentByName(rest::ResponseWriter& w, rest::Request& r) {
  internal::PlainFrame f(r, "GetAgentByName");
  qalmsg::GetAgentRequestT req;
  internal::BodyRead body = internal::ReadWhole(r, req);
  if (!body.ok()) {
    const std::string decode = vfmt::Sprintf("Error decoding agent name, data: %s", body.body);
    f.err = body.Reported(Log(qlog::kOpCreate), {kReadAgent, decode, kReadAgent, decode});
    return;
  }
  auto agent = policy::GetAgentByName(policy::Instance(), req.AgentName);
  if (!agent.ok()) {
    Log(qlog::kOpCreate, agent.err()).Debugf("Unknown agent name: %s", req.AgentName);
    f.err = agent.err();
    return;
  }
  // The trailing {} leaves Capabilities without a value, which is written as null even when the
  // agent has capabilities stored.
  LookupAnswer answer{agent->ID, agent->Name, agent->IsCluster, agent->Host, agent->Fdn, {}};
  if (wyrerr::Err err = internal::WriteJSON(w, answer, kJSONType)) {
    constexpr std::string_view kMsg = "Error encoding get agent reply to JSON";
    Log(qlog::kOpCreate, err).Errorf("%s", kMsg);
    f.err = wyrerr::New(wyrerr::ErrInternalError, std::string(kMsg), err);
    return;
  }
  Log(qlog::kOpCreate)
      .Debugf("Agent found, Name: %s, ID: %s, agent: %+v", req.AgentName, answer.ID, answer);
  f.Clear();
}

}  // namespace prest
