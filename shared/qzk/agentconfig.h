#pragma once
// Agent configuration records below .../config/agentconfig: one JSON node per
// agent, a global record for every agent and a default record that fills the
// gaps of each agent's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qzk/qzk.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace qzk {

// Record names with a meaning of their own. A per-agent write or delete
// under one of them changes that record: the name is the caller's.
inline constexpr std::string_view kAgtGlobalInfo = "agtglobalinfo";
inline constexpr std::string_view kAgtDefaultInfo = "agtdefaultinfo";
inline constexpr std::string_view kScnrDefaultInfo = "scnrdefaultinfo";
inline constexpr std::string_view kQxDefaultConfigInfo = "qxdefaultconfiginfo";

struct AgtSpecInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  // Absent (null) and empty lists differ: only an absent one is filled from
  // the default record.
  std::optional<std::vector<std::string>> GatewayServers;
  std::optional<std::vector<std::string>> DataServers;
  std::string AgentsIsEnabled;
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string LogLvl;
  std::string Throttleenabled;
  int64_t Throttleduration = 0;
  int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;

  bool operator==(const AgtSpecInfo&) const = default;
  WYR_RECORD(AgtSpecInfo, WYR_KEY(Version, "version"), WYR_KEY(Fdn, "fdn"), WYR_KEY(Id, "id"),
             WYR_KEY(GatewayServers, "gatewayservers"), WYR_KEY(DataServers, "dataservers"),
             WYR_KEY(AgentsIsEnabled, "agentisenabled"), WYR_KEY(AgtPort, "agtport"),
             WYR_KEY(RcAgtPort, "rcagtport"), WYR_KEY(ScanPort, "scanport"),
             WYR_KEY(LogLvl, "loglvl"), WYR_KEY(Throttleenabled, "throttleenabled"),
             WYR_KEY(Throttleduration, "throttleduration"), WYR_FIELD(Throttlefilelimit),
             WYR_FIELD(IsOfflineModeActive));
};

struct AgtGlobalInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string AllowDataInSecure;

  bool operator==(const AgtGlobalInfo&) const = default;
  WYR_RECORD(AgtGlobalInfo, WYR_KEY(Version, "version"), WYR_KEY(Fdn, "fdn"),
             WYR_KEY(AllowDataInSecure, "useinsecure"));
};

// An agent's effective configuration: {"Agi": {...}, "Asi": {...}}.
struct AgtQorInfo {
  AgtGlobalInfo Agi;
  AgtSpecInfo Asi;

  bool operator==(const AgtQorInfo&) const = default;
  WYR_RECORD(AgtQorInfo, WYR_FIELD(Agi), WYR_FIELD(Asi));
};

// A request that names an agent.
struct AgentFdnInfo {
  std::string AgtFdn;
  WYR_RECORD(AgentFdnInfo, WYR_KEY(AgtFdn, "fdn"));
};

// One agent's record, under the name as given. A name that would reach
// another node ("/", "." or "..") is refused; an empty one names no node
// and fails as a store failure (read or write).
wyrerr::Err SetAgtInfobyName(std::string_view name, const AgtSpecInfo& record);
wyrerr::Result<Found<AgtSpecInfo>> GetAgtInfobyName(std::string_view name);
wyrerr::Err DelAgtInfobyName(std::string_view name);

wyrerr::Err SetAgtGlobalInfo(int64_t version, std::string fdn, std::string useinsecure);
wyrerr::Result<Found<AgtGlobalInfo>> GetAgtGlobalInfo();
wyrerr::Err SetDefaultAgtInfo(const AgtSpecInfo& record);
wyrerr::Result<Found<AgtSpecInfo>> GetDefaultAgtInfo();

// Every agent record in the store's order, without the global, default and
// scanner default records; a record gone since the listing is skipped.
wyrerr::Result<std::vector<AgtSpecInfo>> GetAllAgtInfo();

// The agent's record merged with the default record, and the global record.
// Fails when the default or the global record is missing.
wyrerr::Result<AgtQorInfo> GetAgentConfig(std::string_view name);

}  // namespace qzk
