// The permission table (shared by the product's services, so it holds the
// paths of all of them), the role groups, and the authorization check.

#include <string>
#include <unordered_map>
#include <vector>

#include "microservices/auth/qjwt/qjwtclient/internal/tables.h"
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/qlog/qlog.h"

namespace qjwtclient {
namespace internal {
namespace {

// Lookups are by exact text, so a path is written here without a trailing slash or a query. The
// group has to be one of the names in Groups(), since an unknown name admits no role at all. The
// rows run by group, from readadmin to server, and the table test compares them by position, so a
// new row needs its counterpart at the same place in that test's listing. The views point at
// string literals and stay valid for the whole run.
constexpr PermissionRow kRows[] = {
    {"/api/v1/auth/user/refauthtkn", "readadmin"},
    {"/api/v1/auth/user/refreftkn", "readadmin"},
    {"/api/v1/auth/user/invalreftkn", "readadmin"},
    {"/api/v1/auth/user/getobjectdn", "readadmin"},
    {"/api/v1/auth/user/getldapconfig", "readadmin"},
    {"/api/v1/auth/user/isauthalive", "readadmin"},
    {"/api/v1/config/user/getagtgconfig", "readadmin"},
    {"/api/v1/config/user/getallagtspecconfig", "readadmin"},
    {"/api/v1/config/user/getdatascaleconfig", "readadmin"},
    {"/api/v1/data/isdataalive", "readadmin"},
    {"/api/v1/data/get_container_list", "readadmin"},
    {"/api/v1/collector/getallagentscantatus", "readadmin"},
    {"/api/v1/collector/getscannerrunstatus", "readadmin"},
    {"/api/v1/collector/getallscncfg", "readadmin"},
    {"/api/v1/collector/getdefscncfg", "readadmin"},
    {"/api/v1/collector/getagtscncfg", "readadmin"},
    {"/api/v2/collector/isalive", "readadmin"},
    {"/api/v1/metadata/ismetadataalive", "readadmin"},
    {"/api/v1/mgmt/getacloudaccount", "readadmin"},
    {"/api/v1/mgmt/getallcloudaccounts", "readadmin"},
    {"/api/v1/mgmt/getatier", "readadmin"},
    {"/api/v1/mgmt/getalltiers", "readadmin"},
    {"/api/v1/mgmt/getatierstatus", "readadmin"},
    {"/api/v1/mgmt/getalltierstatus", "readadmin"},
    {"/api/v1/mgmt/getagent", "readadmin"},
    {"/api/v1/mgmt/getallgents", "readadmin"},
    {"/api/v1/mgmt/getservervolumes", "readadmin"},
    {"/api/v1/mgmt/getcontextvolumes", "readadmin"},
    {"/api/v1/mgmt/getapolicy", "readadmin"},
    {"/api/v1/mgmt/getallpolicies", "readadmin"},
    {"/api/v1/mgmt/getajob", "readadmin"},
    {"/api/v1/mgmt/getalljobs", "readadmin"},
    {"/api/v1/mgmt/getajobhistory", "readadmin"},
    {"/api/v1/mgmt/getalljobhistories", "readadmin"},
    {"/api/v1/mgmt/login", "readadmin"},
    {"/api/v1/mgmt/logout", "readadmin"},
    {"/api/v1/mgmt/refreshauthtoken", "readadmin"},
    {"/api/v1/mgmt/refreshrefreshtoken", "readadmin"},
    {"/api/v1/mgmt/getarole", "readadmin"},
    {"/api/v1/mgmt/getallroles", "readadmin"},
    {"/api/v1/mgmt/getacollection", "readadmin"},
    {"/api/v1/mgmt/getallcollections", "readadmin"},
    {"/api/v1/mgmt/getacollectiontier", "readadmin"},
    {"/api/v1/mgmt/getallcollectiontiers", "readadmin"},
    {"/api/v1/mgmt/getldapconfig", "readadmin"},
    {"/api/v1/mgmt/getencryptconfig", "readadmin"},
    {"/api/v1/mgmt/getsettings", "readadmin"},
    {"/api/v1/mgmt/getqorloglevel", "readadmin"},
    {"/api/v1/mgmt/getqorconfig", "readadmin"},
    {"/api/v1/mgmt/getagentloglevel", "readadmin"},
    {"/api/v1/mgmt/getagentport", "readadmin"},
    {"/api/v1/mgmt/graphdata", "readadmin"},
    {"/api/v1/mgmt/isauthalive", "readadmin"},
    {"/api/v1/mgmt/isdataalive", "readadmin"},
    {"/api/v1/mgmt/ispolicyalive", "readadmin"},
    {"/api/v1/mgmt/ismetadataalive", "readadmin"},
    {"/api/v1/mgmt/iscollectoralive", "readadmin"},
    {"/api/v1/mgmt/isaggregatoralive", "readadmin"},
    {"/api/v1/mgmt/isrepcollectoralive", "readadmin"},
    {"/api/v1/mgmt/isrepaggregatoralive", "readadmin"},
    {"/api/v1/mgmt/stats/hotcold", "readadmin"},
    {"/api/v1/mgmt/info/volumes", "readadmin"},
    {"/api/v1/mgmt/info/volumeshistory", "readadmin"},
    {"/api/v1/mgmt/info/colduserdata", "readadmin"},
    {"/api/v1/mgmt/info/scannerstatus", "readadmin"},
    {"/api/v1/mgmt/insights/allhotcold", "readadmin"},
    {"/api/v1/mgmt/summary/requests", "readadmin"},
    {"/api/v1/mgmt/reporting/stat", "readadmin"},
    {"/api/v1/mgmt/pertier/moreinfo", "readadmin"},
    {"/api/v1/mgmt/pertier/runid", "readadmin"},
    {"/api/v1/policy/policies/get_details", "readadmin"},
    {"/api/v1/policy/policies/get_list", "readadmin"},
    {"/api/v1/policy/encrypt/get_encryptconfig", "readadmin"},
    {"/api/v1/policy/cloudaccounts/get_details", "readadmin"},
    {"/api/v1/policy/cloudaccounts/get_list", "readadmin"},
    {"/api/v1/policy/tiers/get_details", "readadmin"},
    {"/api/v1/policy/tiers/get_list", "readadmin"},
    {"/api/v1/policy/tiers/get_ybr_list", "readadmin"},
    {"/api/v1/policy/tiers/get_cloud_list", "readadmin"},
    {"/api/v1/policy/tiers/get_list_latest_run", "readadmin"},
    // The route reads a tier and its latest run, as get_details does.
    {"/api/v1/policy/tiers/get_details_latest_run", "readadmin"},
    {"/api/v1/policy/tiers/ybr_to_qormigration", "readadmin"},
    {"/api/v1/policy/agents/get_list", "readadmin"},
    {"/api/v1/policy/agents/get_volume_list", "readadmin"},
    {"/api/v1/policy/runs/get_list", "readadmin"},
    {"/api/v1/policy/runs/get_details", "readadmin"},
    {"/api/v1/policy/runs/update_migration_stats", "readadmin"},
    {"/api/v1/policy/ispolicyalive", "readadmin"},
    {"/report/isaggregatoralive", "readadmin"},
    {"/api/v1/dashboard/getallagents", "readadmin"},
    {"/api/v1/dashboard/runhealth", "readadmin"},
    {"/api/v1/dashboard/getagentcount", "readadmin"},
    {"/api/v1/dashboard/listagent", "readadmin"},
    {"/api/v1/dashboard/getagtdashboardspecconfig", "readadmin"},
    {"/api/v1/dashboard/getalldashboardspecconfig", "readadmin"},
    {"/api/v1/dashboard/getdefaultdashboardspecconfig", "readadmin"},
    {"/api/v1/data/delete_chunk", "executeadmin"},
    {"/api/v1/collector/scnrstart", "executeadmin"},
    {"/api/v1/collector/scnrstop", "executeadmin"},
    {"/api/v1/metadata/delete", "executeadmin"},
    {"/api/v1/metadata/forcedelete", "executeadmin"},
    {"/api/v1/mgmt/createcloudaccount", "executeadmin"},
    {"/api/v1/mgmt/updatecloudaccount", "executeadmin"},
    {"/api/v1/mgmt/createtier", "executeadmin"},
    {"/api/v1/mgmt/deletetier", "executeadmin"},
    {"/api/v1/mgmt/updatetier", "executeadmin"},
    {"/api/v1/mgmt/createagent", "executeadmin"},
    {"/api/v1/mgmt/deleteagent", "executeadmin"},
    {"/api/v1/mgmt/createpolicy", "executeadmin"},
    {"/api/v1/mgmt/deletepolicy", "executeadmin"},
    {"/api/v1/mgmt/updatepolicy", "executeadmin"},
    {"/api/v1/mgmt/runjob", "executeadmin"},
    {"/api/v1/mgmt/updatejob", "executeadmin"},
    {"/api/v1/mgmt/createcollection", "executeadmin"},
    {"/api/v1/mgmt/deletecollection", "executeadmin"},
    {"/api/v1/mgmt/updatecollection", "executeadmin"},
    {"/api/v1/mgmt/updatecollectionpolicy", "executeadmin"},
    {"/api/v1/mgmt/createacollectiontier", "executeadmin"},
    {"/api/v1/mgmt/setldapconfig", "executeadmin"},
    {"/api/v1/mgmt/setencryptconfig", "executeadmin"},
    {"/api/v1/mgmt/setsettings", "executeadmin"},
    {"/api/v1/mgmt/setqorloglevel", "executeadmin"},
    {"/api/v1/mgmt/updateqorconfig", "executeadmin"},
    {"/api/v1/mgmt/setagentloglevel", "executeadmin"},
    {"/api/v1/mgmt/setagentport", "executeadmin"},
    {"/api/v1/policy/policies/add", "executeadmin"},
    {"/api/v1/policy/policies/delete", "executeadmin"},
    {"/api/v1/policy/policies/modify", "executeadmin"},
    {"/api/v1/policy/cloudaccounts/add", "executeadmin"},
    {"/api/v1/policy/cloudaccounts/delete", "executeadmin"},
    {"/api/v1/policy/cloudaccounts/modify", "executeadmin"},
    {"/api/v1/policy/tiers/add", "executeadmin"},
    {"/api/v1/policy/tiers/delete", "executeadmin"},
    {"/api/v1/policy/tiers/modify", "executeadmin"},
    {"/api/v1/policy/tiers/trigger_job", "executeadmin"},
    {"/api/v1/policy/tiers/assign_recall", "executeadmin"},
    {"/api/v1/policy/jobs/mgmt_update_job_status", "executeadmin"},
    {"/api/v1/dashboard/setagtdashboardspecconfig", "executeadmin"},
    {"/api/v1/dashboard/delagtdashboardspecconfig", "executeadmin"},
    {"/api/v1/dashboard/setdefaultdashboardspecconfig", "executeadmin"},
    {"/api/v1/auth/user/addrole", "rootadmin"},
    {"/api/v1/auth/user/deleterole", "rootadmin"},
    {"/api/v1/auth/user/listroles", "rootadmin"},
    {"/api/v1/auth/user/updaterole", "rootadmin"},
    {"/api/v1/auth/user/setldapconfig", "rootadmin"},
    {"/api/v1/auth/user/isproxyconfigured", "rootadmin"},
    {"/api/v1/config/user/setagtgconfig", "rootadmin"},
    {"/api/v1/config/user/getagtspecconfig", "rootadmin"},
    {"/api/v1/config/user/setagtspecconfig", "rootadmin"},
    {"/api/v1/config/user/delagtspecconfig", "rootadmin"},
    {"/api/v1/config/user/setdatascaleconfig", "rootadmin"},
    {"/api/v1/collector/setdefscncfg", "rootadmin"},
    {"/api/v1/collector/setagtscncfg", "rootadmin"},
    {"/api/v1/collector/delagtscncfg", "rootadmin"},
    {"/api/v1/mgmt/deletecloudaccount", "rootadmin"},
    {"/api/v1/mgmt/createrole", "rootadmin"},
    {"/api/v1/mgmt/deleterole", "rootadmin"},
    {"/api/v1/mgmt/updaterole", "rootadmin"},
    {"/api/v1/policy/encrypt/set_encryptconfig", "rootadmin"},
    {"/api/v1/auth/srv/refauthtkn", "server"},
    {"/api/v1/auth/srv/refreftkn", "server"},
    {"/api/v1/objects/download_chunk", "server"},
    {"/api/v1/objects/upload_chunk", "server"},
    {"/api/v1/objects/delete_chunk", "server"},
    {"/api/v1/objects/delete_chunk_immediate", "server"},
    {"/api/v1/objects/detaileddata", "server"},
    {"/api/v1/objects/get_metadata", "server"},
    {"/api/v1/objects/put_metadata", "server"},
    {"/api/v1/objects/get_chunkinfo", "server"},
    {"/api/v1/objects/delete", "server"},
    {"/api/v1/collector/detaileddata", "server"},
    {"/api/v1/collector/updatestatus", "server"},
    {"/api/v1/collector/volstatus", "server"},
    {"/api/v1/collector/volumesummary", "server"},
    {"/api/v2/collector/detaileddata", "server"},
    {"/api/v2/collector/scnregsiter", "server"},
    {"/api/v2/collector/setepoch", "server"},
    {"/api/v2/collector/removeepoch", "server"},
    {"/api/v2/collector/updatescannerrun", "server"},
    {"/api/v2/collector/updatestatus", "server"},
    {"/api/v2/collector/volstatus", "server"},
    {"/api/v2/collector/skipvolume", "server"},
    {"/api/v2/collector/volumesummary", "server"},
    {"/api/v1/objects/upload_chunk/commit", "server"},
    {"/api/v1/objects/upload_chunk/commit_db", "server"},
    {"/api/v1/objects/upload_chunk/commit_es", "server"},
    {"/api/v1/metadata/updatemetadataybr", "server"},
    {"/api/v1/metadata/getfilepath", "server"},
    {"/api/v1/metadata/getisybrprocessed", "server"},
    {"/api/v1/metadata/setisybrprocessed", "server"},
    {"/api/v1/policy/jobs/agent_update_job_status", "server"},
    {"/api/v1/policy/jobs/agent_update_ybr_migration_status", "server"},
    {"/api/v1/policy/ybrtiers/agent_update_ybr_tier", "server"},
    {"/api/v1/policy/ttl/update_ttl_info", "server"},
    {"/api/v1/policy/agents/register", "server"},
    {"/api/v1/policy/agents/get_by_name", "server"},
    {"/api/v1/policy/recall/rate_limit_report", "server"},
    {"/api/v1/policy/config/get_params", "server"},
    {"/api/v1/dashboard/register", "server"},
};

// With is_transparent here and std::equal_to<> in Table, find() takes a string_view directly.
// Without either of them each lookup would have to build a std::string first.
struct Hash {
  using is_transparent = void;
  // Stored keys and looked-up views both pass through this one function, so equal text gives an
  // equal hash whichever type it comes in.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>>;

// Builds the lookup map from kRows on the first call and returns that same map from then on.
// Nothing changes it afterwards, so the pointers apiPermissions hands out stay good, and
// concurrent readers need no lock.
const Table& Permissions() {
  static const Table table = [] {
    Table t;
    for (const PermissionRow& row : kRows) {
      // Element 0 is the flag and the groups start at element 1: "/api/v1/data/delete_chunk" maps
      // to {"f", "executeadmin"}. emplace keeps the first entry when a path occurs twice, so a
      // second row for the same path would have no effect and raise no error.
      t.emplace(std::string(row.path), std::vector<std::string>{"f", std::string(row.group)});
    }
    return t;
  }();
  return table;
}

// One role group: the name a table row refers to and the roles that satisfy it.
struct Group {
  std::string_view name;
  std::vector<std::string_view> roles;
};
// The ranking of the admin roles is written out in full, not computed: rootadmin passes readadmin
// paths only because it is listed there. A new role must be added to every group it should
// satisfy. The server group stands apart: rootadmin is not admitted to its paths, and the role
// server is admitted to no other group.
const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  };
  return groups;
}

// Built at load, before start-up runs.
[[maybe_unused]] const bool kLoaded = (Permissions(), Groups(), true);

}  // namespace

// The span covers a constant array with static lifetime, so callers may keep it.
std::span<const PermissionRow> PermissionRows() { return kRows; }

// Matches the path exactly as given; cutting off a slash or a query is left to
// ValidateAuthorization. The pointer leads into the table and is not the caller's to free.
const std::vector<std::string>* apiPermissions(std::string_view path) {
  const Table& t = Permissions();
  auto it = t.find(path);
  return it == t.end() ? nullptr : &it->second;
}

// Finds the group by name, then looks for the role in its list. Both comparisons are exact and
// mind the case, so "Rootadmin" is not "rootadmin" and an empty role matches nothing.
bool roleGroupAdmits(std::string_view group, std::string_view role) {
  for (const Group& g : Groups()) {
    if (g.name != group) continue;
    for (std::string_view r : g.roles) {
      if (r == role) return true;
    }
    // Group names occur once in Groups(), so a role missing from this list cannot turn up in a
    // later group.
    return false;
  }
  // No group of that name: the answer is a refusal, so a mistyped group in kRows would close its
  // path to every role.
  return false;
}

}  // namespace internal

// Finds the table entry for the path, then asks whether one of its groups admits the role. The
// entry is sought under the URL as received, then without its query, then under the parent path;
// if none serves, the answer is false. Only the claim "roles" is read here. Signature and expiry
// are the business of ValidateReqToken, so the claims should come from there.
bool ValidateAuthorization(std::string_view url, const qjwt::MapClaims& claims) {
  const qlog::LogFields log{qlog::kModAuthVal, qlog::kOpAuthVal, nullptr};
  std::string_view p = url;
  // Exactly one slash is dropped: ".../get_list/" finds its entry, while ".../get_list//" keeps a
  // slash and misses. The empty() test has to come first because back() on an empty view is
  // undefined.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // p still carries the query here, which may hold an access token, so it goes to the log through
  // MaskedURL and not as plain text. The line shows the path after the slash was dropped.
  log.Debugf("The claims is %v, %v", MaskedURL{p}, qjwt::ClaimsText{&claims});

  const std::vector<std::string>* entry = internal::apiPermissions(p);
  if (entry == nullptr) {
    // "/api/v1/policy/tiers/get_list?timeout=5s" misses with its query and matches once cut at the
    // first "?". p stays cut for the parent lookup below, so a slash inside the query is not taken
    // for a path separator. Without a "?" the second lookup repeats the first and misses again.
    if (std::size_t q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
    entry = internal::apiPermissions(p);
  }
  if (entry == nullptr) {
    // Prints "val: []". The tests compare this text and the refusal texts below word for word, so
    // a change here needs one there.
    log.Debugf("val: %v", std::vector<std::string>{});
    // The parent is everything before the last slash: ".../tiers/add/more" is looked up as
    // ".../tiers/add". This goes up a single level and is not repeated.
    std::size_t slash = p.rfind('/');
    // With no slash, as in "nopath", there is no parent to ask, and the "val" line remains the
    // last one logged.
    if (slash == std::string_view::npos) return false;
    const std::vector<std::string>* parent = internal::apiPermissions(p.substr(0, slash));
    if (parent == nullptr) {
      log.Debugf("Failed at api Perm");
      return false;
    }
    // A parent's entry covers the paths below it only if its flag is "t". Permissions() writes "f"
    // into every entry, so with the present table a path below a listed one is refused here. The
    // empty() test guards the access to element 0.
    if (parent->empty() || (*parent)[0] != "t") {
      log.Debugf("Failed at val");
      return false;
    }
    // From here a parent's entry is treated like a direct match, and the role is checked against
    // its groups.
    entry = parent;
  }

  auto roles = claims.find("roles");
  // A token without the claim is refused before any group is looked at, with a log line of its
  // own.
  if (roles == claims.end()) {
    log.Debugf("Failed at api roles");
    return false;
  }
  // A claim of another type, such as an array, skips the loop and ends in the refusal at the
  // bottom.
  if (roles->second.is_string()) {
    // Counting starts at 1 because element 0 is the flag. One admitting group is enough. The
    // claim's text is taken as a single role name, so "readadmin rootadmin" matches neither role.
    for (std::size_t i = 1; i < entry->size(); ++i) {
      if (internal::roleGroupAdmits((*entry)[i], roles->second.text())) return true;
    }
  }
  // The blank at the end belongs to the text the tests expect.
  log.Debugf("Failed at end ");
  return false;
}

}  // namespace qjwtclient
