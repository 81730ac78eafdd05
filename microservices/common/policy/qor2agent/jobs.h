#pragma once
// Starting work on an agent: a run of a tier's policy, a YBR tier's
// migration to the cloud, and the capability check before a start.

#include <cstdint>
#include <string>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/tiers.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace qor2agent {

// The policy of a job: "version" is always 1 and "rules" the postfix form's
// JSON text, carried as one string.
struct Wyr2AgentPolicy {
  std::string Name;
  std::uint16_t Version = 1;
  std::string RuleGroup;
  WYR_RECORD(Wyr2AgentPolicy, WYR_KEY(Name, "name"), WYR_KEY(Version, "version"),
             WYR_KEY(RuleGroup, "rules"));
};

struct Wyr2AgentJob {
  qalmsg::RunIDT RunID = 0;
  std::uint32_t Instance = 0;
  qalmsg::TierIDT TierId = 0;
  std::string PrimaryVolume;
  Wyr2AgentPolicy Policy;
  std::uint8_t PolicyType = 0;  // the tier's recall setting
  std::string ShadowVolume;
  std::string Epoch;
  WYR_RECORD(Wyr2AgentJob, WYR_KEY(RunID, "runId"), WYR_KEY(Instance, "instance"),
             WYR_KEY(TierId, "tierId"), WYR_KEY(PrimaryVolume, "primaryVolume"),
             WYR_KEY(Policy, "policy"), WYR_KEY(PolicyType, "isrecall"),
             WYR_KEY(ShadowVolume, "shadowvolume"), WYR_KEY(Epoch, "epoch"));
};

struct Wyr2AgentYBRMigrationJob {
  std::string PrimaryVolume;
  std::string ShadowVolume;
  std::string Epoch;
  qalmsg::RunIDT RunID = 0;  // the tier's last completed run
  qalmsg::TierIDT TierID = 0;
  qalmsg::PolicyIDT PolicyID = 0;
  std::string Schedule;  // the schedule's JSON text, as one string
  WYR_RECORD(Wyr2AgentYBRMigrationJob, WYR_KEY(PrimaryVolume, "primaryVolume"),
             WYR_KEY(ShadowVolume, "shadowVolume"), WYR_KEY(Epoch, "epoch"),
             WYR_KEY(RunID, "lastRunID"), WYR_KEY(TierID, "tierid"), WYR_KEY(PolicyID, "policyid"),
             WYR_KEY(Schedule, "schedule"));
};

// Recall settings 0 and 1 are capable without a look-up; 2 and 3 when the
// agent lists "dryRun" exactly; others never. The error is the agent
// row's read failure.
wyrerr::Result<bool> CheckIfJobIsCapable(const qalmsg::DbTier& tier,
                                         const wyrsql::SqlDB& db = wyrsql::Instance());

struct RunPolicyResult {
  // "unsupported capabilities" when the agent cannot run the tier's kind of
  // job, else empty.
  std::string detail;
  wyrerr::Err err;
};
// Asks the tier's agent to run one instance of a run of the tier's policy.
RunPolicyResult RunPolicy(qalmsg::TierIDT tierID, qalmsg::RunIDT runID, std::uint32_t instance,
                          const wyrsql::SqlDB& db = wyrsql::Instance());

// Asks a YBR tier's agent to move the tier's data from the shadow volume to
// the cloud, from the tier's last completed run on.
wyrerr::Err RunYBR2QORMigration(qalmsg::TierIDT tierID, qalmsg::PolicyIDT policyID,
                                const std::string& schedule,
                                const wyrsql::SqlDB& db = wyrsql::Instance());

}  // namespace qor2agent
