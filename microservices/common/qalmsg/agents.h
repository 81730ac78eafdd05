#pragma once
// The agents journal's row.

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

}  // namespace qalmsg
