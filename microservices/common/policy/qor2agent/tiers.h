#pragma once
// An agent's volumes and the tiers on them: listing the volumes, setting a
// tier up on its volume and removing it again.

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/tiers.h"
#include "microservices/common/qalmsg/volumes.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace qor2agent {

struct Wyr2AgentVolumeListRequestT {
  std::string AgentName;
  bool YBRPair = false;
  bool ToCheckMedia = false;
  std::string MediaVolPath;
  WYR_RECORD(Wyr2AgentVolumeListRequestT, WYR_KEY(AgentName, "agentName"),
             WYR_KEY(YBRPair, "ybrpair"), WYR_KEY(ToCheckMedia, "tocheckmedia"),
             WYR_KEY(MediaVolPath, "mediavolpath"));
};

struct Wyr2AgentVolumeListT {
  std::vector<qalmsg::VolumeInfoT> Volumes;
  WYR_RECORD(Wyr2AgentVolumeListT, WYR_KEY(Volumes, "volumes"));
};

// Both tier requests; every key is written, empty texts as "".
struct Qor2AgentTierOperationReqT {
  std::string Primary;
  std::string Secondary;
  std::string Suffix;
  std::string ShadowVolume;  // "" for a tier that is not a YBR tier
  bool IsDelete = false;
  WYR_RECORD(Qor2AgentTierOperationReqT, WYR_KEY(Primary, "primary"),
             WYR_KEY(Secondary, "secondary"), WYR_KEY(Suffix, "suffix"),
             WYR_KEY(ShadowVolume, "ShadowVolume"), WYR_KEY(IsDelete, "delete"));
};

struct Agent2WyrCreateTierRespT {
  bool VolumeExists = false;
  std::string SecVolName;
  WYR_RECORD(Agent2WyrCreateTierRespT, WYR_KEY(VolumeExists, "volumeExists"),
             WYR_KEY(SecVolName, "secVolName"));
};

// The named agent's volumes in the agent's order; none when its "volumes"
// is null, missing or empty.
wyrerr::Result<std::vector<qalmsg::VolumeInfoT>> ListVolumes(
    std::string_view agentName, bool ybrPair, bool toCheckMedia, std::string_view mediaVolPath,
    const wyrsql::SqlDB& db = wyrsql::Instance());

struct AddNewTierResult {
  bool volumeExists = false;
  std::string secondaryName;  // the agent's "secVolName" when volumeExists
  // True once bytes of the request went out: the agent may have set the
  // tier up even though the call failed. False after a failed look-up, a
  // refused host or a failed connect or TLS handshake.
  bool asked = false;
  wyrerr::Err err;
};
// Asks the tier's agent to set the tier up on its primary volume. On a
// failure only `err` and `asked` count.
AddNewTierResult AddNewTier(std::string_view suffix, const qalmsg::DbTier& tier,
                            const wyrsql::SqlDB& db = wyrsql::Instance());

// Asks the named agent to remove the tier of `primaryVolume`.
wyrerr::Err DeleteTier(std::string_view agentName, std::string_view primaryVolume,
                       std::string_view shadowVolume, const wyrsql::SqlDB& db = wyrsql::Instance());

}  // namespace qor2agent
