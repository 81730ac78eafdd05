/*
 * Checks the permission table against a second listing kept by hand, then runs the authorization
 * check that rests on it. Expected() unfolds the listing into path and group pairs in table order,
 * so a change to the table has to be repeated here at the same position. The later tests build
 * claims holding just a "roles" value and pass them to ValidateAuthorization with a URL. The
 * refusal test also compares the captured debug lines, which pins the order of the steps inside
 * the check. Captured lines pile up until Take() removes them, so each case there starts by
 * calling it.
 */
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "microservices/auth/qjwt/qjwtclient/internal/tables.h"
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/qlog/qlog.h"
#include "testing/wyrtest/wyrtest.h"

namespace qjwtclient {
namespace {

// The table as its owners list it: by role group, each line a prefix and the
// last segments of the paths under it.
struct Line {
  // The prefix ends in a slash, because Expected() joins it to each segment with nothing in
  // between.
  std::string group, prefix;
  // Kept in the order of the table rows, since the comparison goes by position.
  std::vector<std::string> segments;
};
// Both the order of the lines and that of the segments count. The same prefix may return under
// another group, as "/api/v1/collector/" does under all four. The path get_details_latest_run is
// absent here and is put in by Expected().
const std::vector<Line> kListed = {
    {"readadmin",
     "/api/v1/auth/user/",
     {"refauthtkn", "refreftkn", "invalreftkn", "getobjectdn", "getldapconfig", "isauthalive"}},
    {"readadmin",
     "/api/v1/config/user/",
     {"getagtgconfig", "getallagtspecconfig", "getdatascaleconfig"}},
    {"readadmin", "/api/v1/data/", {"isdataalive", "get_container_list"}},
    {"readadmin",
     "/api/v1/collector/",
     {"getallagentscantatus", "getscannerrunstatus", "getallscncfg", "getdefscncfg",
      "getagtscncfg"}},
    {"readadmin", "/api/v2/collector/", {"isalive"}},
    {"readadmin", "/api/v1/metadata/", {"ismetadataalive"}},
    {"readadmin",
     "/api/v1/mgmt/",
     {"getacloudaccount",
      "getallcloudaccounts",
      "getatier",
      "getalltiers",
      "getatierstatus",
      "getalltierstatus",
      "getagent",
      "getallgents",
      "getservervolumes",
      "getcontextvolumes",
      "getapolicy",
      "getallpolicies",
      "getajob",
      "getalljobs",
      "getajobhistory",
      "getalljobhistories",
      "login",
      "logout",
      "refreshauthtoken",
      "refreshrefreshtoken",
      "getarole",
      "getallroles",
      "getacollection",
      "getallcollections",
      "getacollectiontier",
      "getallcollectiontiers",
      "getldapconfig",
      "getencryptconfig",
      "getsettings",
      "getqorloglevel",
      "getqorconfig",
      "getagentloglevel",
      "getagentport",
      "graphdata",
      "isauthalive",
      "isdataalive",
      "ispolicyalive",
      "ismetadataalive",
      "iscollectoralive",
      "isaggregatoralive",
      "isrepcollectoralive",
      "isrepaggregatoralive"}},
    {"readadmin", "/api/v1/mgmt/stats/", {"hotcold"}},
    {"readadmin",
     "/api/v1/mgmt/info/",
     {"volumes", "volumeshistory", "colduserdata", "scannerstatus"}},
    {"readadmin", "/api/v1/mgmt/insights/", {"allhotcold"}},
    {"readadmin", "/api/v1/mgmt/summary/", {"requests"}},
    {"readadmin", "/api/v1/mgmt/reporting/", {"stat"}},
    {"readadmin", "/api/v1/mgmt/pertier/", {"moreinfo", "runid"}},
    {"readadmin", "/api/v1/policy/policies/", {"get_details", "get_list"}},
    {"readadmin", "/api/v1/policy/encrypt/", {"get_encryptconfig"}},
    {"readadmin", "/api/v1/policy/cloudaccounts/", {"get_details", "get_list"}},
    {"readadmin",
     "/api/v1/policy/tiers/",
     {"get_details", "get_list", "get_ybr_list", "get_cloud_list", "get_list_latest_run",
      "ybr_to_qormigration"}},
    {"readadmin", "/api/v1/policy/agents/", {"get_list", "get_volume_list"}},
    {"readadmin", "/api/v1/policy/runs/", {"get_list", "get_details", "update_migration_stats"}},
    {"readadmin", "/api/v1/policy/", {"ispolicyalive"}},
    {"readadmin", "/report/", {"isaggregatoralive"}},
    {"readadmin",
     "/api/v1/dashboard/",
     {"getallagents", "runhealth", "getagentcount", "listagent", "getagtdashboardspecconfig",
      "getalldashboardspecconfig", "getdefaultdashboardspecconfig"}},
    {"executeadmin", "/api/v1/data/", {"delete_chunk"}},
    {"executeadmin", "/api/v1/collector/", {"scnrstart", "scnrstop"}},
    {"executeadmin", "/api/v1/metadata/", {"delete", "forcedelete"}},
    {"executeadmin",
     "/api/v1/mgmt/",
     {"createcloudaccount",
      "updatecloudaccount",
      "createtier",
      "deletetier",
      "updatetier",
      "createagent",
      "deleteagent",
      "createpolicy",
      "deletepolicy",
      "updatepolicy",
      "runjob",
      "updatejob",
      "createcollection",
      "deletecollection",
      "updatecollection",
      "updatecollectionpolicy",
      "createacollectiontier",
      "setldapconfig",
      "setencryptconfig",
      "setsettings",
      "setqorloglevel",
      "updateqorconfig",
      "setagentloglevel",
      "setagentport"}},
    {"executeadmin", "/api/v1/policy/policies/", {"add", "delete", "modify"}},
    {"executeadmin", "/api/v1/policy/cloudaccounts/", {"add", "delete", "modify"}},
    {"executeadmin",
     "/api/v1/policy/tiers/",
     {"add", "delete", "modify", "trigger_job", "assign_recall"}},
    {"executeadmin", "/api/v1/policy/jobs/", {"mgmt_update_job_status"}},
    {"executeadmin",
     "/api/v1/dashboard/",
     {"setagtdashboardspecconfig", "delagtdashboardspecconfig", "setdefaultdashboardspecconfig"}},
    {"rootadmin",
     "/api/v1/auth/user/",
     {"addrole", "deleterole", "listroles", "updaterole", "setldapconfig", "isproxyconfigured"}},
    {"rootadmin",
     "/api/v1/config/user/",
     {"setagtgconfig", "getagtspecconfig", "setagtspecconfig", "delagtspecconfig",
      "setdatascaleconfig"}},
    {"rootadmin", "/api/v1/collector/", {"setdefscncfg", "setagtscncfg", "delagtscncfg"}},
    {"rootadmin",
     "/api/v1/mgmt/",
     {"deletecloudaccount", "createrole", "deleterole", "updaterole"}},
    {"rootadmin", "/api/v1/policy/encrypt/", {"set_encryptconfig"}},
    {"server", "/api/v1/auth/srv/", {"refauthtkn", "refreftkn"}},
    {"server",
     "/api/v1/objects/",
     {"download_chunk", "upload_chunk", "delete_chunk", "delete_chunk_immediate", "detaileddata",
      "get_metadata", "put_metadata", "get_chunkinfo", "delete"}},
    {"server",
     "/api/v1/collector/",
     {"detaileddata", "updatestatus", "volstatus", "volumesummary"}},
    {"server",
     "/api/v2/collector/",
     {"detaileddata", "scnregsiter", "setepoch", "removeepoch", "updatescannerrun", "updatestatus",
      "volstatus", "skipvolume", "volumesummary"}},
    {"server", "/api/v1/objects/upload_chunk/", {"commit", "commit_db", "commit_es"}},
    {"server",
     "/api/v1/metadata/",
     {"updatemetadataybr", "getfilepath", "getisybrprocessed", "setisybrprocessed"}},
    {"server",
     "/api/v1/policy/jobs/",
     {"agent_update_job_status", "agent_update_ybr_migration_status"}},
    {"server", "/api/v1/policy/ybrtiers/", {"agent_update_ybr_tier"}},
    {"server", "/api/v1/policy/ttl/", {"update_ttl_info"}},
    {"server", "/api/v1/policy/agents/", {"register", "get_by_name"}},
    {"server", "/api/v1/policy/recall/", {"rate_limit_report"}},
    {"server", "/api/v1/policy/config/", {"get_params"}},
    {"server", "/api/v1/dashboard/", {"register"}},
};

// Turns each line into one pair per segment: prefix "/api/v1/data/" with segment "delete_chunk"
// gives "/api/v1/data/delete_chunk" under executeadmin.
std::vector<std::pair<std::string, std::string>> Expected() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Line& l : kListed) {
    for (const std::string& s : l.segments) {
      rows.emplace_back(l.prefix + s, l.group);
      // Its route needs a token and reads what get_details reads.
      if (l.prefix + s == "/api/v1/policy/tiers/get_list_latest_run") {
        // The extra row has to follow get_list_latest_run directly, where kRows has it. Appended
        // at the end instead, it would shift every later pair by one and the comparison by index
        // would fail from there on.
        rows.emplace_back("/api/v1/policy/tiers/get_details_latest_run", "readadmin");
      }
    }
  }
  return rows;
}

// Claims with "roles" alone are enough, because ValidateAuthorization reads no other claim. The
// value may be of any JSON type, which lets a case pass an array where a string is expected.
qjwt::MapClaims Roles(jsoncodec::Value roles) {
  qjwt::MapClaims c;
  c.emplace("roles", std::move(roles));
  return c;
}
// The usual case, a single role name as a JSON string.
qjwt::MapClaims Role(std::string role) { return Roles(jsoncodec::Value::String(std::move(role))); }

// Compares the raw rows with the listing, then looks each path up again through apiPermissions, so
// both the source array and the map built from it are covered.
TEST(Permissions, TheTableEntryByEntry) {
  const auto want = Expected();
  const auto rows = internal::PermissionRows();
  // The listing gives 198 paths and Expected() adds one. The fixed number makes adding or removing
  // a route a deliberate step, even when table and listing were changed together.
  ASSERT_EQ(rows.size(), 199u);
  // This must stop the test and not merely record a failure, because the loop indexes want with
  // positions taken from rows.
  ASSERT_EQ(want.size(), rows.size());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].path, want[i].first) << i;
    EXPECT_EQ(rows[i].group, want[i].second) << want[i].first;
    // insert() reports false for a path seen before. Permissions() would drop such a second row
    // without a word, so this is where a duplicate comes to light.
    EXPECT_TRUE(seen.insert(rows[i].path).second) << "twice: " << rows[i].path;
    const std::vector<std::string>* entry = internal::apiPermissions(want[i].first);
    // Stops the test on a missing entry, as the next check dereferences the pointer.
    ASSERT_NE(entry, nullptr) << want[i].first;
    EXPECT_EQ(*entry, (std::vector<std::string>{"f", want[i].second})) << want[i].first;
  }
}

// Fixture for the tests that call the check: it captures the log for as long as a test runs.
class Lines : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture, and log_ with it, before calling SetUp, so the capture
  // already exists when logging is initialised.
  void SetUp() override { qlog::QlogInit(); }
  // Returns what was logged since the last call and empties the capture. The lines are copied out
  // before Clear(), so the result does not depend on it.
  std::vector<std::string> Take() {
    std::vector<std::string> lines = log_.Lines();
    log_.Clear();
    return lines;
  }
  // The check writes debug lines only, so the capture is set to a more detailed level than debug.
  wyrtest::LogCapture log_{{.level = "trace"}};
};

// The full form of a captured line: "Failed at val" becomes level="debug" msg="Failed at val" and
// a newline. The text is put in as it is, with no escaping.
std::string Msg(std::string_view text) {
  return "level=\"debug\" msg=\"" + std::string(text) + "\"\n";
}

// Tries six roles on seven paths, 42 combinations, and demands a refusal wherever a role is not
// listed. A group that admits too much fails the test just as one that admits too little.
TEST_F(Lines, RolesByGroup) {
  // The last two are not roles of any group: "Rootadmin" shows that the case counts, and the empty
  // string that an empty role gets nowhere.
  const std::vector<std::string> roles = {"readadmin", "executeadmin", "rootadmin",
                                          "server",    "Rootadmin",    ""};
  // The first four paths stand for one group each; the other three are further readadmin paths.
  // The server path leaves out rootadmin on purpose, since the admin roles do not reach that
  // group.
  const std::map<std::string, std::set<std::string>> admits = {
      {"/api/v1/policy/tiers/get_list", {"readadmin", "executeadmin", "rootadmin"}},
      {"/api/v1/policy/tiers/add", {"executeadmin", "rootadmin"}},
      {"/api/v1/policy/encrypt/set_encryptconfig", {"rootadmin"}},
      {"/api/v1/policy/agents/register", {"server"}},
      {"/api/v1/policy/tiers/get_details_latest_run", {"readadmin", "executeadmin", "rootadmin"}},
      {"/api/v1/policy/tiers/ybr_to_qormigration", {"readadmin", "executeadmin", "rootadmin"}},
      {"/api/v1/policy/runs/update_migration_stats", {"readadmin", "executeadmin", "rootadmin"}},
  };
  for (const auto& [path, allowed] : admits) {
    for (const std::string& role : roles) {
      EXPECT_EQ(ValidateAuthorization(path, Role(role)), allowed.contains(role))
          << path << " " << role;
    }
  }
}

// Each case fixes the result and the exact log lines, so it also shows which step refused.
// ".../tiers/unknown" has the parent ".../tiers", which has no entry, hence "Failed at api Perm";
// ".../add/more" has a listed parent with flag "f", hence "Failed at val". The "%2F" case shows
// that the path is not decoded: its last real slash stands before "tiers%2Fget_list", and the
// parent "/api/v1/policy" has no entry.
TEST_F(Lines, EachRefusalWithItsLines) {
  struct Case {
    std::string url;
    // Left empty in one case, to reach the refusal for a missing "roles" claim.
    qjwt::MapClaims claims;
    bool allowed;
    std::vector<std::string> lines;  // after "The claims is ..."
    std::string shown;               // the URL as that line shows it
  } cases[] = {
      {"/api/v1/policy/tiers/add", Role("rootadmin"), true, {}, "/api/v1/policy/tiers/add"},
      {"/api/v1/policy/tiers/add",
       Role("readadmin"),
       false,
       {"Failed at end "},
       "/api/v1/policy/tiers/add"},
      {"/api/v1/policy/tiers/get_list?timeout=5s",
       Role("readadmin"),
       true,
       {},
       "/api/v1/policy/tiers/get_list?timeout=5s"},
      {"/api/v1/policy/tiers/get_list/",
       Role("readadmin"),
       true,
       {},
       "/api/v1/policy/tiers/get_list"},
      {"/api/v1/policy/tiers/get_list//",
       Role("readadmin"),
       false,
       {"val: []", "Failed at val"},
       "/api/v1/policy/tiers/get_list/"},
      {"/api/v1/policy/tiers/add/more",
       Role("rootadmin"),
       false,
       {"val: []", "Failed at val"},
       "/api/v1/policy/tiers/add/more"},
      {"/api/v1/policy/tiers/unknown",
       Role("rootadmin"),
       false,
       {"val: []", "Failed at api Perm"},
       "/api/v1/policy/tiers/unknown"},
      {"nopath", Role("rootadmin"), false, {"val: []"}, "nopath"},
      {"/api/v1/policy/tiers/get_list",
       {},
       false,
       {"Failed at api roles"},
       "/api/v1/policy/tiers/get_list"},
      {"/api/v1/policy/tiers/get_list",
       Roles(jsoncodec::Value::Array()),
       false,
       {"Failed at end "},
       "/api/v1/policy/tiers/get_list"},
      {"/api/v1/policy/tiers/get_list",
       Role("readadmin rootadmin"),
       false,
       {"Failed at end "},
       "/api/v1/policy/tiers/get_list"},
      {"/api/v1/policy/tiers/get_list?access_token=SECRET",
       Role("readadmin"),
       true,
       {},
       "/api/v1/policy/tiers/get_list?access_token=***"},
      {"/api/v1/policy/tiers%2Fget_list",
       Role("readadmin"),
       false,
       {"val: []", "Failed at api Perm"},
       "/api/v1/policy/tiers%2Fget_list"},
  };
  for (const Case& c : cases) {
    // Throws away what set-up or the case before it has logged; otherwise those lines would count
    // against this case.
    Take();
    EXPECT_EQ(ValidateAuthorization(c.url, c.claims), c.allowed) << c.url;
    // The first line is expected in every case, allowed or refused. Its claims part comes from the
    // same ClaimsText the check uses, so the test does not fix that layout itself.
    std::vector<std::string> want = {
        Msg("The claims is " + c.shown + ", " + qjwt::ClaimsText{&c.claims}.String())};
    for (const std::string& l : c.lines) want.push_back(Msg(l));
    // The whole list is compared, so a missing, additional or reordered line fails the case too.
    EXPECT_EQ(Take(), want) << c.url;
  }
}

}  // namespace
}  // namespace qjwtclient
