#pragma once
// The agents journal's row, a registration and an agent as the engine
// gives it.

#include <string>
#include <vector>

#include "shared/wyrrec/wyrrec.h"

namespace qalmsg {

// One registered agent as the database layer returns it. The capabilities
// are stored joined with "," and split at every "," when read, so an empty
// stored text reads as a list of one empty text.
struct DbAgent {
  std::string AgentID;
  std::string AgentName;
  bool AgentIsCls = false;
  std::string AgentHost;
  std::string AgentFdn;
  std::vector<std::string> AgentCapabilities;
  WYR_RECORD(DbAgent, WYR_FIELD(AgentID), WYR_FIELD(AgentName), WYR_FIELD(AgentIsCls),
             WYR_FIELD(AgentHost), WYR_FIELD(AgentFdn), WYR_FIELD(AgentCapabilities));
};

// One registration as the REST handler hands it to the engine.
struct RegisterAgentReqT {
  std::string Name;
  bool IsCluster = false;
  std::string Host;
  std::string Fdn;
  std::vector<std::string> Capabilities;
  WYR_RECORD(RegisterAgentReqT, WYR_FIELD(Name), WYR_FIELD(IsCluster), WYR_FIELD(Host),
             WYR_FIELD(Fdn), WYR_FIELD(Capabilities));
};

// One agent as the engine gives it; sent unchanged its keys are the field
// names.
struct AgentT {
  std::string ID;
  std::string Name;
  bool IsCluster = false;
  std::string Host;
  std::string Fdn;
  std::vector<std::string> Capabilities;
  WYR_RECORD(AgentT, WYR_FIELD(ID), WYR_FIELD(Name), WYR_FIELD(IsCluster), WYR_FIELD(Host),
             WYR_FIELD(Fdn), WYR_FIELD(Capabilities));
  bool operator==(const AgentT&) const = default;
};

// The body of an agent lookup by name.
struct GetAgentRequestT {
  std::string AgentName;
  WYR_RECORD(GetAgentRequestT, WYR_KEY(AgentName, "name"));
};

}  // namespace qalmsg
