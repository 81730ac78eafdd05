/*
 * Starts work on a tier's agent: a policy run, or the migration of a YBR tier. Both functions
 * gather their data from database rows, build a job record, encode it as JSON and post it through
 * internal::Do. RunPolicy first asks CheckIfJobIsCapable whether the agent can do the tier's kind
 * of job, then converts the stored rules into the form the agent gets. RunYBR2QORMigration instead
 * needs a completed run to start from. Any failure before the POST returns early, so the agent is
 * not contacted.
 */
#include "microservices/common/policy/qor2agent/jobs.h"

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/internal/request.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/policyrules/policyrules.h"
#include "shared/vfmt/vfmt.h"

namespace qor2agent {
namespace {

using internal::Log;
using internal::Msg;
using qlog::Level;

constexpr std::string_view kJobsPath = "/api/v1/jobs";
constexpr std::string_view kYBRMigrationPath = "/api/v1/ybrtoqormigration";
constexpr std::string_view kDryRun = "dryRun";

}  // namespace

// Reads the agent row only for settings 2 and 3, so for the others a missing agent goes unnoticed
// here. An error means that the row could not be read; an agent that lacks the capability gives a
// plain false.
wyrerr::Result<bool> CheckIfJobIsCapable(const qalmsg::DbTier& tier, const wyrsql::SqlDB& db) {
  if (tier.IsRecall <= 1) return true;
  if (tier.IsRecall > 3) return false;
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, tier.AgentID);
  if (!agent.ok()) return agent.err();
  for (const std::string& c : agent->AgentCapabilities) {
    if (c == kDryRun) return true;
  }
  return false;
}

// Success means that the agent accepted the job, not that the run is finished. The steps run from
// the cheapest refusal to the POST: tier, capability, agent, policy, rules.
RunPolicyResult RunPolicy(qalmsg::TierIDT tierID, qalmsg::RunIDT runID, std::uint32_t instance,
                          const wyrsql::SqlDB& db) {
  auto tier = wyrsql::FindByIDInTiersJournal(db, tierID);
  if (!tier.ok()) return {"", tier.err()};
  auto capable = CheckIfJobIsCapable(*tier, db);
  if (!capable.ok()) {
    Log(Level::kDebug, vfmt::Sprintf("Error finding capabilities for  cloud tier: %d\n", tierID),
        capable.err());
    return {"", capable.err()};
  }
  // For example, a tier with setting 2 whose agent does not list "dryRun" ends here, as does a
  // tier with setting 4, whatever its agent lists.
  if (!*capable) {
    std::string msg = vfmt::Sprintf("Error job not capable to run on agentId %s  cloud tier: %d\n",
                                    tier->AgentID, tierID);
    Log(Level::kDebug, msg);
    return {"unsupported capabilities", wyrerr::New(wyrerr::ErrUnsupportedAgentCapability, msg)};
  }
  // The capability check hands back only a yes or no, so the agent row is read here for its host
  // and name, a second time for settings 2 and 3.
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, tier->AgentID);
  if (!agent.ok()) return {"", agent.err()};
  auto policy = wyrsql::FindByPolicyIDInPoliciesJournal(db, tier->PolicyID);
  if (!policy.ok()) return {"", policy.err()};
  if (policy->Version != 1) {
    // A policy changed after it ran gets a new version; it runs all the same.
    Log(Level::kError, vfmt::Sprintf("%s for tier: %d, version: %d", "Invalid policy version",
                                     tierID, policy->Version));
  }
  // The stored rules are decoded into the not-nested form, converted, and encoded again as JSON
  // text. A failure to decode or encode stops the run before anything is sent.
  policyrules::PolicyNotNested nested;
  if (wyrerr::Err err = jsoncodec::Decode(policy->PolicyRules, nested)) {
    Log(Level::kDebug,
        vfmt::Sprintf("Error decoding policy to nested format, pol: %s", policy->PolicyRules), err);
    return {"", err};
  }
  policyrules::Policy postfix = nested.ConvertFromNotNested();
  auto rules = postfix.MarshalJSON();
  if (!rules.ok()) {
    Log(Level::kDebug, vfmt::Sprintf("Error encoding policy from postfix format, pol: %v", nested),
        rules.err());
    return {"", rules.err()};
  }
  Wyr2AgentJob job;
  job.RunID = runID;
  job.Instance = instance;
  job.TierId = tierID;
  job.PrimaryVolume = tier->PrimaryVolume;
  // The version sent is the constant 1, not the row's: a policy at version 3 is logged above and
  // still goes out as version 1.
  job.Policy = {policy->PolicyName, 1, *rules};
  job.PolicyType = tier->IsRecall;
  job.ShadowVolume = tier->ShadowVolume;
  job.Epoch = tier->Epoch;
  Log(Level::kDebug, vfmt::Sprintf("%s: Sending job to agent = %v\n", "RunPolicy", job));
  Log(Level::kDebug, vfmt::Sprintf("rules: %v", *rules));
  std::string body = jsoncodec::Encode(job);

  const std::string& id = tier->AgentID;
  // The request only views `agent` and `body`, so both have to outlive the call to Do.
  internal::Request req;
  req.host = agent->AgentHost;
  req.path = kJobsPath;
  req.content_type = "application/json";
  req.body = body;
  req.build = {
      vfmt::Sprintf("Error generating run policy request for Agent: %s(%s)", id, agent->AgentName)};
  req.send = {
      vfmt::Sprintf("Error sending run policy request to Agent: %s(%s)", id, agent->AgentName)};
  // Only the read failure carries its cause's text; the build and send messages name the agent by
  // id and name instead.
  req.read = {vfmt::Sprintf("Error reading response for run policy request from Agent: %s with "
                            "error ",
                            id),
              Level::kDebug, true};
  req.status_line = [&](int) { return vfmt::Sprintf("Agent failed to run policy, Agent: %s", id); };
  auto reply = internal::Do(req);
  if (!reply.ok()) return {"", reply.err()};
  Log(Level::kDebug, "HTTP response Status: " + reply->status_text);
  // An empty detail and a null error together mean success.
  return {};
}

// The policy id and schedule are passed on to the agent as given, without a look-up or a check.
// Like RunPolicy, it returns once the agent has answered and does not wait for the work to be
// done.
wyrerr::Err RunYBR2QORMigration(qalmsg::TierIDT tierID, qalmsg::PolicyIDT policyID,
                                const std::string& schedule, const wyrsql::SqlDB& db) {
  auto tier = wyrsql::FindByIDInTiersJournal(db, tierID);
  if (!tier.ok()) return tier.err();
  auto agent = wyrsql::FindByAgentIDInAgentsListJournal(db, tier->AgentID);
  if (!agent.ok()) return agent.err();
  auto last = wyrsql::FindLastCompletedJobInRunHistory(db, tierID);
  // A look-up that succeeds with ID 0 is treated as no completed run. Without this test the agent
  // would be sent 0 as its last run.
  if (!last.ok() || last->ID == 0) {
    std::string line = vfmt::Sprintf(
        "Error migrating data from ybr to cloud tier: %d. No completed jobs found.", tierID);
    Log(Level::kError, line, last.err());
    // A failed look-up returns its own error, so the caller can tell a database failure from a
    // tier that has no completed run, which gets the plain text.
    return last.ok() ? wyrerr::Plain(line) : last.err();
  }
  Wyr2AgentYBRMigrationJob job;
  job.PrimaryVolume = tier->PrimaryVolume;
  job.ShadowVolume = tier->ShadowVolume;
  job.Epoch = tier->Epoch;
  // No new run is created here: the id sent is that of the completed run, under the key
  // "lastRunID".
  job.RunID = last->ID;
  job.TierID = tierID;
  job.PolicyID = policyID;
  job.Schedule = schedule;
  Log(Level::kDebug,
      vfmt::Sprintf("%s: Sending ybr migration job to agent = %v\n", "RunYBR2QORMigration", job));
  std::string body = jsoncodec::Encode(job);

  const std::string& id = tier->AgentID;
  internal::Request req;
  req.host = agent->AgentHost;
  req.path = kYBRMigrationPath;
  req.content_type = "application/json";
  req.body = body;
  req.build = {vfmt::Sprintf("Error generating ybr 2 qor migration request for Agent: %s(%s)", id,
                             agent->AgentName)};
  req.send = {vfmt::Sprintf("Error sending ybr 2 qor migration request to Agent: %s(%s)", id,
                            agent->AgentName)};
  req.read = {vfmt::Sprintf("Error reading response for ybr 2 qor migration request from Agent: "
                            "%s with error ",
                            id),
              Level::kDebug, true};
  req.status_line = [&](int) {
    return vfmt::Sprintf("Agent failed to ybr 2 qor migrate, Agent: %s", id);
  };
  auto reply = internal::Do(req);
  // This covers transport failures and agent statuses from 300 to 599 alike; the error itself
  // tells which it was.
  if (!reply.ok()) return reply.err();
  Log(Level::kDebug, "HTTP response Status: " + reply->status_text);
  return nullptr;
}

}  // namespace qor2agent
