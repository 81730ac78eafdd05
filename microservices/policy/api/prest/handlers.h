#pragma once
// One handler per route, grouped by the source file that holds it. A plain
// handler answers a failure through the request's error slot; an
// error-returning one returns it.

#include "microservices/common/api/rest/rest.h"
#include "shared/wyrerr/wyrerr.h"

namespace prest {

// mgmt.cc: policies, the encryption policy, cloud accounts.
void PostPolicies(rest::ResponseWriter& w, rest::Request& r);
void ModifyPolicy(rest::ResponseWriter& w, rest::Request& r);
void DeletePolicies(rest::ResponseWriter& w, rest::Request& r);
void GetAllPolicies(rest::ResponseWriter& w, rest::Request& r);
void GetPolicyDetails(rest::ResponseWriter& w, rest::Request& r);
void GetEncryptPolicy(rest::ResponseWriter& w, rest::Request& r);
void SetEncryptPolicy(rest::ResponseWriter& w, rest::Request& r);
void PostCloudAccounts(rest::ResponseWriter& w, rest::Request& r);
void UpdateCloudAccount(rest::ResponseWriter& w, rest::Request& r);
void DeleteCloudAccount(rest::ResponseWriter& w, rest::Request& r);
void GetAllCloudAccounts(rest::ResponseWriter& w, rest::Request& r);
void GetCloudAccount(rest::ResponseWriter& w, rest::Request& r);

// tiers.cc
void AddTier(rest::ResponseWriter& w, rest::Request& r);
void ModifyTier(rest::ResponseWriter& w, rest::Request& r);
void AssignRecallPolicyToTier(rest::ResponseWriter& w, rest::Request& r);
void DeleteTier(rest::ResponseWriter& w, rest::Request& r);
void GetAllTiers(rest::ResponseWriter& w, rest::Request& r);
void GetTier(rest::ResponseWriter& w, rest::Request& r);
void GetYBRTiers(rest::ResponseWriter& w, rest::Request& r);
void GetCloudTiers(rest::ResponseWriter& w, rest::Request& r);
void GetAllTiersStatus(rest::ResponseWriter& w, rest::Request& r);
void GetTierStatus(rest::ResponseWriter& w, rest::Request& r);
void ConvertYBRToQOR(rest::ResponseWriter& w, rest::Request& r);

// jobs.cc: job trigger, run history, agents' job reports, the management
// job status, file TTL answers, integrity progress.
void TriggerJobForTier(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err MgmtUpdateJobStatus(rest::ResponseWriter& w,
                                rest::Request& r);  // served through MgmtUpdateJobStatusHandler
void ListJobRunHistory(rest::ResponseWriter& w, rest::Request& r);
void GetJobRunDetails(rest::ResponseWriter& w, rest::Request& r);
void UpdateRunMigrationDataStats(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err UpdateTTLInfo(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err UpdateIntegrityRunningInfo(rest::ResponseWriter& w, rest::Request& r);
void UpdateJobStatusFromAgent(rest::ResponseWriter& w, rest::Request& r);
void UpdateYBRMigrationStatusFromAgent(rest::ResponseWriter& w, rest::Request& r);

// agents.cc: registration and lookup, volumes, agents' reports, parameters.
void GetVolumesListForAgent(rest::ResponseWriter& w, rest::Request& r);
void GetAgentsList(rest::ResponseWriter& w, rest::Request& r);
void GetAgentByName(rest::ResponseWriter& w, rest::Request& r);  // two routes
void RegisterAgent(rest::ResponseWriter& w, rest::Request& r);
void UpdateYBREpochData(rest::ResponseWriter& w, rest::Request& r);
void RateLimitReport(rest::ResponseWriter& w, rest::Request& r);
void GetConfigParams(rest::ResponseWriter& w, rest::Request& r);

// confighandlers.cc: agent configuration, datascale configuration and graph.
wyrerr::Err GetAgentGlobalConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err SetAgentGlobalConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err GetAllAgentSpecConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err GetAgentSpecConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err SetAgentSpecConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err DelAgentSpecConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err SetDuviDedorConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err GetDuviDedorConfig(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err GetDuvidedorGraphData(rest::ResponseWriter& w, rest::Request& r);
wyrerr::Err GetAgentConfig(rest::ResponseWriter& w, rest::Request& r);

// health.cc
wyrerr::Err PolicyHealthHandler(rest::ResponseWriter& w, rest::Request& r);

}  // namespace prest
