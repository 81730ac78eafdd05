/*
 * Builds the README's route section from the route tables and splices it into a README text.
 * RouteDoc prints one table row per route, asking RoleOf for the token role and HandlerFile for
 * the source file, and WithRouteDoc puts the result in place of the old section or at the end. The
 * role is found by trying the real permission check, so it follows the permission table, while the
 * handler files come from a list kept by hand here. Nothing is read from or written to disk.
 */
#include "microservices/policy/api/prest/internal/routedoc.h"

#include <array>
#include <utility>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/policy/api/prest/internal/routes.h"

namespace prest::internal {
namespace {

// The role a route's token must carry at least, by the permission table:
// the first of these that it admits (a readadmin route admits the two
// higher user roles as well).
std::string RoleOf(const RouteRow& row) {
  if (row.chain == Chain::C || row.chain == Chain::D) return "none (no token)";
  // The order decides the answer, as the first admitted role wins: a route open to executeadmin
  // and rootadmin fails on readadmin and is listed as executeadmin. With rootadmin ahead of
  // executeadmin it would be listed too strictly.
  static constexpr std::array<std::string_view, 4> kRoles = {"readadmin", "executeadmin",
                                                             "rootadmin", "server"};
  for (std::string_view role : kRoles) {
    // Fresh claims for each try, holding a single role, so that an admission can only be due to
    // that role.
    qjwt::MapClaims claims;
    claims.emplace("roles", jsoncodec::Value::String(std::string(role)));
    if (qjwtclient::ValidateAuthorization(row.pattern, claims)) return std::string(role);
  }
  // Reached when the permission check turns down all four roles for this path; the text shows up
  // in the Role column.
  return "none admitted";
}

}  // namespace

// clang-format off
constexpr std::pair<std::string_view, std::string_view> kHandlerFiles[] = {
    {"PostPolicies", "policies.cc"},
    {"ModifyPolicy", "policies.cc"},
    {"DeletePolicies", "policies.cc"},
    {"GetAllPolicies", "policies.cc"},
    {"GetPolicyDetails", "policies.cc"},
    {"GetEncryptPolicy", "encryption.cc"},
    {"SetEncryptPolicy", "encryption.cc"},
    {"PostCloudAccounts", "cloudaccounts.cc"},
    {"UpdateCloudAccount", "cloudaccounts.cc"},
    {"DeleteCloudAccount", "cloudaccounts.cc"},
    {"GetAllCloudAccounts", "cloudaccounts.cc"},
    {"GetCloudAccount", "cloudaccounts.cc"},
    {"AddTier", "tiercreate.cc"},
    {"ModifyTier", "tiermodify.cc"},
    {"AssignRecallPolicyToTier", "tiermodify.cc"},
    {"DeleteTier", "tierdelete.cc"},
    {"GetAllTiers", "tierviews.cc"},
    {"GetTier", "tierviews.cc"},
    {"GetYBRTiers", "tierviews.cc"},
    {"GetCloudTiers", "tierviews.cc"},
    {"GetAllTiersStatus", "tierviews.cc"},
    {"GetTierStatus", "tierviews.cc"},
    {"ConvertYBRToQOR", "tierconvert.cc"},
    {"UpdateYBRMigrationStatusFromAgent", "ybrtiers.cc"},
    {"TriggerJobForTier", "runs.cc"},
    {"ListJobRunHistory", "runqueries.cc"},
    {"GetJobRunDetails", "runqueries.cc"},
    {"UpdateJobStatusFromAgent", "runreports.cc"},
    {"MgmtUpdateJobStatus", "runreports.cc"},
    {"UpdateRunMigrationDataStats", "runreports.cc"},
    {"UpdateTTLInfo", "filemonitor.cc"},
    {"UpdateIntegrityRunningInfo", "integrity.cc"},
    {"RegisterAgent", "agents.cc"},
    {"GetAgentsList", "agents.cc"},
    {"GetAgentByName", "agents.cc"},
    {"GetVolumesListForAgent", "volumes.cc"},
    {"UpdateYBREpochData", "agentreports.cc"},
    {"RateLimitReport", "agentreports.cc"},
    {"GetConfigParams", "agentreports.cc"},
    {"GetAgentGlobalConfig", "confighandlers.cc"},
    {"SetAgentGlobalConfig", "confighandlers.cc"},
    {"GetAllAgentSpecConfig", "confighandlers.cc"},
    {"GetAgentSpecConfig", "confighandlers.cc"},
    {"SetAgentSpecConfig", "confighandlers.cc"},
    {"DelAgentSpecConfig", "confighandlers.cc"},
    {"SetDuviDedorConfig", "confighandlers.cc"},
    {"GetDuviDedorConfig", "confighandlers.cc"},
    {"GetDuvidedorGraphData", "confighandlers.cc"},
    {"GetAgentConfig", "confighandlers.cc"},
    {"PolicyHealthHandler", "health.cc"},
};
// clang-format on

std::string_view HandlerFile(std::string_view handler) {
  // Names must match exactly. An unknown handler gives an empty view, which RouteDoc prints as
  // empty parentheses, so a new handler needs its entry in the list above.
  for (const auto& [name, file] : kHandlerFiles) {
    if (name == handler) return file;
  }
  return {};
}

std::string RouteDoc() {
  // The heading has to come first and alone on its line, because WithRouteDoc finds the section by
  // it on the next run.
  std::string out = std::string(kRouteDocHeading) + "\n\n";
  out +=
      "Plain HTTP on port 8080 (`WYR_REST_PORT` moves it), POST only, JSON bodies\n"
      "sent with `Content-Type: application/json` (`curl --json`): a form content\n"
      "type makes the service read the body as a form, and the handler then finds\n"
      "it empty. The bearer token goes in the `Authorization` header;\n"
      "`scripts/mint-token ROLE` prints one for the local stack. A readadmin route\n"
      "also admits executeadmin and rootadmin, an executeadmin route rootadmin;\n"
      "rootadmin and server admit only themselves.\n"
      "\n"
      "The list is printed from the route table by `prest_routedoc`\n"
      "(`build/gcc/microservices/policy/api/prest/routedoc/prest_routedoc README.md`\n"
      "rewrites this section); `prest_routedoc_test` fails when they differ.\n"
      "Each route's handler is the function named, in that file of\n"
      "microservices/policy/api/prest.\n"
      "\n"
      "| Route | Path | Role | Handler |\n"
      "|---|---|---|---|\n";
  // User routes come before server routes, each group in its table's own order, so reordering a
  // table changes the text too.
  for (const auto& rows : {UserRoutes(), ServerRoutes()}) {
    for (const RouteRow& row : rows) {
      out += "| " + std::string(row.name) + " | " + std::string(row.pattern) + " | " + RoleOf(row) +
             " | `" + std::string(row.handler.name) + "` (" +
             std::string(HandlerFile(row.handler.name)) + ") |\n";
    }
  }
  return out;
}

// Returns the new text and leaves readme as it is. Running it again on its own result changes
// nothing as long as the routes stay the same.
std::string WithRouteDoc(std::string_view readme) {
  const std::string section = RouteDoc();
  // The heading at the start of a line.
  std::size_t at = readme.starts_with(kRouteDocHeading) ? 0 : std::string_view::npos;
  if (at == std::string_view::npos) {
    // The newline in front rules out a mention in the middle of a line, and the one behind it a
    // longer heading that merely begins alike. The match starts at the newline, hence p + 1.
    std::size_t p = readme.find("\n" + std::string(kRouteDocHeading) + "\n");
    if (p != std::string_view::npos) at = p + 1;
  }
  if (at == std::string_view::npos) {
    // No section yet: it goes at the end, after a blank line, with a missing final newline
    // supplied first.
    std::string out(readme);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + "\n" + section;
  }
  // The old section runs to the next second-level heading or, without one, to the end of the text.
  // A "### " heading does not match and is replaced with the rest, so notes added by hand inside
  // the section are lost. The search starts behind the section's own heading so as not to find
  // that one.
  std::size_t end = readme.find("\n## ", at + kRouteDocHeading.size());
  std::string out(readme.substr(0, at));
  out += section;
  // The tail begins with the newline before the next heading; since the section ends in a newline
  // as well, a blank line stays between them.
  if (end != std::string_view::npos) out += readme.substr(end);
  return out;
}

}  // namespace prest::internal
