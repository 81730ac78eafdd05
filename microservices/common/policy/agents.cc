/*
 * Registers agents, restarts the runs that wait for them, and looks agents up by id or name.
 * AddNewAgent checks the request, stores the row and only then calls ContinuePausedJobsForAgent,
 * which lists tier and run pairs and hands each run to ContinuePausedJobWithRunID. The lookups
 * pass database errors through as they came and convert rows to the type callers see. Reading an
 * id from text needs no database and stands apart from the rest.
 */
#include "microservices/common/policy/agents.h"

#include <uuid/uuid.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/columns.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/qor2agent/jobs.h"
#include "microservices/common/policy/storedtext.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `a` is folded, so `b` must already be lower case, as kURNPrefix is. The folding covers
// ASCII letters alone and does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// 32 hexadecimal digits, with the "-" of the 36-character form when
// `dashed`.
std::optional<AgentUUID> ParseDigits(std::string_view s, bool dashed) {
  // The caller must pass exactly 32 characters, or 36 when `dashed`, because the indexing below
  // relies on it. ParseUUID ensures this by choosing the call from the length.
  AgentUUID id;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // The dashes stand before bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and 23.
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[at] != '-') return std::nullopt;
      ++at;
    }
    const int hi = HexDigit(s[at]);
    const int lo = HexDigit(s[at + 1]);
    // HexDigit's -1 must be caught before the shift below. A dash in the wrong place also ends
    // here, since it is not a digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "8c" gives 8 << 4 | 12, which is 0x8c.
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return id;
}

constexpr std::string_view kURNPrefix = "urn:uuid:";

wyrerr::Result<AgentUUID> ParseUUID(std::string_view s) {
  std::optional<AgentUUID> id;
  // The length alone picks the form, so each case may slice the text without further bounds
  // checks. The prefix has 9 characters, which makes the URN form 45 long.
  switch (s.size()) {
    case 32:
      id = ParseDigits(s, false);
      break;
    case 36:
      id = ParseDigits(s, true);
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return wyrerr::Plain("invalid UUID format");
      id = ParseDigits(s.substr(1, 36), true);
      break;
    case 36 + kURNPrefix.size():
      if (!EqualFold(s.substr(0, kURNPrefix.size()), kURNPrefix)) {
        return wyrerr::Plain(
            vfmt::Sprintf("invalid urn prefix: \"%s\"", s.substr(0, kURNPrefix.size())));
      }
      id = ParseDigits(s.substr(kURNPrefix.size()), true);
      break;
    default:
      return wyrerr::Plain(vfmt::Sprintf("invalid UUID length: %d", s.size()));
  }
  if (!id) return wyrerr::Plain("invalid UUID format");
  return *id;
}

std::string NewAgentID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // uuid_unparse_lower writes 36 characters and a terminating NUL; the string returned takes only
  // the 36.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace

std::string AgentUUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

wyrerr::Result<AgentUUID> ConvertAgentIDFromStr(std::string_view text) {
  auto id = ParseUUID(text);
  if (!id.ok()) {
    // Every parse failure gets the same code and message; the specific reason travels along as the
    // cause.
    return wyrerr::New(wyrerr::ErrUnknownAgent, "Incorrect input format for AgentID", id.err());
  }
  return *id;
}

qalmsg::AgentT ConvertAgentFromDbFormat(const qalmsg::DbAgent& row) {
  return {row.AgentID,   row.AgentName, row.AgentIsCls,
          row.AgentHost, row.AgentFdn,  row.AgentCapabilities};
}

wyrerr::Result<qalmsg::AgentT> AddNewAgent(Engine& e, const qalmsg::RegisterAgentReqT& req) {
  if (req.Name.empty()) {
    return wyrerr::New(wyrerr::ErrInputError, "Agent name can't be empty");
  }
  // The host goes into every request URL to the agent: refuse what the
  // agent client could not address (a user part, a path, a query...).
  if (wyrerr::Err err = qor2agent::CheckAgentHost(req.Host)) {
    return wyrerr::New(wyrerr::ErrInputError, vfmt::Sprintf("Invalid agent host: %s", req.Host),
                       err);
  }
  if (wyrerr::Err err = CheckStoredTexts({{"name", req.Name, wyrsql::columns::kAgentName},
                                          {"host", req.Host, wyrsql::columns::kAgentHost},
                                          {"fdn", req.Fdn, wyrsql::columns::kAgentFdn}})) {
    return err;
  }
  // A fresh id is generated on each call, but a name already registered keeps its old one. Read
  // the id from `stored`, never from the value passed in.
  auto stored = wyrsql::AddToAgentsListJournal(e.db(), NewAgentID(), req.Name, req.IsCluster,
                                               req.Host, req.Fdn, req.Capabilities);
  if (!stored.ok()) return stored.err();
  // A failed resume is logged there; the registration stands.
  (void)ContinuePausedJobsForAgent(e, req.Name);
  Log(qlog::kOpCreate)
      .Debugf("New agent with name: \"%s\" created, ID: %s", req.Name, stored->AgentID);
  // Built from the stored row and not from the request, so a repeated registration shows the id,
  // cluster flag and fdn that were kept.
  return ConvertAgentFromDbFormat(*stored);
}

wyrerr::Err ContinuePausedJobsForAgent(Engine& e, std::string_view agentName) {
  wyrsql::RunTierPairs list =
      wyrsql::GetCloudTiersListForAgentWithStatus(e.db(), agentName, {"volume offline", "running"});
  if (list.Err) {
    // The pairs read before a failed row are not resumed either.
    Log(qlog::kOpExecute, list.Err)
        .Errorf("Error occurred continuing paused jobs for agent: %s", agentName);
    return list.Err;
  }
  Log(qlog::kOpExecute)
      .Debugf("%s: agent: %s, clTiersList: %v", "ContinuePausedJobsForAgent", agentName,
              list.Pairs);
  // Overwritten on each turn, so a later success clears an earlier failure: if the first of two
  // runs fails and the second starts, the result is null and the failure is found only in the log.
  wyrerr::Err last;
  for (const qalmsg::DbRunIDTierIDPair& pair : list.Pairs) {
    last = ContinuePausedJobWithRunID(e, pair.RunID);
    if (last) {
      Log(qlog::kOpExecute, last)
          .Errorf("Error continueing paused job for tier: %d, agent: %s", pair.TierID, agentName);
    } else {
      Log(qlog::kOpExecute)
          .Debugf("Triggred continue for runID: %d for agent: %s", pair.RunID, agentName);
    }
  }
  return last;
}

wyrerr::Err ContinuePausedJobWithRunID(Engine& e, qalmsg::RunIDT run) {
  // Stops at an unknown run before anything is written; the row itself is not used further.
  auto before = wyrsql::FindByRunIDInRunHistory(e.db(), run);
  if (!before.ok()) return before.err();
  // The instance grows before the agent is asked, so each attempt carries its own number. A run at
  // 1 is sent as 2; if that start fails the row stays at 2 and the next attempt sends 3.
  if (wyrerr::Err err = wyrsql::IncrementInstanceInRunHistory(e.db(), run)) return err;
  // Read again because the job must carry the grown instance, not the one in `before`.
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), run);
  if (!row.ok()) return row.err();
  qor2agent::RunPolicyResult started =
      qor2agent::RunPolicy(row->ClTierID, run, row->Instance, e.db());
  if (started.err) return started.err;
  // Reached only once the start succeeded, so a refused run keeps its former status and error
  // details. The empty text clears the details of the earlier interruption.
  return wyrsql::UpdateJobStatusInRunHistory(e.db(), run, "running", "", "system", e.clock().Now());
}

wyrerr::Result<std::vector<qalmsg::AgentT>> GetAllAgents(const Engine& e) {
  auto rows = wyrsql::GetAllInAgentsListJournal(e.db());
  if (!rows.ok()) return rows.err();
  std::vector<qalmsg::AgentT> out;
  out.reserve(rows->size());
  for (const qalmsg::DbAgent& row : *rows) out.push_back(ConvertAgentFromDbFormat(row));
  return out;
}

wyrerr::Result<qalmsg::AgentT> GetAgent(const Engine& e, std::string_view id) {
  auto row = wyrsql::FindByAgentIDInAgentsListJournal(e.db(), id);
  if (!row.ok()) return row.err();
  return ConvertAgentFromDbFormat(*row);
}

wyrerr::Result<qalmsg::AgentT> GetAgentByName(const Engine& e, std::string_view name) {
  auto row = wyrsql::FindByAgentNameInAgentsListJournal(e.db(), name);
  if (!row.ok()) return row.err();
  return ConvertAgentFromDbFormat(*row);
}

}  // namespace policy
