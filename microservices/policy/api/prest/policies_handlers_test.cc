// The policy handlers through the server: answers byte for byte, the rule
// refusals, names under concurrent adds, and changes of a policy runs have
// used.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/policy/api/prest/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/wyrrec/wyrrec.h"
#include "testing/wyrtest/wyrtest.h"

namespace prest {
namespace {

// All five routes are called with POST, the two that only read included.
constexpr char kAdd[] = "/api/v1/policy/policies/add";
constexpr char kModify[] = "/api/v1/policy/policies/modify";
constexpr char kDelete[] = "/api/v1/policy/policies/delete";
constexpr char kList[] = "/api/v1/policy/policies/get_list";
constexpr char kDetails[] = "/api/v1/policy/policies/get_details";

// One group with one rule, and empty operators because nothing follows to be joined. The text is
// sent in requests and also expected back byte for byte, so its key order and lack of spaces must
// match what the encoder writes.
constexpr char kRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.tmp"},)"
    R"("operator":""}],"operator":""}]})";

// The envelope of an error answer: {"error":{"code":...,"message":...,"detail":...}}. Outcome
// leaves Message out; RefusedAdds checks it once, in a full body.
struct ErrorBody {
  struct Inner {
    std::string Code, Message, Detail;
    WYR_RECORD(Inner, WYR_KEY(Code, "code"), WYR_KEY(Message, "message"),
               WYR_KEY(Detail, "detail"));
  } Error;
  WYR_RECORD(ErrorBody, WYR_KEY(Error, "error"));
};

struct IdBody {
  std::string ID;
  WYR_RECORD(IdBody, WYR_KEY(ID, "id"));
};

// "<status> <code>|<detail>" of an error answer, "<status>" of any other.
std::string Outcome(const restclient::Reply& reply) {
  if (reply.status == 200) return "200";
  ErrorBody e;
  // A body that is not the error envelope is returned raw, so that a failed comparison shows what
  // the server really sent.
  if (jsoncodec::Decode(reply.body, e) != nullptr)
    return std::to_string(reply.status) + " " + reply.body;
  return std::to_string(reply.status) + " " + e.Error.Code + "|" + e.Error.Detail;
}

// The tests count on starting without policies: several compare the whole list, and an empty one
// reads null. Helpers that return a value use EXPECT, because ASSERT works only in void functions;
// after a failure they return an empty or zero value and the test goes on.
class PolicyHandlersTest : public test::HandlerTest {
 protected:
  restclient::Reply Post(const std::string& path, const std::string& body,
                         const char* roles = "rootadmin") {
    auto reply = Client().Post(path, body, Auth(roles));
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? *reply : restclient::Reply{};
  }
  // The new policy's id.
  std::string Add(const std::string& name, const std::string& rules = kRules) {
    // Name and rules are pasted into the JSON unescaped, so a name must not contain quotes or
    // backslashes. Later checks rely on the description being "d of " and the name.
    restclient::Reply r = Post(kAdd, R"({"name":")" + name + R"(","description":"d of )" + name +
                                         R"(","rules":)" + rules + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    IdBody id;
    EXPECT_EQ(jsoncodec::Decode(r.body, id), nullptr) << r.body;
    return id.ID;
  }
  // On success this is the full body with its closing newline, otherwise the short form of
  // Outcome, so one comparison covers both.
  std::string Details(const std::string& id) {
    restclient::Reply r = Post(kDetails, R"({"id":")" + id + R"("})");
    return r.status == 200 ? r.body : Outcome(r);
  }
  void Exec(const std::string& sql) {
    // A failing ASSERT leaves only this helper; the calling test continues.
    auto r = DB().db().Exec(sql);
    ASSERT_THAT(r, wyrtest::IsOk()) << sql;
  }
  // A tier on the policy, on an agent and account of its own.
  qalmsg::TierIDT TierOn(const std::string& policy) {
    // The counter keeps agents, accounts and volumes of one test apart. It is also the last digit
    // of the agent's UUID, whose final group has 11 digits before it, so the id keeps its proper
    // length up to nine tiers.
    const std::string n = std::to_string(++tiers_);
    auto agent = wyrsql::AddToAgentsListJournal(DB(), "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f1" + n,
                                                "agent-" + n, false, "h1:8000", "f1", {});
    EXPECT_TRUE(agent.ok());
    auto account = wyrsql::AddToCloudAccount(
        DB(), {"acct-" + n, "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    EXPECT_TRUE(account.ok());
    qalmsg::DbTier t;
    t.AgentID = agent.ok() ? agent->AgentID : "";
    t.PrimaryVolume = "vol-" + n;
    t.SecondaryVolume = "sec-" + n;
    t.CloudAccountID = account.ok() ? *account : 0;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    // std::stoul throws on an empty string, so the id of a failed Add stops the test here.
    t.PolicyID = static_cast<qalmsg::PolicyIDT>(std::stoul(policy));
    t.Schedule = "{}";
    // The insert takes a transaction, and the commit comes before the return so that the requests
    // that follow see the tier.
    auto tx = DB().Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(DB(), *tx, t);
    EXPECT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }
  // Writes a finished run straight into the history; no run takes place. Such a row is what makes
  // the engine treat the policy as used, and a change then creates a new version.
  void RunOf(qalmsg::TierIDT tier, const std::string& policy) {
    qalmsg::DbRunHistory run;
    run.Instance = 1;
    run.ClTierID = tier;
    run.StartTime = wyrtime::Date(2027, 3, 10, 14, 0, 0, 0, wyrtime::Zone::UTC());
    run.Status = "completed";
    run.TriggerSource = "manual";
    run.PolicyID = static_cast<qalmsg::PolicyIDT>(std::stoul(policy));
    auto got = wyrsql::AddToRunHistoryJournal(DB(), run);
    ASSERT_THAT(got, wyrtest::IsOk());
  }
  // Modify answers without a body, so the tests learn the id of a new version from the tier that
  // was moved to it. A failed lookup returns the error's text in place of an id.
  std::string TierPolicy(qalmsg::TierIDT tier) {
    auto row = wyrsql::FindByIDInTiersJournal(DB(), tier);
    return row.ok() ? std::to_string(row->PolicyID) : row.err()->Error();
  }
  int tiers_ = 0;
};

TEST_F(PolicyHandlersTest, AnswersOfAddListAndDetails) {
  // The body is not JSON on purpose: the list does not read it.
  restclient::Reply none = Post(kList, "not json");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.body, "null\n");

  restclient::Reply add = Post(kAdd, R"({"name":"bare"})");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.Header("Content-Type"), "application/json; charset=UTF-8");
  // Cuts the id out of {"id":"12"} and its newline: 7 characters stand before the id and 3 after
  // it, so of 12 characters the 2 from position 7 remain. The next check rebuilds the whole body,
  // which catches a changed frame.
  const std::string bare = add.body.substr(7, add.body.size() - 10);
  EXPECT_EQ(add.body, R"({"id":")" + bare + "\"}\n");

  restclient::Reply details = Post(kDetails, R"({"id":")" + bare + R"("})");
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(details.body, R"({"id":")" + bare +
                              R"(","name":"bare","description":"","rules":{"groups":null}})"
                              "\n");

  // Newest first; the global files policy never shows.
  ASSERT_TRUE(
      wyrsql::AddToPoliciesJournalTx(DB(), nullptr, {0, "___MASTER_POLICY___", "", 1, "{}", 0, 1})
          .ok());
  const std::string ruled = Add("ruled");
  // Policies added in quick succession could share a creation time. Adding the id in seconds gives
  // each its own, and the later policy with the higher id becomes the newest, so the order in the
  // list is fixed.
  Exec("UPDATE policy_policies SET createtime = TIMESTAMPADD(SECOND, id, '2027-01-01')");
  restclient::Reply list = Post(kList, "");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"id":")" + ruled +
                           R"(","name":"ruled","description":"d of ruled","rules":)" + kRules +
                           R"(},{"id":")" + bare +
                           R"(","name":"bare","description":"","rules":{"groups":null}}])"
                           "\n");
}

TEST_F(PolicyHandlersTest, RefusedAdds) {
  restclient::Reply unnamed = Post(kAdd, R"({"description":"x"})");
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(
      unnamed.body,
      R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input request","detail":"Policy name can't be empty"}})"
      "\n");

  // Builds one rule in the shape used by kRules. The operator belongs to the rule before the join:
  // it links that rule to the next one.
  auto rule = [](const std::string& type, const std::string& cond, const std::string& crit,
                 const std::string& op = "") {
    return R"({"rule":{"rule":")" + type + R"(","condition":")" + cond + R"(","criteria":")" +
           crit + R"("},"operator":")" + op + R"("})";
  };
  auto group = [](const std::string& rules, const std::string& op = "") {
    return R"({"rules":[)" + rules + R"(],"operator":")" + op + R"("})";
  };
  struct Case {
    std::string rules, want;
  };
  const std::string p = "500 ErrInvalidPolicyFormat|";
  // The details print a rule as {{type condition criteria} operator}, so an empty operator leaves
  // a space before the last brace, as in {{fileSize bigger 5} }. The first six cases fail on the
  // rule itself. The last three fail on operators: an unknown one between two rules, one on a last
  // rule with nothing to join, and none on a group that another follows.
  const std::vector<Case> cases = {
      {group(rule("fileSize", "bigger", "5")),
       p + "Invalid rule at group-ind: 0, rule-ind: 0, rule: {{fileSize bigger 5} }, "
           "ErrInvalidFileSizeRule: Invalid condition for rule: fileSize, condition: bigger\n"},
      {group(rule("fileSize", "lessThanOrEqualTo", "-1")),
       p + "Invalid rule at group-ind: 0, rule-ind: 0, rule: {{fileSize lessThanOrEqualTo -1} }, "
           "ErrInvalidFileSizeRule: Invalid size criteria: -1"},
      {group(rule("accessAge", "greaterThanOrEqualTo", "x")),
       p + "Invalid rule at group-ind: 0, rule-ind: 0, rule: {{accessAge greaterThanOrEqualTo x} "
           "}, "
           "ErrInvalidAgeRule: Invalid age criteria: x"},
      {group(rule("fileName", "match", "a/b")),
       p + "Invalid rule at group-ind: 0, rule-ind: 0, rule: {{fileName match a/b} }, "
           "ErrInvalidFileNameRule: Invalid file-name criteria: a/b"},
      {group(rule("path", "includes", "")),
       p + "Invalid rule at group-ind: 0, rule-ind: 0, rule: {{path includes } }, "
           "ErrInvalidPathRule: Invalid file-path (missing leading /) criteria: "},
      {group(rule("owner", "is", "x")),
       p + "Invalid rule at group-ind: 0, rule-ind: 0, rule: {{owner is x} }, "
           "ErrInvalidRuleType: Invalid rule: owner"},
      {group(rule("fileName", "match", "a", "xor") + "," + rule("fileName", "match", "b")),
       p + "Invalid operator at group-ind: 0, rule-ind: 0, rule: {{fileName match a} xor}, "
           "ErrInvalidRuleOperation: Invalid operator type: xor"},
      {group(rule("fileName", "match", "a", "and")),
       p + "Invalid operator(at end) at group-ind: 0, rule-ind: 0, rule: {{fileName match a} and}"},
      {group(rule("fileName", "match", "a")) + "," + group(rule("fileName", "match", "b"), "and"),
       p + "Invalid operator at group-ind: 0, grp: {[{{fileName match a} }] }, "
           "ErrInvalidRuleOperation: Invalid operator type: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // Every case reuses the name "r". This works only because a refused add stores nothing;
    // otherwise the second case would be answered as a duplicate. The empty list after the loop
    // confirms it.
    EXPECT_EQ(Outcome(Post(kAdd, R"({"name":"r","rules":{"groups":[)" + c.rules + "]}}")), c.want);
  }
  EXPECT_EQ(Post(kList, "").body, "null\n");

  // One current policy per name; a deleted one's name is free again.
  const std::string first = Add("dup");
  EXPECT_EQ(Outcome(Post(kAdd, R"({"name":"dup"})")),
            "500 ErrDuplicatePolicy|Policy already exists");
  EXPECT_EQ(Outcome(Post(kDelete, R"({"id":")" + first + R"("})")), "200");
  // Add expects status 200 itself; the comparison shows that the name went to a new policy and the
  // deleted one was not revived.
  EXPECT_NE(Add("dup"), first);
}

// A count that fails without a code of its own is an internal error.
TEST_F(PolicyHandlersTest, UncodedDatabaseFailures) {
  const std::string id = Add("p");
  // With the table renamed, the engine's query fails with a plain database error. The table gets
  // its name back before the next step needs it.
  Exec("ALTER TABLE policy_policies RENAME TO policy_policies_gone");
  // 21 is the length of "500 ErrInternalError|". What follows is the database's own text, which is
  // not compared.
  EXPECT_EQ(Outcome(Post(kAdd, R"({"name":"q"})")).substr(0, 21), "500 ErrInternalError|");
  Exec("ALTER TABLE policy_policies_gone RENAME TO policy_policies");
  Exec("ALTER TABLE policy_tiers RENAME TO policy_tiers_gone");
  // The policy itself can be found again; what fails now is looking for tiers that use it.
  EXPECT_EQ(Outcome(Post(kDelete, R"({"id":")" + id + R"("})")).substr(0, 21),
            "500 ErrInternalError|");
  Exec("ALTER TABLE policy_tiers_gone RENAME TO policy_tiers");
}

TEST_F(PolicyHandlersTest, ConcurrentAddsOfOneName) {
  constexpr int kAdds = 8;
  // Sized before the threads start: each writes its own element and nothing is reallocated, so no
  // lock is needed.
  std::vector<std::string> got(kAdds);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all answers before
    // they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAdds; ++i)
      threads.emplace_back([&, i] { got[i] = Outcome(Post(kAdd, R"({"name":"same"})")); });
  }
  int ok = 0;
  for (const std::string& g : got) {
    if (g == "200") {
      ++ok;
    } else {
      // The losers of the race must get the same answer as a later add of a taken name, not an
      // error of the database.
      EXPECT_EQ(g, "500 ErrDuplicatePolicy|Policy already exists");
    }
  }
  EXPECT_EQ(ok, 1);
}

TEST_F(PolicyHandlersTest, IdsAndAnswersOfModifyAndDelete) {
  const std::string id = Add("p");
  struct Case {
    std::string path, body, want;
  };
  // The ids lie around the limit: 2147483647, the largest signed 32-bit number, is converted and
  // then not found, while one more is refused as too big. A wanted text ending in | checks only
  // status and code.
  const std::vector<Case> cases = {
      {kDetails, R"({"id":7})", "400 ErrInvalidInputFormat|"},
      {kDetails, R"({"id":"abc"})", "500 ErrUnknownPolicy|Incorrect input for policyID: abc"},
      {kDetails, "{}", "500 ErrUnknownPolicy|Incorrect input for policyID: "},
      {kDetails, R"({"id":"2147483648"})",
       "500 ErrUnknownPolicy|PolicyID too big, incorrect ID: 2147483648"},
      {kDetails, R"({"id":"2147483647"})", "500 ErrUnknownPolicy|Queried policy not found in WYR"},
      {kModify, R"({"id":"2147483647","name":"x"})",
       "500 ErrUnknownPolicy|Queried policy not found in WYR"},
      {kModify, R"({"id":")" + id + R"(","name":""})",
       "400 ErrInputError|Policy name can't be empty"},
      {kDelete, R"({"id":"x1"})", "500 ErrUnknownPolicy|Incorrect input for policyID: x1"},
      {kDelete, R"({"id":"2147483647"})", "500 ErrUnknownPolicy|Requested policy not found in WYR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    std::string got = Outcome(Post(c.path, c.body));
    // A decoding failure's detail carries the decoder's text after its message.
    if (c.want.back() == '|') got = got.substr(0, got.find('|') + 1);
    // Compares as much of the answer as the case spells out; further text is ignored, but an
    // answer that is too short fails.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }

  // No run has used this policy, so it is changed in place and keeps its id. The null name counts
  // as not sent, and the rules, which are missing from the request, stay as they were.
  restclient::Reply mod =
      Post(kModify, R"({"id":")" + id + R"(","description":"new","name":null})");
  EXPECT_EQ(mod.status, 200);
  EXPECT_EQ(mod.body, "");
  EXPECT_EQ(mod.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(Details(id),
            R"({"id":")" + id + R"(","name":"p","description":"new","rules":)" + kRules + "}\n");
  restclient::Reply del = Post(kDelete, R"({"id":")" + id + R"("})");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(Post(kList, "").body, "null\n");
}

// Once a run used a policy, a change makes a new version that keeps what the
// change does not send and takes over the tiers.
TEST_F(PolicyHandlersTest, ChangesOfAUsedPolicy) {
  const std::string v1 = Add("used");
  const qalmsg::TierIDT tier = TierOn(v1);
  RunOf(tier, v1);

  // The run recorded above makes this change create a version instead of altering v1.
  ASSERT_EQ(Outcome(Post(kModify, R"({"id":")" + v1 + R"(","name":"renamed"})")), "200");
  const std::string v2 = TierPolicy(tier);
  // The checks below compare two versions and would mean nothing if the policy had been changed in
  // place.
  ASSERT_NE(v2, v1);
  EXPECT_EQ(Details(v2), R"({"id":")" + v2 +
                             R"(","name":"renamed","description":"d of used","rules":)" + kRules +
                             "}\n");
  // The used version stays readable, but is no longer changed.
  EXPECT_EQ(
      Details(v1),
      R"({"id":")" + v1 + R"(","name":"used","description":"d of used","rules":)" + kRules + "}\n");
  // 20 is the length of "400 ErrInvalidInput|".
  EXPECT_EQ(Outcome(Post(kModify, R"({"id":")" + v1 + R"(","description":"x"})")).substr(0, 20),
            "400 ErrInvalidInput|");

  // The new version needs a run of its own; without one the next change would alter v2 in place.
  RunOf(tier, v2);
  ASSERT_EQ(Outcome(Post(kModify, R"({"id":")" + v2 + R"(","description":"only"})")), "200");
  const std::string v3 = TierPolicy(tier);
  ASSERT_NE(v3, v2);
  // The name is the one v2 was given, not the "used" of v1: a new version builds on the version
  // that was changed.
  EXPECT_EQ(Details(v3), R"({"id":")" + v3 + R"(","name":"renamed","description":"only","rules":)" +
                             kRules + "}\n");

  // A tier on an older version keeps the whole family.
  TierOn(v1);
  EXPECT_EQ(Outcome(Post(kDelete, R"({"id":")" + v3 + R"("})")),
            "500 ErrPolicyInUse|Policy is in use by tiers, can't delete");
  // Without a WHERE clause this moves every tier to a policy outside the family, after which the
  // delete goes through.
  Exec("UPDATE policy_tiers SET policyid = " + Add("other"));
  EXPECT_EQ(Outcome(Post(kDelete, R"({"id":")" + v3 + R"("})")), "200");
  // Once deleted, the id is unknown to a change, although v3 was the current version a moment ago.
  EXPECT_EQ(Outcome(Post(kModify, R"({"id":")" + v3 + R"(","name":"again"})")).substr(0, 21),
            "500 ErrUnknownPolicy|");
}

}  // namespace
}  // namespace prest
