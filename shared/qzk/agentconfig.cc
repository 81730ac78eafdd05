// Agent configuration records and the merge of an agent's record with the
// default record.

#include "shared/qzk/agentconfig.h"

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/internal/ops.h"

namespace qzk {

using internal::checkNodeName;
using internal::qzkDeleteConfig;
using internal::qzkGetConfig;
using internal::qzkSetConfig;

namespace {

using wyrerr::Err;
using wyrerr::New;

// Does not check the name: callers with a name from outside check it first, while
// SetDefaultAgtInfo passes a constant. The whole record is written, unset fields included.
Err writeAgtInfo(std::string_view name, const AgtSpecInfo& record) {
  return qzkSetConfig(name, jsoncodec::Encode(record));
}

// Tells three outcomes apart: an error when the store or the decoding fails, success with found
// false when there is no record, and success with found true. found is set last, after the
// decoding has worked.
wyrerr::Result<Found<AgtSpecInfo>> readAgtInfo(std::string_view name) {
  auto r = qzkGetConfig(name);
  if (!r.ok()) return New(wyrerr::ErrConfigReadFailed, "configuration not found", r.err());
  Found<AgtSpecInfo> out;
  if (!r->found) return out;
  if (Err e = jsoncodec::Decode(r->value, out.value)) {
    return New(wyrerr::ErrConfigReadFailed, "Error while unmarshaling object " + std::string(name),
               e);
  }
  out.found = true;
  return out;
}

void FillText(std::string& field, const std::string& def) {
  if (field.empty()) field = def;
}

// Fills the gaps of the agent's own copy from def. Version, Fdn and Id are never filled, so an
// agent record without them keeps 0 and empty texts. A list is a gap only when null; an empty list
// stays empty.
AgtSpecInfo Merge(AgtSpecInfo agent, const AgtSpecInfo& def) {
  if (!agent.GatewayServers) agent.GatewayServers = def.GatewayServers;
  if (!agent.DataServers) agent.DataServers = def.DataServers;
  FillText(agent.AgentsIsEnabled, def.AgentsIsEnabled);
  FillText(agent.AgtPort, def.AgtPort);
  FillText(agent.RcAgtPort, def.RcAgtPort);
  FillText(agent.ScanPort, def.ScanPort);
  FillText(agent.LogLvl, def.LogLvl);
  FillText(agent.IsOfflineModeActive, def.IsOfflineModeActive);
  // The throttle settings go together: without the switch none of the
  // agent's own three applies.
  if (agent.Throttleenabled.empty()) {
    // With an empty switch and a duration of 5, a default of "true", 60 and 100 replaces all
    // three, the 5 included. With the switch "false" and a duration of 0, the 0 stays.
    agent.Throttleenabled = def.Throttleenabled;
    agent.Throttleduration = def.Throttleduration;
    agent.Throttlefilelimit = def.Throttlefilelimit;
  }
  return agent;
}

}  // namespace

Err SetAgtInfobyName(std::string_view name, const AgtSpecInfo& record) {
  if (Err e = checkNodeName("agent name", name)) return e;
  return writeAgtInfo(name, record);
}

wyrerr::Result<Found<AgtSpecInfo>> GetAgtInfobyName(std::string_view name) {
  if (Err e = checkNodeName("agent name", name)) return e;
  return readAgtInfo(name);
}

Err DelAgtInfobyName(std::string_view name) {
  if (Err e = checkNodeName("agent name", name)) return e;
  return qzkDeleteConfig(name);
}

Err SetAgtGlobalInfo(int64_t version, std::string fdn, std::string useinsecure) {
  AgtGlobalInfo g{version, std::move(fdn), std::move(useinsecure)};
  return qzkSetConfig(kAgtGlobalInfo, jsoncodec::Encode(g));
}

wyrerr::Result<Found<AgtGlobalInfo>> GetAgtGlobalInfo() {
  auto r = qzkGetConfig(kAgtGlobalInfo);
  // The store's error is passed on as it is, unlike in readAgtInfo, which wraps it.
  if (!r.ok()) return r.err();
  Found<AgtGlobalInfo> out;
  if (!r->found) return out;
  if (Err e = jsoncodec::Decode(r->value, out.value)) {
    return New(wyrerr::ErrConfigReadFailed, "Error while unmarshaling agent global info", e);
  }
  out.found = true;
  return out;
}

Err SetDefaultAgtInfo(const AgtSpecInfo& record) { return writeAgtInfo(kAgtDefaultInfo, record); }

wyrerr::Result<Found<AgtSpecInfo>> GetDefaultAgtInfo() {
  auto r = readAgtInfo(kAgtDefaultInfo);
  if (!r.ok()) {
    // Adds an outer error, so callers see this message first and the one from readAgtInfo as its
    // cause.
    return New(wyrerr::ErrConfigReadFailed, "error while getting agent default info", r.err());
  }
  return r;
}

wyrerr::Result<std::vector<AgtSpecInfo>> GetAllAgtInfo() {
  auto names = TListChildrens(AgentConfigPath());
  if (!names.ok()) {
    return New(wyrerr::ErrConfigReadFailed, "error while getting agents list", names.err());
  }
  std::vector<AgtSpecInfo> all;
  for (const std::string& name : *names) {
    // These nodes share the directory with the agents. kQxDefaultConfigInfo is not among them, so
    // a record of that name is returned like an agent's.
    if (name == kAgtGlobalInfo || name == kAgtDefaultInfo || name == kScnrDefaultInfo) continue;
    auto r = readAgtInfo(name);
    // One unreadable record fails the whole listing; no partial list is returned.
    if (!r.ok()) {
      return New(wyrerr::ErrConfigReadFailed, "error while getting agent default info", r.err());
    }
    // Not found here means that the node was deleted between the listing and this read.
    if (r->found) all.push_back(std::move(r->value));
  }
  return all;
}

// Reads the agent, default and global records in turn and stops at the first failure. A missing
// agent record is no error, but a missing default or global one is, even when the agent's own
// record is complete. The three reads are separate, so a write between them can show in the
// result.
wyrerr::Result<AgtQorInfo> GetAgentConfig(std::string_view name) {
  auto agent = GetAgtInfobyName(name);
  if (!agent.ok()) return agent.err();
  auto def = GetDefaultAgtInfo();
  if (!def.ok()) return def.err();
  if (!def->found) {
    return New(wyrerr::ErrConfigReadFailed, "Error default agent info not found");
  }
  AgtQorInfo out;
  // Without a record of its own the agent gets the default whole, including its Version, Fdn and
  // Id; Merge would not copy those.
  out.Asi = agent->found ? Merge(std::move(agent->value), def->value) : def->value;
  auto global = GetAgtGlobalInfo();
  if (!global.ok()) return global.err();
  if (!global->found) return New(wyrerr::ErrConfigReadFailed, "Error global object not found");
  out.Agi = std::move(global->value);
  return out;
}

}  // namespace qzk
