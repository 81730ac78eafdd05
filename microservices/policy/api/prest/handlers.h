/*
 * Declares the functions that turn a parsed REST request into an answer, all with the same two
 * parameters so that a route table can hold them as plain function pointers. The return type
 * decides how a row is built: HandlerRef in internal/routes.h has one constructor for the void
 * form and one for the wyrerr::Err form, and overload resolution picks between them. A request
 * reaches a handler with its body already read, and the handler writes its answer to the
 * ResponseWriter. Moving a function to another source file also concerns HandlerFile in
 * internal/routedoc.h, which names the defining file for the README.
 */
#pragma once
// One handler per route, grouped by the source file that holds it (the
// engine's word for what it serves). A plain handler answers a failure
// through the request's error slot; an error-returning one returns it.

#include "microservices/common/api/rest/rest.h"
#include "shared/wyrerr/wyrerr.h"

namespace prest {

// policies.cc
void PostPolicies(rest::ResponseWriter& w, rest::Request& r);
// A void handler has no return value to signal failure with, and an answer without a set status
// goes out as 200. PlainFrame covers this: built with the handler's name, it presets an error that
// is reported on every exit until Clear() is called after the successful answer.
void ModifyPolicy(rest::ResponseWriter& w, rest::Request& r);
void DeletePolicies(rest::ResponseWriter& w, rest::Request& r);
void GetAllPolicies(rest::ResponseWriter& w, rest::Request& r);
void GetPolicyDetails(rest::ResponseWriter& w, rest::Request& r);

// encryption.cc
void GetEncryptPolicy(rest::ResponseWriter& w, rest::Request& r);
void SetEncryptPolicy(rest::ResponseWriter& w, rest::Request& r);

// cloudaccounts.cc
void PostCloudAccounts(rest::ResponseWriter& w, rest::Request& r);
void UpdateCloudAccount(rest::ResponseWriter& w, rest::Request& r);
void DeleteCloudAccount(rest::ResponseWriter& w, rest::Request& r);
void GetAllCloudAccounts(rest::ResponseWriter& w, rest::Request& r);
void GetCloudAccount(rest::ResponseWriter& w, rest::Request& r);

// tiercreate.cc
void AddTier(rest::ResponseWriter& w, rest::Request& r);

// tiermodify.cc
void ModifyTier(rest::ResponseWriter& w, rest::Request& r);
void AssignRecallPolicyToTier(rest::ResponseWriter& w, rest::Request& r);

// tierdelete.cc
void DeleteTier(rest::ResponseWriter& w, rest::Request& r);

// tierviews.cc
void GetAllTiers(rest::ResponseWriter& w, rest::Request& r);
void GetTier(rest::ResponseWriter& w, rest::Request& r);
void GetYBRTiers(rest::ResponseWriter& w, rest::Request& r);
void GetCloudTiers(rest::ResponseWriter& w, rest::Request& r);
void GetAllTiersStatus(rest::ResponseWriter& w, rest::Request& r);
void GetTierStatus(rest::ResponseWriter& w, rest::Request& r);

// tierconvert.cc
void ConvertYBRToQOR(rest::ResponseWriter& w, rest::Request& r);

// ybrtiers.cc
void UpdateYBRMigrationStatusFromAgent(rest::ResponseWriter& w, rest::Request& r);

// runs.cc
void TriggerJobForTier(rest::ResponseWriter& w, rest::Request& r);

// runqueries.cc
void ListJobRunHistory(rest::ResponseWriter& w, rest::Request& r);
void GetJobRunDetails(rest::ResponseWriter& w, rest::Request& r);

// runreports.cc
void UpdateJobStatusFromAgent(rest::ResponseWriter& w, rest::Request& r);
// A route row names this one through HandlerRef::DefaultInstance, which carries a null function
// pointer and a kind of its own, so the call goes by way of the default HTTPRest instance instead
// of straight here.
wyrerr::Err MgmtUpdateJobStatus(rest::ResponseWriter& w,
                                rest::Request& r);  // served through MgmtUpdateJobStatusHandler
void UpdateRunMigrationDataStats(rest::ResponseWriter& w, rest::Request& r);

// filemonitor.cc
wyrerr::Err UpdateTTLInfo(rest::ResponseWriter& w, rest::Request& r);

// integrity.cc
wyrerr::Err UpdateIntegrityRunningInfo(rest::ResponseWriter& w, rest::Request& r);

// agents.cc
void RegisterAgent(rest::ResponseWriter& w, rest::Request& r);
void GetAgentsList(rest::ResponseWriter& w, rest::Request& r);
void GetAgentByName(rest::ResponseWriter& w, rest::Request& r);  // two routes

// volumes.cc
void GetVolumesListForAgent(rest::ResponseWriter& w, rest::Request& r);

// agentreports.cc: the agents' epoch and rate-limit reports, parameters.
void UpdateYBREpochData(rest::ResponseWriter& w, rest::Request& r);
void RateLimitReport(rest::ResponseWriter& w, rest::Request& r);
void GetConfigParams(rest::ResponseWriter& w, rest::Request& r);

// confighandlers.cc: agent configuration, datascale configuration and graph.
wyrerr::Err GetAgentGlobalConfig(rest::ResponseWriter& w, rest::Request& r);
// For the error-returning form nullptr means the answer is complete. The route row's eh flag must
// agree with this return type, since ErrorHandler wraps such handlers to answer the error they
// return.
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
