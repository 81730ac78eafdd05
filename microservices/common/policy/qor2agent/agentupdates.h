#pragma once
// Changes made on an agent outside of a run: its configuration, the cbv
// attributes of a tier's volume when the tier goes, and a YBR tier's epoch.

#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/qzk/agentconfig.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace qor2agent {

struct Wyr2AgentRemoveCBV {
  std::string Volume;
  WYR_RECORD(Wyr2AgentRemoveCBV, WYR_KEY(Volume, "volume"));
};

struct Wyr2AgentPingEpoch {
  std::string ShadowVol;
  std::string Epoch;
  WYR_RECORD(Wyr2AgentPingEpoch, WYR_KEY(ShadowVol, "shadowVol"), WYR_KEY(Epoch, "epoch"));
};

// Pushes the agent's effective configuration to the agent at `host` (as
// the agent's row holds it), {"Agi":...,"Asi":...}.
wyrerr::Err SetAgentConfig(std::string_view host, const qzk::AgtQorInfo& config);

// Asks the tier's agent to remove the cbv attributes of the tier's shadow
// volume, or of its primary volume when it has none.
wyrerr::Err RemoveCBVForceDelete(qalmsg::TierIDT tierID,
                                 const wyrsql::SqlDB& db = wyrsql::Instance());

// Sends a YBR tier's epoch to the agent at `host`; `agentName` only names
// it in the texts. Reads no row.
wyrerr::Err PingEpochInAgent(std::string_view agentName, std::string_view host,
                             std::string_view shadowVol, std::string_view epoch);

}  // namespace qor2agent
