// The two route tables and the route list built from them.

#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/routes.h"

namespace prest::internal {

namespace {

// Turns two compile-time tables into the list of routes a server can serve. A row names its path,
// its handler and its chain; AddRows takes a row, asks Inner for the bare handler, wraps it in the
// adapters of the row's chain and appends the result. Handlers swapped in by tests sit in a
// mutex-guarded map that Inner reads while the list is being built, not per request, so a swap
// must come before routesInit to show up in RouteList. The static_asserts stop the build when a
// row's error flag and its handler's kind disagree.
constexpr Chain A = Chain::A, B = Chain::B, C = Chain::C, D = Chain::D;
// EH marks a handler that returns its error and is wrapped in rest::ErrorHandler; a kPlain handler
// reports errors by itself. Inner also uses the flag to decide which kind of swap a row accepts.
constexpr bool EH = true, kPlain = false;
// Seventh column of a row. A row that leaves it out gets the field's default.
constexpr bool kPeer = true;

// The handler's name and the handler, so that the two cannot drift apart.
#define H(fn) HandlerRef(#fn, &::prest::fn)

// clang-format off
constexpr RouteRow kUser[] = {
  {"PostPolicies", "POST", "/api/v1/policy/policies/add", H(PostPolicies), A, kPlain},
  {"ModifyPolicy", "POST", "/api/v1/policy/policies/modify", H(ModifyPolicy), A, kPlain},
  {"DeletePolicies", "POST", "/api/v1/policy/policies/delete", H(DeletePolicies), A, kPlain},
  {"GetAllPolicies", "POST", "/api/v1/policy/policies/get_list", H(GetAllPolicies), A, kPlain},
  {"GetPolicyDetails", "POST", "/api/v1/policy/policies/get_details", H(GetPolicyDetails), A, kPlain},
  {"GetEncryptConfig", "POST", "/api/v1/policy/encrypt/get_encryptconfig", H(GetEncryptPolicy), A, kPlain},
  {"SetEncryptConfig", "POST", "/api/v1/policy/encrypt/set_encryptconfig", H(SetEncryptPolicy), A, kPlain, kPeer},
  {"PostCloudAccounts", "POST", "/api/v1/policy/cloudaccounts/add", H(PostCloudAccounts), A, kPlain, kPeer},
  {"UpdateCloudAccount", "POST", "/api/v1/policy/cloudaccounts/modify", H(UpdateCloudAccount), A, kPlain, kPeer},
  {"DeleteCloudAccount", "POST", "/api/v1/policy/cloudaccounts/delete", H(DeleteCloudAccount), A, kPlain, kPeer},
  {"GetAllCloudAccounts", "POST", "/api/v1/policy/cloudaccounts/get_list", H(GetAllCloudAccounts), A, kPlain},
  {"GetCloudAccount", "POST", "/api/v1/policy/cloudaccounts/get_details", H(GetCloudAccount), A, kPlain},
  {"AddTier", "POST", "/api/v1/policy/tiers/add", H(AddTier), A, kPlain, kPeer},
  {"ModifyTier", "POST", "/api/v1/policy/tiers/modify", H(ModifyTier), A, kPlain, kPeer},
  {"AssignRecallPolicyToTier", "POST", "/api/v1/policy/tiers/assign_recall", H(AssignRecallPolicyToTier), A, kPlain, kPeer},
  {"DeleteTier", "POST", "/api/v1/policy/tiers/delete", H(DeleteTier), A, kPlain, kPeer},
  {"GetAllTiers", "POST", "/api/v1/policy/tiers/get_list", H(GetAllTiers), A, kPlain},
  {"GetTier", "POST", "/api/v1/policy/tiers/get_details", H(GetTier), A, kPlain},
  {"GetYBRTiers", "POST", "/api/v1/policy/tiers/get_ybr_list", H(GetYBRTiers), A, kPlain},
  {"GetCloudTiers", "POST", "/api/v1/policy/tiers/get_cloud_list", H(GetCloudTiers), A, kPlain},
  {"GetAllTiersStatus", "POST", "/api/v1/policy/tiers/get_list_latest_run", H(GetAllTiersStatus), A, kPlain},
  {"GetTierStatus", "POST", "/api/v1/policy/tiers/get_details_latest_run", H(GetTierStatus), A, kPlain},
  {"TriggerJobForTier", "POST", "/api/v1/policy/tiers/trigger_job", H(TriggerJobForTier), A, kPlain, kPeer},
  {"ConvertYBRToQOR", "POST", "/api/v1/policy/tiers/ybr_to_qormigration", H(ConvertYBRToQOR), A, kPlain, kPeer},
  {"MgmtUpdateJobStatus", "POST", "/api/v1/policy/jobs/mgmt_update_job_status", HandlerRef::DefaultInstance("MgmtUpdateJobStatus"), A, EH, kPeer},
  {"GetVolumes", "POST", "/api/v1/policy/agents/get_volume_list", H(GetVolumesListForAgent), A, kPlain, kPeer},
  {"GetAgentsList", "POST", "/api/v1/policy/agents/get_list", H(GetAgentsList), A, kPlain},
  {"GetAgentByName", "POST", "/api/v1/policy/agents/get_by_name", H(GetAgentByName), A, kPlain},
  {"GetAgentByNameForCollector", "POST", "/api/v1/policy/collector/get_agents_by_name", H(GetAgentByName), D, kPlain},
  {"GetAllRunHistories", "POST", "/api/v1/policy/runs/get_list", H(ListJobRunHistory), A, kPlain},
  {"GetJobRunDetails", "POST", "/api/v1/policy/runs/get_details", H(GetJobRunDetails), A, kPlain},
  {"UpdateRunMigrationDataStats", "POST", "/api/v1/policy/runs/update_migration_stats", H(UpdateRunMigrationDataStats), A, kPlain},
  {"UpdateTTLInfoForFile", "POST", "/api/v1/policy/ttl/update_ttl_info", H(UpdateTTLInfo), A, EH, kPeer},
  {"getAgtGconfig", "POST", "/api/v1/config/user/getagtgconfig", H(GetAgentGlobalConfig), B, EH},
  {"setAgtGconfig", "POST", "/api/v1/config/user/setagtgconfig", H(SetAgentGlobalConfig), B, EH},
  {"getAllAgentSpecConfig", "POST", "/api/v1/config/user/getallagtspecconfig", H(GetAllAgentSpecConfig), B, EH},
  {"getAgentSpecConfig", "POST", "/api/v1/config/user/getagtspecconfig", H(GetAgentSpecConfig), B, EH},
  {"setAgentSpecConfig", "POST", "/api/v1/config/user/setagtspecconfig", H(SetAgentSpecConfig), B, EH},
  {"delAgentSpecConfig", "POST", "/api/v1/config/user/delagtspecconfig", H(DelAgentSpecConfig), B, EH},
  {"setDuviDedorConfig", "POST", "/api/v1/config/user/setdatascaleconfig", H(SetDuviDedorConfig), B, EH},
  {"getDuviDedorConfig", "POST", "/api/v1/config/user/getdatascaleconfig", H(GetDuviDedorConfig), B, EH},
  {"GetDuviDedorGraphData", "POST", "/api/v1/config/user/getdatascaleconfigforgraph", H(GetDuvidedorGraphData), C, EH},
  {"IsPolicyAlive", "POST", "/api/v1/policy/isalive", H(PolicyHealthHandler), C, EH},
  {"UpdateIntegrityRunningInfo", "POST", "/api/v1/policy/integrity/update_run_info", H(UpdateIntegrityRunningInfo), D, EH},
};

// Appended after the user rows, so in the built list these seven follow the 44 of kUser.
constexpr RouteRow kServer[] = {
  {"RegisterAgent", "POST", "/api/v1/policy/agents/register", H(RegisterAgent), A, kPlain, kPeer},
  {"UpdateJobStatusFromAgent", "POST", "/api/v1/policy/jobs/agent_update_job_status", H(UpdateJobStatusFromAgent), A, kPlain},
  {"UpdateYBRMigrationStatusFromAgent", "POST", "/api/v1/policy/jobs/agent_update_ybr_migration_status", H(UpdateYBRMigrationStatusFromAgent), A, kPlain, kPeer},
  {"UpdateYBREpochData", "POST", "/api/v1/policy/ybrtiers/agent_update_ybr_tier", H(UpdateYBREpochData), A, kPlain},
  {"RateLimitReport", "POST", "/api/v1/policy/recall/rate_limit_report", H(RateLimitReport), A, kPlain},
  {"GetConfigParams", "POST", "/api/v1/policy/config/get_params", H(GetConfigParams), A, kPlain},
  {"GtAgentConfig", "POST", "/api/v1/config/srv/getagtconf", H(GetAgentConfig), C, EH},
};
// clang-format on

#undef H

// A +EH row holds an error-returning handler, every other row a plain one.
template <std::size_t N>
constexpr bool KindsAgree(const RouteRow (&rows)[N]) {
  // MgmtUpdateJobStatus shows why the test is "not kPlain" rather than "is kErr": its kind is
  // kDefaultInstance, yet it returns an error and carries EH.
  for (const RouteRow& row : rows) {
    bool err = row.handler.kind != HandlerRef::Kind::kPlain;
    if (err != row.eh) return false;
  }
  return true;
}
// The sizes are pinned, so adding or dropping a row means changing the number here too, which
// makes a row lost in an edit a build error.
static_assert(std::size(kUser) == 44 && std::size(kServer) == 7);
// Inner picks a row's own handler by its kind but a swapped one by row.eh. Were the two to
// disagree, a test could only swap in a handler of the wrong sort.
static_assert(KindsAgree(kUser) && KindsAgree(kServer));

// The adapters of a chain, innermost first, as Adapt takes them.
const std::vector<rest::Adapter>& Adapters(Chain c) {
  // The last entry is the outermost: a chain A request passes WithContext, Logger,
  // ContextErrorAdapter and ValidateAuthToken, then the handler. As function-local statics the
  // lists are built once, on first use, and the returned reference stays valid.
  static const std::vector<rest::Adapter> kA = {rest::ValidateAuthToken, rest::ContextErrorAdapter,
                                                rest::Logger, rest::WithContext};
  // Same adapters as A with the outer two exchanged: here Logger runs before WithContext.
  static const std::vector<rest::Adapter> kB = {rest::ValidateAuthToken, rest::ContextErrorAdapter,
                                                rest::WithContext, rest::Logger};
  // C and D have no ValidateAuthToken, so their routes, IsPolicyAlive among them, answer without a
  // token. They differ in whether Logger or WithContext is outermost.
  static const std::vector<rest::Adapter> kC = {rest::ContextErrorAdapter, rest::WithContext,
                                                rest::Logger};
  static const std::vector<rest::Adapter> kD = {rest::ContextErrorAdapter, rest::Logger,
                                                rest::WithContext};
  // There is no default label, so a compiler that warns about unhandled enumerators will point
  // here when a chain is added; until it gets a case, a new chain would end up with kD.
  switch (c) {
    case Chain::A:
      return kA;
    case Chain::B:
      return kB;
    case Chain::C:
      return kC;
    case Chain::D:
      break;
  }
  return kD;
}

using Swap = std::variant<rest::Handler, std::shared_ptr<const rest::RestHandler>>;
// Guards the map behind Swaps(). Take it before calling Swaps(), and don't call a function that
// takes it while holding it: std::mutex is not recursive.
std::mutex g_swap_mu;
// Made on first call, which avoids depending on the order of static initialization across files.
// std::less<> lets Inner search by row.name without building a std::string.
std::map<std::string, Swap, std::less<>>& Swaps() {
  static std::map<std::string, Swap, std::less<>> swaps;
  return swaps;
}

// Filled by routesInit and handed out by reference through RouteList. It is empty until routesInit
// has run.
std::vector<rest::Route> g_routes;

// The row's handler before its chain: a swap, else the row's own.
rest::Handler Inner(const RouteRow& row) {
  {
    // The lock covers the lookup and the copy of the swapped handler. What is returned no longer
    // refers to the map, so a later reset leaves routes already built intact.
    std::lock_guard<std::mutex> lock(g_swap_mu);
    auto it = Swaps().find(row.name);
    if (it != Swaps().end()) {
      // The kind of a swap is checked here and not when it is stored: a plain handler stored for
      // an EH route throws InvariantError on the next build of the list.
      if (row.eh) {
        const auto* h = std::get_if<std::shared_ptr<const rest::RestHandler>>(&it->second);
        if (h == nullptr) throw wyrerr::InvariantError("a +EH route takes a RestHandler");
        return rest::ErrorHandler(*h);
      }
      const auto* h = std::get_if<rest::Handler>(&it->second);
      if (h == nullptr) throw wyrerr::InvariantError("a plain route takes a plain handler");
      return *h;
    }
  }
  switch (row.handler.kind) {
    case HandlerRef::Kind::kPlain:
      return row.handler.plain;
    case HandlerRef::Kind::kErr:
      // HandlerFunc turns the bare function pointer into the RestHandler object that ErrorHandler
      // takes.
      return rest::ErrorHandler(std::make_shared<HandlerFunc>(row.handler.err));
    case HandlerRef::Kind::kDefaultInstance:
      break;
  }
  // Read once per build of the list. An instance made later is not picked up by a route that
  // already exists.
  std::shared_ptr<HTTPRest> def = DefaultInstance();
  std::shared_ptr<const rest::RestHandler> h;
  if (def != nullptr) h = def->MgmtUpdateJobStatus;
  // Do runs after NewHTTPRest; without one the route still has its handler.
  if (h == nullptr) h = std::make_shared<MgmtUpdateJobStatusHandler>(nullptr);
  return rest::ErrorHandler(std::move(h));
}

// Takes the list by value and returns it, so callers move it through; existing entries stay in
// front and the new ones follow in table order.
std::vector<rest::Route> AddRows(std::vector<rest::Route> list, std::span<const RouteRow> rows) {
  for (const RouteRow& row : rows) {
    // Resolved before the chain goes on, so a swapped handler runs behind the same adapters as the
    // one it replaces.
    rest::Handler inner = Inner(row);
    list.push_back(rest::Route{std::string(row.name), std::string(row.method),
                               std::string(row.pattern),
                               rest::Adapt(std::move(inner), Adapters(row.chain))});
  }
  return list;
}

}  // namespace

// Views of the constant arrays, valid for the whole run of the program. They show the rows as
// written, without swaps or chains.
std::span<const RouteRow> UserRoutes() { return kUser; }
std::span<const RouteRow> ServerRoutes() { return kServer; }

std::vector<rest::Route> addUserRoutes(std::vector<rest::Route> list) {
  return AddRows(std::move(list), kUser);
}

std::vector<rest::Route> addServerRoutes(std::vector<rest::Route> list) {
  return AddRows(std::move(list), kServer);
}

// Rebuilds from scratch. Clearing first keeps a second call from doubling the list: it ends with
// 44 + 7 = 51 routes each time. References to elements taken from RouteList before the call are
// invalid after it.
void routesInit() {
  g_routes.clear();
  g_routes = addUserRoutes(std::move(g_routes));
  g_routes = addServerRoutes(std::move(g_routes));
}

const std::vector<rest::Route>& RouteList() { return g_routes; }

// Keyed by route name, not by handler: GetAgentByName and GetAgentByNameForCollector share a
// handler, but a swap for one leaves the other alone. A second swap for a name replaces the first.
// A name that matches no row is stored without complaint and has no effect.
void SwapHandlerForTest(std::string_view route, rest::Handler plain) {
  std::lock_guard<std::mutex> lock(g_swap_mu);
  Swaps().insert_or_assign(std::string(route), Swap(std::move(plain)));
}

void SwapHandlerForTest(std::string_view route, std::shared_ptr<const rest::RestHandler> h) {
  std::lock_guard<std::mutex> lock(g_swap_mu);
  Swaps().insert_or_assign(std::string(route), Swap(std::move(h)));
}

// Empties the map only. A list built with swaps keeps them until routesInit runs again.
void ResetHandlersForTest() {
  std::lock_guard<std::mutex> lock(g_swap_mu);
  Swaps().clear();
}

}  // namespace prest::internal
