#pragma once
// Agents: registration (which also resumes the agent's paused runs), the
// lookups, and the agent id read from its text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/agents.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// An agent id's 16 bytes.
struct AgentUUID {
  std::array<std::uint8_t, 16> bytes{};
  // The canonical text: 36 characters, lower-case hexadecimal, "-" after
  // the 8th, 12th, 16th and 20th digit.
  std::string String() const;
  bool operator==(const AgentUUID&) const = default;
};

// Reads the usual UUID texts: the 36-character form, the same in braces or
// after "urn:uuid:" (any case), or 32 digits without "-"; digits in either
// case. Otherwise ErrUnknownAgent "Incorrect input format for AgentID".
wyrerr::Result<AgentUUID> ConvertAgentIDFromStr(std::string_view text);

qalmsg::AgentT ConvertAgentFromDbFormat(const qalmsg::DbAgent& row);

// Stores a new agent under a new v4 id, or brings a registered name's host
// and capabilities up to date (it keeps its id, cluster flag and fdn), then
// resumes the agent's paused runs, serially, before returning. The host
// must be one the agent client can address (qor2agent::CheckAgentHost).
// The resumes' outcome never changes the result.
wyrerr::Result<qalmsg::AgentT> AddNewAgent(Engine& e, const qalmsg::RegisterAgentReqT& req);

// Resumes the latest run of each of the agent's tiers that is "volume
// offline" or "running". A failed list resumes nothing and is returned;
// otherwise the error of the last run resumed, or none.
wyrerr::Err ContinuePausedJobsForAgent(Engine& e, std::string_view agentName);
// Starts the run again on the tier's agent as its next instance. A failed
// start keeps the grown instance and the former status.
wyrerr::Err ContinuePausedJobWithRunID(Engine& e, qalmsg::RunIDT run);

// Every agent, in the database's order.
wyrerr::Result<std::vector<qalmsg::AgentT>> GetAllAgents(const Engine& e);
// The agent whose stored id is exactly `id` (no conversion).
wyrerr::Result<qalmsg::AgentT> GetAgent(const Engine& e, std::string_view id);
wyrerr::Result<qalmsg::AgentT> GetAgentByName(const Engine& e, std::string_view name);

}  // namespace policy
