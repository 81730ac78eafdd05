// The route tables and the built list against the service's route table,
// then every route over HTTP under every kind of caller, the log order of the
// chains, and one answer from a failing error-returning handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <vector>

#include "microservices/common/api/rest/testing.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/peerturn/peerturn.h"

namespace prest {
namespace {

using internal::Chain;
using restclient::Headers;

// One expected row. The order of kWant matters, since the table test compares by position: the 44
// user routes come first, then the 7 server routes. The name is the key for swapping handlers,
// while handler is what a probe answers with; the two differ on some rows, such as
// SetEncryptConfig with SetEncryptPolicy.
struct Want {
  std::string name, path, handler;
  Chain chain;
  bool eh;
  std::string group;  // "" for the routes without a token check
};

constexpr Chain A = Chain::A, B = Chain::B, C = Chain::C, D = Chain::D;

// clang-format off
const std::vector<Want> kWant = {
  {"PostPolicies", "/api/v1/policy/policies/add", "PostPolicies", A, false, "executeadmin"},
  {"ModifyPolicy", "/api/v1/policy/policies/modify", "ModifyPolicy", A, false, "executeadmin"},
  {"DeletePolicies", "/api/v1/policy/policies/delete", "DeletePolicies", A, false, "executeadmin"},
  {"GetAllPolicies", "/api/v1/policy/policies/get_list", "GetAllPolicies", A, false, "readadmin"},
  {"GetPolicyDetails", "/api/v1/policy/policies/get_details", "GetPolicyDetails", A, false, "readadmin"},
  {"GetEncryptConfig", "/api/v1/policy/encrypt/get_encryptconfig", "GetEncryptPolicy", A, false, "readadmin"},
  {"SetEncryptConfig", "/api/v1/policy/encrypt/set_encryptconfig", "SetEncryptPolicy", A, false, "rootadmin"},
  {"PostCloudAccounts", "/api/v1/policy/cloudaccounts/add", "PostCloudAccounts", A, false, "executeadmin"},
  {"UpdateCloudAccount", "/api/v1/policy/cloudaccounts/modify", "UpdateCloudAccount", A, false, "executeadmin"},
  {"DeleteCloudAccount", "/api/v1/policy/cloudaccounts/delete", "DeleteCloudAccount", A, false, "executeadmin"},
  {"GetAllCloudAccounts", "/api/v1/policy/cloudaccounts/get_list", "GetAllCloudAccounts", A, false, "readadmin"},
  {"GetCloudAccount", "/api/v1/policy/cloudaccounts/get_details", "GetCloudAccount", A, false, "readadmin"},
  {"AddTier", "/api/v1/policy/tiers/add", "AddTier", A, false, "executeadmin"},
  {"ModifyTier", "/api/v1/policy/tiers/modify", "ModifyTier", A, false, "executeadmin"},
  {"AssignRecallPolicyToTier", "/api/v1/policy/tiers/assign_recall", "AssignRecallPolicyToTier", A, false, "executeadmin"},
  {"DeleteTier", "/api/v1/policy/tiers/delete", "DeleteTier", A, false, "executeadmin"},
  {"GetAllTiers", "/api/v1/policy/tiers/get_list", "GetAllTiers", A, false, "readadmin"},
  {"GetTier", "/api/v1/policy/tiers/get_details", "GetTier", A, false, "readadmin"},
  {"GetYBRTiers", "/api/v1/policy/tiers/get_ybr_list", "GetYBRTiers", A, false, "readadmin"},
  {"GetCloudTiers", "/api/v1/policy/tiers/get_cloud_list", "GetCloudTiers", A, false, "readadmin"},
  {"GetAllTiersStatus", "/api/v1/policy/tiers/get_list_latest_run", "GetAllTiersStatus", A, false, "readadmin"},
  {"GetTierStatus", "/api/v1/policy/tiers/get_details_latest_run", "GetTierStatus", A, false, "readadmin"},
  {"TriggerJobForTier", "/api/v1/policy/tiers/trigger_job", "TriggerJobForTier", A, false, "executeadmin"},
  {"ConvertYBRToQOR", "/api/v1/policy/tiers/ybr_to_qormigration", "ConvertYBRToQOR", A, false, "readadmin"},
  {"MgmtUpdateJobStatus", "/api/v1/policy/jobs/mgmt_update_job_status", "MgmtUpdateJobStatus", A, true, "executeadmin"},
  {"GetVolumes", "/api/v1/policy/agents/get_volume_list", "GetVolumesListForAgent", A, false, "readadmin"},
  {"GetAgentsList", "/api/v1/policy/agents/get_list", "GetAgentsList", A, false, "readadmin"},
  {"GetAgentByName", "/api/v1/policy/agents/get_by_name", "GetAgentByName", A, false, "server"},
  {"GetAgentByNameForCollector", "/api/v1/policy/collector/get_agents_by_name", "GetAgentByName", D, false, ""},
  {"GetAllRunHistories", "/api/v1/policy/runs/get_list", "ListJobRunHistory", A, false, "readadmin"},
  {"GetJobRunDetails", "/api/v1/policy/runs/get_details", "GetJobRunDetails", A, false, "readadmin"},
  {"UpdateRunMigrationDataStats", "/api/v1/policy/runs/update_migration_stats", "UpdateRunMigrationDataStats", A, false, "readadmin"},
  {"UpdateTTLInfoForFile", "/api/v1/policy/ttl/update_ttl_info", "UpdateTTLInfo", A, true, "server"},
  {"getAgtGconfig", "/api/v1/config/user/getagtgconfig", "GetAgentGlobalConfig", B, true, "readadmin"},
  {"setAgtGconfig", "/api/v1/config/user/setagtgconfig", "SetAgentGlobalConfig", B, true, "rootadmin"},
  {"getAllAgentSpecConfig", "/api/v1/config/user/getallagtspecconfig", "GetAllAgentSpecConfig", B, true, "readadmin"},
  {"getAgentSpecConfig", "/api/v1/config/user/getagtspecconfig", "GetAgentSpecConfig", B, true, "rootadmin"},
  {"setAgentSpecConfig", "/api/v1/config/user/setagtspecconfig", "SetAgentSpecConfig", B, true, "rootadmin"},
  {"delAgentSpecConfig", "/api/v1/config/user/delagtspecconfig", "DelAgentSpecConfig", B, true, "rootadmin"},
  {"setDuviDedorConfig", "/api/v1/config/user/setdatascaleconfig", "SetDuviDedorConfig", B, true, "rootadmin"},
  {"getDuviDedorConfig", "/api/v1/config/user/getdatascaleconfig", "GetDuviDedorConfig", B, true, "readadmin"},
  {"GetDuviDedorGraphData", "/api/v1/config/user/getdatascaleconfigforgraph", "GetDuvidedorGraphData", C, true, ""},
  {"IsPolicyAlive", "/api/v1/policy/isalive", "PolicyHealthHandler", C, true, ""},
  {"UpdateIntegrityRunningInfo", "/api/v1/policy/integrity/update_run_info", "UpdateIntegrityRunningInfo", D, true, ""},
  {"RegisterAgent", "/api/v1/policy/agents/register", "RegisterAgent", A, false, "server"},
  {"UpdateJobStatusFromAgent", "/api/v1/policy/jobs/agent_update_job_status", "UpdateJobStatusFromAgent", A, false, "server"},
  {"UpdateYBRMigrationStatusFromAgent", "/api/v1/policy/jobs/agent_update_ybr_migration_status", "UpdateYBRMigrationStatusFromAgent", A, false, "server"},
  {"UpdateYBREpochData", "/api/v1/policy/ybrtiers/agent_update_ybr_tier", "UpdateYBREpochData", A, false, "server"},
  {"RateLimitReport", "/api/v1/policy/recall/rate_limit_report", "RateLimitReport", A, false, "server"},
  {"GetConfigParams", "/api/v1/policy/config/get_params", "GetConfigParams", A, false, "server"},
  {"GtAgentConfig", "/api/v1/config/srv/getagtconf", "GetAgentConfig", C, true, ""},
};
// clang-format on

const char* ChainName(Chain c) {
  // There is no default case, so a compiler that warns on unhandled enumerators can point out a
  // new chain. D leaves the switch and takes the return below it.
  switch (c) {
    case Chain::A:
      return "A";
    case Chain::B:
      return "B";
    case Chain::C:
      return "C";
    case Chain::D:
      break;
  }
  return "D";
}

// Answers are compared byte for byte with this text, so the newline after the JSON belongs to the
// expected body.
std::string ErrBody(std::string_view code, std::string_view message, std::string_view detail) {
  rest::ErrResponse r;
  r.Err = {std::string(code), std::string(message), std::string(detail)};
  return jsoncodec::Encode(r) + "\n";
}
// The spelling inside the detail is part of the comparison and has to match the server's text
// exactly.
const std::string kNoToken = ErrBody("ErrTokenInvalidOrExpired", "Unknown internal error occurred",
                                     "Token validataion failed, ErrTokenInvalidOrExpired: User "
                                     "provided token invalid, no token present in request");
// The body for a token that is present but has the wrong role, as against kNoToken for a request
// without one.
const std::string kDenied = ErrBody("ErrAccessDenied", "Access denied", "Permission denied");

// The routes whose handlers may call an agent, the data service or the
// metadata service, through the engine.
const std::set<std::string> kCallsPeer = {
    "PostCloudAccounts",
    "UpdateCloudAccount",
    "DeleteCloudAccount",
    "SetEncryptConfig",
    "AddTier",
    "ModifyTier",
    "AssignRecallPolicyToTier",
    "DeleteTier",
    "TriggerJobForTier",
    "ConvertYBRToQOR",
    "MgmtUpdateJobStatus",
    "GetVolumes",
    "UpdateTTLInfoForFile",
    "RegisterAgent",
    "UpdateYBRMigrationStatusFromAgent",
};

// The admin groups nest upwards: a readadmin route takes all three admin roles, an executeadmin
// route takes executeadmin and rootadmin. The other groups match only themselves, so rootadmin is
// refused on a server route and server is refused on a readadmin route. Routes with an empty group
// have to be handled before calling this.
bool Admits(const std::string& group, const std::string& role) {
  if (group == "readadmin")
    return role == "readadmin" || role == "executeadmin" || role == "rootadmin";
  if (group == "executeadmin") return role == "executeadmin" || role == "rootadmin";
  return group == role;
}

// A probe in place of each row's handler, of the row's kind, that names the
// row's own handler.
class Probe final : public rest::RestHandler {
 public:
  explicit Probe(std::string name) : name_(std::move(name)) {}
  // Returns nullptr for no error, so the written text stands as the whole answer.
  wyrerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request&) const override {
    w.Write("reached " + name_);
    return nullptr;
  }

 private:
  std::string name_;
};

// Replaces the handler of each row in kWant with one of the same kind: a RestHandler object where
// eh is true, a plain function otherwise. The swap is keyed by route name but the answer carries
// the handler name, so GetAgentByName and GetAgentByNameForCollector both answer "reached
// GetAgentByName".
void SwapAllForProbes() {
  for (const Want& want : kWant) {
    if (want.eh) {
      internal::SwapHandlerForTest(want.name, std::make_shared<Probe>(want.handler));
    } else {
      internal::SwapHandlerForTest(
          want.name,
          [h = want.handler](rest::ResponseWriter& w, rest::Request&) { w.Write("reached " + h); });
    }
  }
}

TEST(RouteTable, RowsAndBuiltListFollowTheServiceTable) {
  // A copy of the user rows, to which the server rows are appended, so that one index runs through
  // both tables and kWant.
  std::vector<internal::RouteRow> rows(internal::UserRoutes().begin(),
                                       internal::UserRoutes().end());
  ASSERT_EQ(rows.size(), 44u);
  rows.insert(rows.end(), internal::ServerRoutes().begin(), internal::ServerRoutes().end());
  // Has to be fatal: the loop below indexes kWant by the row number, and a longer table would read
  // past its end.
  ASSERT_EQ(rows.size(), kWant.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + kWant[i].name);
    EXPECT_EQ(rows[i].name, kWant[i].name);
    EXPECT_EQ(rows[i].method, "POST");
    EXPECT_EQ(rows[i].pattern, kWant[i].path);
    EXPECT_EQ(rows[i].handler.name, kWant[i].handler);
    // One side is made a std::string so that the letters are compared and not two pointers; a
    // mismatch then prints readable names.
    EXPECT_EQ(ChainName(rows[i].chain), std::string(ChainName(kWant[i].chain)));
    EXPECT_EQ(rows[i].eh, kWant[i].eh);
    // Checks both directions: a row marked peer but not in kCallsPeer fails, and so does a listed
    // row without the mark.
    EXPECT_EQ(rows[i].peer, kCallsPeer.contains(kWant[i].name));
  }
  // Rows 28 and 29 share one handler; route 25 is the default instance's.
  EXPECT_EQ(rows[27].handler.plain, rows[28].handler.plain);
  // Indexes are one below the route numbers: rows[24] is the 25th row, MgmtUpdateJobStatus.
  EXPECT_EQ(rows[24].handler.kind, internal::HandlerRef::Kind::kDefaultInstance);

  internal::routesInit();
  internal::routesInit();  // emptied first: still 51
  const std::vector<rest::Route>& list = internal::RouteList();
  ASSERT_EQ(list.size(), kWant.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Name, kWant[i].name);
    EXPECT_EQ(list[i].Method, "POST");
    EXPECT_EQ(list[i].Pattern, kWant[i].path);
    // Only checks that a handler is set. Which one it is was compared on the rows above.
    EXPECT_TRUE(static_cast<bool>(list[i].Handler));
  }
}

// Runs a server whose handlers are all probes, so the answers depend on routing and the chains and
// not on what the real handlers do.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probes go in before the server is made, the same order the other tests here keep.
    SwapAllForProbes();
    srv_ = std::make_unique<test::Server>();
    // A fatal failure in SetUp keeps the test body from running, so no request is sent without a
    // port.
    ASSERT_NE(srv_->Port(), 0);
  }
  std::unique_ptr<test::Server> srv_;
};

// Sends 51 routes times 5 callers, 255 posts, then one post with a malformed token to each of the
// 5 routes without a group, and one GET to each route.
TEST_F(Routes, EveryRouteUnderEveryCaller) {
  // The empty string stands for a caller that sends no Authorization header.
  const std::vector<std::string> roles = {"", "readadmin", "executeadmin", "rootadmin", "server"};
  rest::test::Logs quiet("error");  // the refusals' error lines
  auto client = srv_->Client();
  for (const Want& want : kWant) {
    for (const std::string& role : roles) {
      SCOPED_TRACE(want.path + " as " + (role.empty() ? "no token" : role));
      Headers auth = role.empty() ? Headers{} : test::Server::Auth(role);
      auto reply = client.Post(want.path, "{}", auth);
      ASSERT_TRUE(reply.ok()) << reply.error();
      // For GetTier, whose group is readadmin, executeadmin gets 200 and "reached GetTier", server
      // gets 401 with kDenied, and no token gets 401 with kNoToken.
      if (want.group.empty() || (!role.empty() && Admits(want.group, role))) {
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "reached " + want.handler);
      } else {
        // A wrong role is answered with 401 as well, not 403, so only the body tells the two
        // refusals apart.
        EXPECT_EQ(reply->status, 401);
        EXPECT_EQ(reply->body, role.empty() ? kNoToken : kDenied);
        EXPECT_EQ(reply->Header("Content-Type"), "application/json; charset=UTF-8");
      }
    }
    // A route without a group must not look at the token at all: a malformed one still reaches the
    // handler.
    if (want.group.empty()) {
      auto reply = client.Post(want.path, "", {{"Authorization", "Bearer not.a-token"}});
      ASSERT_TRUE(reply.ok());
      EXPECT_EQ(reply->body, "reached " + want.handler) << want.path;
    }
    // Sent without a token, and guarded routes are still expected to answer 405 and not 401, so
    // the method is settled before the token check.
    auto get = client.Do("GET", want.path);
    ASSERT_TRUE(get.ok());
    EXPECT_EQ(get->status, 405) << want.path;
  }
}

// The WithContext line comes before the Logger's start line on chains A and
// D, after it on B and C.
TEST_F(Routes, LogOrderFollowsTheChain) {
  struct Case {
    std::string path, role;
    bool context_first;
  };
  // One route for each chain, in the order A, D, B, C.
  const std::vector<Case> cases = {
      {"/api/v1/policy/tiers/get_list", "readadmin", true},
      {"/api/v1/policy/collector/get_agents_by_name", "", true},
      {"/api/v1/config/user/getagtgconfig", "readadmin", false},
      {"/api/v1/policy/isalive", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Created anew for each case and before the request, so the lines searched below belong to
    // this request and not to an earlier case.
    rest::test::Logs logs;
    auto reply =
        srv_->Client().Post(c.path, "", c.role.empty() ? Headers{} : test::Server::Auth(c.role));
    ASSERT_TRUE(reply.ok());
    // A refused request could stop partway through the chain, so the order is judged only on one
    // that was answered with 200.
    ASSERT_EQ(reply->status, 200);
    std::vector<std::string> msgs = logs.Msgs();
    auto context = std::find_if(msgs.begin(), msgs.end(), [](const std::string& m) {
      return m.starts_with("WithContext: ");
    });
    auto start = std::find_if(msgs.begin(), msgs.end(),
                              [](const std::string& m) { return m.ends_with(" Start\n"); });
    ASSERT_NE(context, msgs.end());
    ASSERT_NE(start, msgs.end());
    // Both iterators point into msgs, so the smaller one is the line logged earlier. The two
    // assertions above rule out end(), which would otherwise pass as the later line.
    EXPECT_EQ(context < start, c.context_first);
  }
}

// A route that calls a peer waits for its turn at its first call to one,
// after its own checks: with the one turn held by a volume list on an agent
// that does not answer, the next list waits, while a refused token, the
// health probe, a route that needs no peer and a tier add whose body does
// not decode are answered at once.
TEST(PeerRoutes, WaitTheirTurnAtTheirFirstPeerCall) {
  // Drops probes that an earlier test may have put in. The tier add below needs its real handler
  // to reject the body with 400, where a probe would answer 200.
  internal::ResetHandlersForTest();
  // Declared before the server, as is reached, so both outlive it; the swapped handler holds
  // references to them. Once counted down the latch stays open, so a single count_down lets both
  // lists through.
  std::latch release(1);
  // Counts the lists that have got their turn. It is atomic because handler threads write it while
  // the test thread reads it.
  std::atomic<int> reached{0};
  internal::SwapHandlerForTest("GetVolumes", [&](rest::ResponseWriter& w, rest::Request&) {
    if (!peerturn::Await()) return;  // as the agent client does before its call
    ++reached;
    release.wait();
    w.Write("listed");
  });
  internal::SwapHandlerForTest("GetAllTiers", [](rest::ResponseWriter& w, rest::Request&) {
    w.Write("reached GetAllTiers");
  });
  // One worker means one turn, so a single list that does not finish is enough to make the next
  // one wait.
  test::Server srv({.max_workers = 1});
  const std::string volumes = "/api/v1/policy/agents/get_volume_list";
  // Makes a new client on each call, since the two lists are sent from separate threads.
  auto list = [&] { return srv.Client().Post(volumes, "{}", test::Server::Auth("readadmin")); };
  auto first = std::async(std::launch::async, list);
  while (reached.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started only once reached is 1, when the first list already holds the turn. Without that wait,
  // the requests below could be answered before the turn was taken and would prove nothing.
  auto second = std::async(std::launch::async, list);
  rest::test::Logs quiet("error");  // the refusals' error lines
  struct Case {
    std::string path;
    std::string body;
    Headers auth;
    // Ends with the space after the code, so the status is matched in full while the reason phrase
    // is left open.
    const char* status_line;
  } cases[] = {
      {volumes, "{}", {}, "HTTP/1.1 401 "},
      {"/api/v1/policy/isalive", "{}", {}, "HTTP/1.1 200 "},
      {"/api/v1/policy/tiers/get_list", "{}", test::Server::Auth("readadmin"), "HTTP/1.1 200 "},
      {"/api/v1/policy/tiers/add", "{\"agentName\":", test::Server::Auth("executeadmin"),
       "HTTP/1.1 400 "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    // The five seconds bound the wait, so a request that wrongly queues behind the held turn shows
    // up as a failed case.
    auto raw = srv.Client().Raw(restclient::RawRequest("POST", tc.path, tc.body, tc.auth),
                                std::chrono::seconds(5));
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_TRUE(raw->starts_with(tc.status_line)) << *raw;
  }
  // Still 1 after all four answers: the second list has been waiting the whole time and has not
  // entered its handler's body past Await.
  EXPECT_EQ(reached.load(), 1);
  // Lets the first list finish and give up its turn. The second then gets it and passes the open
  // latch without waiting.
  release.count_down();
  // Goes through pointers because a future cannot be copied into the list. Each get blocks until
  // its answer is in.
  for (auto* answer : {&first, &second}) {
    auto reply = answer->get();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, "listed");
  }
  // Both lists have now had the turn, so the second was delayed and not dropped.
  EXPECT_EQ(reached.load(), 2);
}

// Returns an error without writing anything, so the whole answer has to come from the code that
// calls the handler.
class Failing final : public rest::RestHandler {
 public:
  wyrerr::Err ServeHTTP(rest::ResponseWriter&, rest::Request&) const override {
    return wyrerr::New(wyrerr::ErrInvalidInput, "refused");
  }
};

// Covers an error on two chains: the first route is on chain A and needs a server token, the
// second is on chain D and needs none. Both rows have eh set, which is why they are swapped with a
// RestHandler object.
TEST(RoutesFailing, ErrorReturningHandlerAnswersOnce) {
  internal::SwapHandlerForTest("UpdateTTLInfoForFile", std::make_shared<Failing>());
  internal::SwapHandlerForTest("UpdateIntegrityRunningInfo", std::make_shared<Failing>());
  test::Server srv;
  const std::string want = ErrBody("ErrInvalidInput", "Input data is invalid", "refused");
  for (auto [path, auth] : std::vector<std::pair<std::string, Headers>>{
           {"/api/v1/policy/ttl/update_ttl_info", test::Server::Auth("server")},
           {"/api/v1/policy/integrity/update_run_info", {}}}) {
    SCOPED_TRACE(path);
    // Reads the raw answer, so that anything written after the first body would still be in the
    // text compared below.
    auto raw = srv.Client().Raw(restclient::RawRequest("POST", path, "{}", auth));
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *raw;
    std::size_t body = raw->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Skips the four characters of the blank line that ends the headers and compares everything up
    // to the end. A second error body after the first would make the text longer than want and
    // fail.
    EXPECT_EQ(raw->substr(body + 4), want);
  }
}

}  // namespace
}  // namespace prest
