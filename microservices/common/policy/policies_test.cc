/*
 * Runs the policy functions against a test database and checks the rows they leave behind, not
 * only what they return. The fixture adds policies through the engine, then uses direct SQL to put
 * rows into states such as superseded or deleted, or to attach tiers. A run-history row is what
 * switches ModifyPolicy from changing in place to making a new version, so tests choose the path
 * by adding one or not. Refusals are checked by comparing a text snapshot of the policy and tier
 * tables taken before and after the call.
 */
#include "microservices/common/policy/policies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;
using test::Now;

// Decodes and passes validation; kOtherRules differs from it only in the criteria, which is enough
// to make the encoded text differ.
constexpr char kRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.tmp"},)"
    R"("operator":""}],"operator":""}]})";
constexpr char kOtherRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.log"},)"
    R"("operator":""}],"operator":""}]})";
// Decodes without error but is refused by Validate, so it reaches the validation step instead of
// failing in the Rules helper.
constexpr char kBadRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"bigger","criteria":"x"},)"
    R"("operator":""}],"operator":""}]})";

// Turns a constant into typed rules. A text that does not decode marks the test as failed but does
// not stop it.
policyrules::PolicyNotNested Rules(const char* text) {
  policyrules::PolicyNotNested r;
  EXPECT_EQ(jsoncodec::Decode(text, r), nullptr) << text;
  return r;
}

// Adds policy, tier and run helpers to the engine fixture. The helpers that return an ID after a
// checked call give 0 on failure, so a test goes on with an ID that was never assigned.
class EnginePoliciesTest : public test::EngineDBTest {
 protected:
  qalmsg::PolicyIDT Add(const std::string& name, const char* rules = kRules) {
    // The null transaction makes AddNewPolicy take the lock and check the name itself. The
    // trailing 1, 0, 1 are version 1, no master and status current.
    auto got = AddNewPolicy(*engine_, nullptr, {name, "desc of " + name, Rules(rules), 1, 0, 1});
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->PolicyID : 0;
  }
  qalmsg::DbPolicy Row(qalmsg::PolicyIDT id) {
    auto got = wyrsql::FindByPolicyIDInPoliciesJournal(db_, id);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? *got : qalmsg::DbPolicy{};
  }
  // Creates a tier and then points it at the policy with plain SQL, so no policy function takes
  // part in the setup.
  qalmsg::TierIDT TierOn(qalmsg::PolicyIDT id) {
    const qalmsg::TierIDT tier = AddTier("{}");
    Exec("UPDATE policy_tiers SET policyid = " + std::to_string(id) +
         " WHERE id = " + std::to_string(tier));
    return tier;
  }
  // Reads the tier afresh on each call, so it shows a move made by a version change.
  qalmsg::PolicyIDT TierPolicy(qalmsg::TierIDT tier) {
    return wyrsql::FindByIDInTiersJournal(db_, tier)->PolicyID;
  }
  // Records a completed run. The policy ID is separate from the tier's own policy, so a run can
  // name any version, whatever the tier points at now.
  qalmsg::RunIDT RunOf(qalmsg::TierIDT tier, qalmsg::PolicyIDT id) {
    qalmsg::DbRunHistory run;
    run.Instance = 1;
    run.ClTierID = tier;
    run.StartTime = Now();
    run.Status = "completed";
    run.TriggerSource = "manual";
    run.PolicyID = id;
    auto got = wyrsql::AddToRunHistoryJournal(db_, run);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->ID : 0;
  }
  // Every stored policy and tier, for "nothing was written".
  std::string Snapshot() {
    std::string out;
    // CONCAT_WS skips NULL arguments, so nullable columns are replaced by '-'; otherwise a NULL
    // would vanish from the line and a change between columns could go unseen. The modify time is
    // included to expose a write that left the other values equal. Ordering by ID keeps two
    // snapshots comparable.
    for (const char* sql :
         {"SELECT CONCAT_WS('|', id, name, IFNULL(description, '-'), version, rules, "
          "IFNULL(masterid, '-'), IFNULL(status, '-'), modifytime) FROM policy_policies ORDER BY "
          "id",
          "SELECT CONCAT_WS('|', id, policyid) FROM policy_tiers ORDER BY id"}) {
      auto rows = db_.db().Query(sql);
      EXPECT_THAT(rows, wyrtest::IsOk());
      if (!rows.ok()) return out;
      std::string line;
      while (rows->Next()) {
        EXPECT_EQ(rows->Scan(&line), nullptr);
        out += line + "\n";
      }
    }
    return out;
  }
  // Connections currently taken from the pool. Zero after a call shows that its transaction and
  // result sets were given back, also on an error path.
  int InUse() const { return db_.db().Stats().in_use; }
  // Filters on status 1 because the versions of a policy usually share its name, and only the
  // current one is wanted.
  qalmsg::PolicyIDT CurrentOf(const std::string& name) {
    qalmsg::PolicyIDT id = 0;
    EXPECT_EQ(db_.db()
                  .QueryRow("SELECT id FROM policy_policies WHERE name = ? AND status = 1", name)
                  .Scan(&id),
              nullptr);
    return id;
  }
  // The change fails with `want`, writes nothing and leaves no connection.
  void ExpectRefused(qalmsg::PolicyIDT id, const qalmsg::ModifyPolicyRequestT& req,
                     const std::string& want) {
    // Taken after the caller's setup, so only the refused change itself can make the two snapshots
    // differ.
    const std::string before = Snapshot();
    EXPECT_EQ(Describe(ModifyPolicy(*engine_, id, req)), want);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(InUse(), 0);
  }
  // Flags the description alone, the smallest change that still has something to write.
  qalmsg::ModifyPolicyRequestT Describing(const std::string& text) {
    qalmsg::ModifyPolicyRequestT req;
    req.Description = text;
    req.DescriptionChangeRequired = true;
    return req;
  }
};

TEST_F(EnginePoliciesTest, AddStoresAFirstVersionAndRefusesBadOnes) {
  const qalmsg::PolicyIDT id = Add("p");
  const qalmsg::DbPolicy row = Row(id);
  EXPECT_EQ(row.PolicyName, "p");
  EXPECT_EQ(row.PolicyDesc, "desc of p");
  EXPECT_EQ(row.Version, 1);
  EXPECT_EQ(row.MasterID, 0u);
  EXPECT_EQ(row.Status, qalmsg::kPolicyCurrent);
  // Compared with the re-encoded rules, since AddNewPolicy stores the encoder's output and not the
  // constant's own text.
  EXPECT_EQ(row.PolicyRules, jsoncodec::Encode(Rules(kRules)));

  // No groups at all is a valid policy.
  const qalmsg::PolicyIDT empty = Add("none", "{}");
  auto got = GetPolicy(*engine_, empty);
  ASSERT_THAT(got, wyrtest::IsOk());
  // Groups that are absent stay absent through encoding, storing and decoding; they do not come
  // back as an empty list.
  EXPECT_FALSE(got->Rules.Groups.has_value());

  struct Case {
    qalmsg::CreatePolicyRequestT req;
    std::string want;
  };
  // Each case is valid except in one respect, so each stops at a different check: the empty name,
  // the name already held by the policy added above, and the rules.
  const Case cases[] = {
      {{"", "d", Rules(kRules), 1, 0, 1}, "ErrInputError|Policy name can't be empty"},
      {{"p", "d", Rules(kRules), 1, 0, 1}, "ErrDuplicatePolicy|Policy already exists"},
      {{"q", "d", Rules(kBadRules), 1, 0, 1}, "ErrInvalidPolicyFormat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.Name);
    const std::string before = Snapshot();
    auto r = AddNewPolicy(*engine_, nullptr, c.req);
    ASSERT_FALSE(r.ok());
    // Compares only as many characters as `want` has, which lets the last case name the error code
    // without the validator's message.
    EXPECT_EQ(Describe(r.err()).substr(0, c.want.size()), c.want);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(InUse(), 0);
  }
  EXPECT_EQ(Describe(CheckUniquePolicyName(*engine_, "p")),
            "ErrDuplicatePolicy|Policy already exists");
}

// Covers both ways a name becomes free: `old` is superseded by SQL, `gone` is deleted through the
// engine. Adding each name again shows that the insert accepts it as well, not just the check.
TEST_F(EnginePoliciesTest, ANameHeldOnlyBySupersededOrDeletedRowsIsFree) {
  const qalmsg::PolicyIDT old = Add("old");
  const qalmsg::PolicyIDT gone = Add("gone");
  Exec("UPDATE policy_policies SET status = 2 WHERE id = " + std::to_string(old));
  ASSERT_EQ(DeletePolicy(*engine_, gone), nullptr);
  EXPECT_EQ(CheckUniquePolicyName(*engine_, "old"), nullptr);
  EXPECT_NE(Add("old"), 0u);
  EXPECT_NE(Add("gone"), 0u);
}

TEST_F(EnginePoliciesTest, ListAndReadConvertTheStoredRules) {
  const qalmsg::PolicyIDT a = Add("a");
  const qalmsg::PolicyIDT b = Add("b", kOtherRules);
  // Gives each row its own creation second, for example ID 5 becomes 00:00:05. Rows added within
  // the same second would otherwise tie and leave the newest-first order open.
  Exec("UPDATE policy_policies SET createtime = TIMESTAMPADD(SECOND, id, '2027-01-01')");
  auto all = GetAllPolicies(*engine_);
  ASSERT_THAT(all, wyrtest::IsOk());
  std::vector<std::string> ids;
  for (const auto& p : *all) ids.push_back(p.ID);
  // The fixture's own policy was added before both and therefore comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{std::to_string(b), std::to_string(a),
                                           std::to_string(policy_)}));
  EXPECT_EQ(jsoncodec::Encode((*all)[0].Rules), jsoncodec::Encode(Rules(kOtherRules)));
  EXPECT_EQ((*all)[0].Name, "b");
  EXPECT_EQ((*all)[0].Description, "desc of b");

  // One row whose rules do not decode fails the whole list and its read.
  Exec("UPDATE policy_policies SET rules = '{\"groups\":' WHERE id = " + std::to_string(a));
  EXPECT_EQ(Describe(GetAllPolicies(*engine_).err()),
            "ErrInvalidInputFormat|Error converting Rules JSON data for policy: a, rules, "
            "{\"groups\":");
  // 22 characters cover the code and its separator; the rest of the message was compared in full
  // above.
  EXPECT_EQ(Describe(GetPolicy(*engine_, a).err()).substr(0, 22), "ErrInvalidInputFormat|");
  EXPECT_EQ(Describe(GetPolicy(*engine_, 999999).err()).substr(0, 17), "ErrUnknownPolicy|");
}

TEST_F(EnginePoliciesTest, AnUnusedPolicyChangesInPlace) {
  const qalmsg::PolicyIDT id = Add("p");
  // A tier uses the policy but no run does: tier use alone must not force a new version.
  const qalmsg::TierIDT tier = TierOn(id);
  qalmsg::ModifyPolicyRequestT req;
  req.Name = "p2";
  req.NameChangeRequired = true;
  req.Rules = Rules(kOtherRules);
  req.RulesChangeRequired = true;
  // Must be left out of the write, as the description check below confirms.
  req.Description = "ignored";  // not flagged
  ASSERT_EQ(Describe(ModifyPolicy(*engine_, id, req)), "ok");
  const qalmsg::DbPolicy row = Row(id);
  EXPECT_EQ(row.PolicyName, "p2");
  EXPECT_EQ(row.PolicyDesc, "desc of p");
  EXPECT_EQ(row.PolicyRules, jsoncodec::Encode(Rules(kOtherRules)));
  EXPECT_EQ(row.Version, 1);
  EXPECT_EQ(row.Status, qalmsg::kPolicyCurrent);
  // The row kept its ID, so the tier did not have to move.
  EXPECT_EQ(TierPolicy(tier), id);

  // An empty description is written as it is.
  ASSERT_EQ(Describe(ModifyPolicy(*engine_, id, Describing(""))), "ok");
  EXPECT_EQ(Row(id).PolicyDesc, "");
}

TEST_F(EnginePoliciesTest, ValuesEqualToTheStoredOnesSendNoStatement) {
  const qalmsg::PolicyIDT id = Add("p");
  qalmsg::ModifyPolicyRequestT same;
  same.Name = "p";
  same.NameChangeRequired = true;
  same.Description = "desc of p";
  same.DescriptionChangeRequired = true;
  same.Rules = Rules(kRules);
  same.RulesChangeRequired = true;
  const std::string before = Snapshot();
  // Every field is flagged but equal to the stored one, so ModifyPolicy clears all three flags and
  // still reports success.
  EXPECT_EQ(Describe(ModifyPolicy(*engine_, id, same)), "ok");
  EXPECT_EQ(Describe(ModifyPolicy(*engine_, id, {})), "ok");  // nothing flagged
  EXPECT_EQ(Snapshot(), before);
  // One differing value among equal ones is still written.
  same.Description = "new";
  // Name and rules are still flagged with their stored values here; only the description survives
  // the comparison and is written.
  EXPECT_EQ(Describe(ModifyPolicy(*engine_, id, same)), "ok");
  EXPECT_EQ(Row(id).PolicyDesc, "new");
  EXPECT_EQ(Row(id).PolicyName, "p");
}

// Covers the refusals that ModifyPolicy makes for policies no run has used, plus a superseded row
// that a run does use.
TEST_F(EnginePoliciesTest, RefusedChangesWriteNothing) {
  const qalmsg::PolicyIDT id = Add("p");
  Add("taken");
  const qalmsg::PolicyIDT superseded = Add("s");
  const qalmsg::PolicyIDT deleted = Add("d");
  // Its status is set to NULL below, the state of a row older than that column. It must count as
  // current.
  const qalmsg::PolicyIDT legacy = Add("l");
  // Set by SQL because the engine supersedes a row only while adding its successor, which would
  // also leave a second row here.
  Exec("UPDATE policy_policies SET status = 2 WHERE id = " + std::to_string(superseded));
  Exec("UPDATE policy_policies SET status = 3 WHERE id = " + std::to_string(deleted));
  Exec("UPDATE policy_policies SET status = NULL WHERE id = " + std::to_string(legacy));

  qalmsg::ModifyPolicyRequestT rename;
  rename.Name = "taken";
  rename.NameChangeRequired = true;
  ExpectRefused(id, rename, "ErrDuplicatePolicy|Policy already exists");
  // No current policy has an empty name, so the uniqueness check passes and the later empty-name
  // check refuses it.
  rename.Name = "";
  ExpectRefused(id, rename, "ErrInputError|Policy name can't be empty");
  qalmsg::ModifyPolicyRequestT bad;
  bad.Rules = Rules(kBadRules);
  bad.RulesChangeRequired = true;
  {
    const std::string before = Snapshot();
    // Checked by hand because ExpectRefused compares the whole text, while here the validator's
    // message follows the code.
    EXPECT_EQ(Describe(ModifyPolicy(*engine_, id, bad)).substr(0, 23), "ErrInvalidPolicyFormat|");
    EXPECT_EQ(Snapshot(), before);
  }
  // The wording differs from the next case: this error comes from the row lookup, the next from
  // CheckChangeable after a row was found.
  ExpectRefused(999999, Describing("x"), "ErrUnknownPolicy|Queried policy not found in WYR");
  ExpectRefused(
      deleted, Describing("x"),
      "ErrUnknownPolicy|Requested policy not found in WYR, Policy ID: " + std::to_string(deleted));
  ExpectRefused(superseded, Describing("x"),
                "ErrInvalidInput|Policy ID: " + std::to_string(superseded) +
                    " is a superseded version, modify the current version");
  // A run-used superseded row makes no second current version either.
  RunOf(AddTier("{}"), superseded);
  // The same refusal as without a run, because the status is checked before run history is looked
  // at.
  ExpectRefused(superseded, Describing("x"),
                "ErrInvalidInput|Policy ID: " + std::to_string(superseded) +
                    " is a superseded version, modify the current version");
  // A row from before the status column is current.
  EXPECT_EQ(Describe(ModifyPolicy(*engine_, legacy, Describing("x"))), "ok");
}

TEST_F(EnginePoliciesTest, ARunUsedPolicyChangesAsANewVersion) {
  const qalmsg::PolicyIDT v1 = Add("p");
  const qalmsg::TierIDT t1 = TierOn(v1);
  const qalmsg::TierIDT t2 = TierOn(v1);
  // Stays on the fixture's policy and shows later that only the tiers of the changed policy are
  // moved.
  const qalmsg::TierIDT elsewhere = AddTier("{}");
  const qalmsg::RunIDT run1 = RunOf(t1, v1);

  ASSERT_EQ(Describe(ModifyPolicy(*engine_, v1, Describing("second"))), "ok");
  // ModifyPolicy returns only an error, so the new version has to be found through its name and
  // status.
  const qalmsg::PolicyIDT v2 = CurrentOf("p");
  ASSERT_NE(v2, v1);
  const qalmsg::DbPolicy row1 = Row(v1);
  const qalmsg::DbPolicy row2 = Row(v2);
  EXPECT_EQ(row1.Status, qalmsg::kPolicySuperseded);
  EXPECT_EQ(row1.PolicyDesc, "desc of p");
  EXPECT_EQ(row2.Status, qalmsg::kPolicyCurrent);
  EXPECT_EQ(row2.Version, 2);
  // The first version has master 0, so its own ID becomes the master of the family.
  EXPECT_EQ(row2.MasterID, v1);
  EXPECT_EQ(row2.PolicyName, "p");                // carried over
  EXPECT_EQ(row2.PolicyRules, row1.PolicyRules);  // carried over
  EXPECT_EQ(row2.PolicyDesc, "second");
  EXPECT_EQ(TierPolicy(t1), v2);
  EXPECT_EQ(TierPolicy(t2), v2);
  EXPECT_EQ(TierPolicy(elsewhere), policy_);
  qalmsg::PolicyIDT runPolicy = 0;
  ASSERT_EQ(db_.db()
                .QueryRow("SELECT policyid FROM policy_runhistory WHERE id = ?", run1)
                .Scan(&runPolicy),
            nullptr);
  // The run still names the version it used; only tiers are moved to the new one.
  EXPECT_EQ(runPolicy, v1);
  EXPECT_EQ(GetPolicy(*engine_, v1)->Description, "desc of p");  // still readable

  // Unused, v2 changes in place; used, it gives v3 under the same master.
  ASSERT_EQ(Describe(ModifyPolicy(*engine_, v2, Describing("in place"))), "ok");
  EXPECT_EQ(Row(v2).Version, 2);
  RunOf(t1, v2);
  qalmsg::ModifyPolicyRequestT rename;
  rename.Name = "p-renamed";
  rename.NameChangeRequired = true;
  ASSERT_EQ(Describe(ModifyPolicy(*engine_, v2, rename)), "ok");
  // Found under the new name, since the rename applies to the third row only and the second keeps
  // "p".
  const qalmsg::DbPolicy row3 = Row(CurrentOf("p-renamed"));
  EXPECT_EQ(row3.Version, 3);
  // Copied from the second version's master, not set to the second version's ID.
  EXPECT_EQ(row3.MasterID, v1);
  EXPECT_EQ(row3.PolicyDesc, "in place");
  EXPECT_EQ(Row(v2).Status, qalmsg::kPolicySuperseded);
  EXPECT_EQ(TierPolicy(t1), row3.PolicyID);
}

// The run makes these changes take the version path, where rules and an empty name are checked by
// AddNewPolicy inside the open transaction.
TEST_F(EnginePoliciesTest, AFailedNewVersionRollsBackWhole) {
  const qalmsg::PolicyIDT v1 = Add("p");
  const qalmsg::TierIDT tier = TierOn(v1);
  RunOf(tier, v1);
  // Both fail after the old row was marked superseded inside the change.
  qalmsg::ModifyPolicyRequestT bad;
  bad.Rules = Rules(kBadRules);
  bad.RulesChangeRequired = true;
  bad.Description = "x";
  bad.DescriptionChangeRequired = true;
  const std::string before = Snapshot();
  EXPECT_EQ(Describe(ModifyPolicy(*engine_, v1, bad)).substr(0, 23), "ErrInvalidPolicyFormat|");
  EXPECT_EQ(Snapshot(), before);
  qalmsg::ModifyPolicyRequestT empty;
  empty.NameChangeRequired = true;
  ExpectRefused(v1, empty, "ErrInputError|Policy name can't be empty");
  // Had the rollback not happened, the row would read superseded with no current successor.
  EXPECT_EQ(Row(v1).Status, qalmsg::kPolicyCurrent);
  EXPECT_EQ(TierPolicy(tier), v1);
  EXPECT_EQ(InUse(), 0);

  // Stored rules that no longer decode fail the change as well.
  Exec("UPDATE policy_policies SET rules = '[' WHERE id = " + std::to_string(v1));
  // Only the description is flagged, but the new version must carry the stored rules over, so they
  // have to decode.
  ExpectRefused(v1, Describing("y"),
                "ErrInvalidInputFormat|Error converting Rules JSON data for policy: p, rules, [");
}

TEST_F(EnginePoliciesTest, DeleteRefusesWhileATierUsesTheRowsItWouldMark) {
  // v1 -> v2 -> v3, the tier on v3.
  const qalmsg::PolicyIDT v1 = Add("p");
  const qalmsg::TierIDT tier = TierOn(v1);
  RunOf(tier, v1);
  ASSERT_EQ(ModifyPolicy(*engine_, v1, Describing("2")), nullptr);
  // The change moved the tier, so the tier's policy is now the new version.
  const qalmsg::PolicyIDT v2 = TierPolicy(tier);
  RunOf(tier, v2);
  ASSERT_EQ(ModifyPolicy(*engine_, v2, Describing("3")), nullptr);
  const qalmsg::PolicyIDT v3 = TierPolicy(tier);
  ASSERT_NE(v3, v2);

  // No tier points at v2 itself. It is refused because deleting a later version marks the family,
  // and v3 in that family has the tier.
  for (qalmsg::PolicyIDT id : {v2, v3}) {
    SCOPED_TRACE(id);
    const std::string before = Snapshot();
    EXPECT_EQ(Describe(DeletePolicy(*engine_, id)),
              "ErrPolicyInUse|Policy is in use by tiers, can't delete");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(InUse(), 0);
  }
  // A first version is marked alone, so only its own tiers count.
  ASSERT_EQ(Describe(DeletePolicy(*engine_, v1)), "ok");
  EXPECT_EQ(Row(v1).Status, qalmsg::kPolicyDeleted);
  // The later versions keep their status, which shows that deleting the first version did not
  // spread to them.
  EXPECT_EQ(Row(v2).Status, qalmsg::kPolicySuperseded);
  EXPECT_EQ(Row(v3).Status, qalmsg::kPolicyCurrent);

  // Free of tiers, deleting the current version marks the family.
  Exec("UPDATE policy_tiers SET policyid = " + std::to_string(policy_));
  ASSERT_EQ(Describe(DeletePolicy(*engine_, v3)), "ok");
  for (qalmsg::PolicyIDT id : {v1, v2, v3}) EXPECT_EQ(Row(id).Status, qalmsg::kPolicyDeleted);
  EXPECT_EQ(Describe(DeletePolicy(*engine_, 999999)),
            "ErrUnknownPolicy|Requested policy not found in WYR");
}

// Eight threads race to add one name; exactly one may succeed.
TEST_F(EnginePoliciesTest, ConcurrentAddsOfOneNameLeaveOneCurrentRow) {
  constexpr int kThreads = 8;
  // Works as a starting gate: each thread counts itself in and spins until all eight have arrived,
  // so that the checks overlap as much as possible.
  std::atomic<int> ready{0};
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> results(kThreads);
  {
    // The inner scope ends by destroying the jthreads, which joins them, so the results are
    // complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        // As the add handler does: the check, then the add.
        wyrerr::Err err = CheckUniquePolicyName(*engine_, "same");
        // Several threads can pass the first check together. All but one of those must then be
        // stopped by the second check, which AddNewPolicy makes under the lock.
        if (!err) {
          err = AddNewPolicy(*engine_, nullptr, {"same", "d", Rules(kRules), 1, 0, 1}).err();
        }
        results[i] = Describe(err);
      });
    }
  }
  int ok = 0;
  for (const std::string& r : results) {
    if (r == "ok") {
      ++ok;
    } else {
      // A loser may fail at either check; both give the same error.
      EXPECT_EQ(r, "ErrDuplicatePolicy|Policy already exists");
    }
  }
  EXPECT_EQ(ok, 1);
  // Counts the rows themselves, so a second insert would show even if the returned results looked
  // right.
  std::int64_t rows = 0;
  ASSERT_EQ(db_.db()
                .QueryRow("SELECT COUNT(*) FROM policy_policies WHERE name = 'same' AND status = 1")
                .Scan(&rows),
            nullptr);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(InUse(), 0);
}

}  // namespace
}  // namespace policy
