/*
 * Runs the policies journal against a real database: version chains and family deletes, refused
 * inserts, the outcomes of a change, reads and the list, migration of an older table, and a
 * connection lost during a read. The fixture calls initPolicyJournal in Prepare, so its tests
 * start with a ready table and prepared statements. Most of them build rows with First, store them
 * with MustAdd and read them back with MustFind. The last test needs no fixture and lists from a
 * view in a database of its own.
 */
#include "microservices/common/db/wyrsql/policies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::finiPolicyJournal;
using internal::initPolicyJournal;

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

using namespace std::chrono_literals;
using qalmsg::DbPolicy;
using qalmsg::PolicyIDT;
using qalmsg::PolicyModifyRequestT;

// The leading 0 is the PolicyID, which the insert ignores, and the 0 after the rules is the
// MasterID that marks a first version.
DbPolicy First(std::string name, std::string rules = "{\"r\":1}") {
  return {0, std::move(name), "desc", 1, std::move(rules), 0, qalmsg::kPolicyCurrent};
}

class PoliciesTest : public test::DatabaseTest {
 protected:
  PoliciesTest() : DatabaseTest("policies") {}
  void Prepare() override { ASSERT_EQ(initPolicyJournal(db_), nullptr); }

  // A failed insert is recorded with EXPECT, so the test goes on with id 0; a null `tx` takes the
  // prepared insert.
  PolicyIDT MustAdd(const DbPolicy& p, sqlclient::Tx* tx = nullptr) {
    auto got = AddToPoliciesJournalTx(db_, tx, p);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->PolicyID : 0;
  }
  // Looks up by id because only that read fills MasterID and Status, which the chain checks need.
  DbPolicy MustFind(PolicyIDT id) {
    auto got = FindByPolicyIDInPoliciesJournal(db_, id);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? *got : DbPolicy{};
  }
  // What the engine does for a change of a policy that runs have used.
  PolicyIDT NewVersion(PolicyIDT oldID, const std::string& rules) {
    // Read before the status changes; the copy supplies the name, the description and the numbers
    // for the next row.
    DbPolicy old = MustFind(oldID);
    auto tx = db_.Begin();
    EXPECT_TRUE(tx.ok());
    // Only the status is flagged, so the old row keeps its rules and its version.
    PolicyModifyRequestT supersede;
    supersede.StatusChangeRequired = true;
    supersede.Status = qalmsg::kPolicySuperseded;
    EXPECT_EQ(ModifyInPolicyListJournal(db_, oldID, &*tx, supersede), nullptr);
    DbPolicy next = old;
    next.PolicyRules = rules;
    next.Version = old.Version + 1;
    // Later versions all point to the first one, not to the one before: v2 made from v1 (master 0)
    // gets v1, and v3 made from v2 (master v1) gets v1 again.
    next.MasterID = old.MasterID != 0 ? old.MasterID : old.PolicyID;
    next.Status = qalmsg::kPolicyCurrent;
    // Uses the transaction that superseded the old row, so both changes become visible together at
    // the commit.
    PolicyIDT id = MustAdd(next, &*tx);
    EXPECT_EQ(tx->Commit(), nullptr);
    return id;
  }
  std::vector<std::string> ListedNames() {
    auto list = GetAllFromPoliciesJournal(db_);
    EXPECT_THAT(list, wyrtest::IsOk());
    std::vector<std::string> out;
    if (list.ok()) {
      // The id is added because versions share a name: "p#1" and "p#3" tell which row is the
      // current one.
      for (const auto& p : *list) out.push_back(p.PolicyName + "#" + std::to_string(p.PolicyID));
    }
    return out;
  }
};

// Walks one policy through three versions, deletes it by its newest id, then covers a repeated
// delete, an unknown id and a delete by the first id.
TEST_F(PoliciesTest, VersionChainAndFamilyDelete) {
  const PolicyIDT v1 = MustAdd(First("p"));
  DbPolicy first = MustFind(v1);
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.MasterID, 0u);
  EXPECT_EQ(first.Status, 1);
  EXPECT_EQ(ListedNames(), std::vector<std::string>{"p#" + std::to_string(v1)});

  const PolicyIDT v2 = NewVersion(v1, "{\"r\":2}");
  const PolicyIDT v3 = NewVersion(v2, "{\"r\":3}");
  struct Want {
    PolicyIDT id;
    int version;
    PolicyIDT master;
    int status;
    std::string rules;
  } chain[] = {
      {v1, 1, 0, 2, "{\"r\":1}"}, {v2, 2, v1, 2, "{\"r\":2}"}, {v3, 3, v1, 1, "{\"r\":3}"}};
  for (const Want& w : chain) {
    SCOPED_TRACE(w.version);
    DbPolicy got = MustFind(w.id);
    EXPECT_EQ(got.Version, w.version);
    EXPECT_EQ(got.MasterID, w.master);
    EXPECT_EQ(got.Status, w.status);
    EXPECT_EQ(got.PolicyRules, w.rules);
  }
  // The superseded v1 and v2 are still stored but no longer listed.
  EXPECT_EQ(ListedNames(), std::vector<std::string>{"p#" + std::to_string(v3)});
  EXPECT_FALSE(*CheckForUniqueName(db_, "p"));

  // Deleting the current version marks the whole family.
  ASSERT_EQ(DeleteFromPolicyListJournal(db_, v3), nullptr);
  // The delete by v3 reaches v2 through the shared master and v1 as that master itself.
  for (PolicyIDT id : {v1, v2, v3}) EXPECT_EQ(MustFind(id).Status, 3) << id;
  EXPECT_TRUE(ListedNames().empty());
  // Counting current rows only makes the name free again, though three rows still carry it.
  EXPECT_TRUE(*CheckForUniqueName(db_, "p"));

  // Already deleted: MariaDB counts no changed row.
  auto again = DeleteFromPolicyListJournal(db_, v2);
  EXPECT_THAT(again, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(again, HasMessage("Error occurred during DB access for delete"));
  EXPECT_THAT(again, HasCauses(IsEmpty()));
  // No row has this id, so the lookup that follows the delete turns the result into
  // ErrUnknownPolicy.
  auto unknown = DeleteFromPolicyListJournal(db_, 9999);
  EXPECT_THAT(unknown, HasCode(wyrerr::ErrUnknownPolicy));
  EXPECT_THAT(unknown, HasMessage("Requested policy not found in WYR"));
  EXPECT_THAT(unknown, HasCauses(IsEmpty()));

  // A first version whose later versions exist is marked alone.
  const PolicyIDT q1 = MustAdd(First("q"));
  const PolicyIDT q2 = NewVersion(q1, "{}");
  ASSERT_EQ(DeleteFromPolicyListJournal(db_, q1), nullptr);
  EXPECT_EQ(MustFind(q1).Status, 3);
  EXPECT_EQ(MustFind(q2).Status, 1);
}

// Inserts refused by the database (rules or name longer than the column),
// with and without a transaction.
TEST_F(PoliciesTest, FailedInserts) {
  const PolicyIDT v1 = MustAdd(First("p"));
  const PolicyIDT gone = MustAdd(First("gone"));
  ASSERT_EQ(DeleteFromPolicyListJournal(db_, gone), nullptr);
  // 5000 characters do not fit the rules column of 4096.
  const std::string tooLong(5000, 'r');
  DbPolicy version = MustFind(v1);
  version.Version = 2;
  // A master that is set makes this a new version, which skips the lookup by name after the failed
  // insert.
  version.MasterID = v1;
  version.PolicyRules = tooLong;

  struct Case {
    const char* what;
    DbPolicy row;
    wyrerr::ErrorCodeT code;
    std::string message;
  } cases[] = {
      {"new version: its name always exists, so not a duplicate", version,
       wyrerr::ErrDBAccessFailed, "Error adding policy to WYR, Policy Name: \"p\""},
      {"first version, only a deleted row has the name", First("gone", tooLong),
       wyrerr::ErrDuplicatePolicy,
       "Policy already added to WYR, Policy Name: \"gone\", ID: " + std::to_string(gone)},
      {"first version, no row has the name", First(std::string(70, 'n')), wyrerr::ErrDBAccessFailed,
       "Error adding policy to WYR, Policy Name: \"" + std::string(70, 'n') + "\""},
  };
  // The same rows and the same expected errors serve both ways in, the prepared statement and the
  // text inside a transaction.
  for (bool inTx : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (inTx ? ", in a transaction" : ""));
      std::optional<sqlclient::Tx> tx;
      // Each case has its own transaction, so a failed insert cannot affect the next case.
      if (inTx) tx.emplace(std::move(db_.Begin()).value());
      auto got = AddToPoliciesJournalTx(db_, tx ? &*tx : nullptr, c.row);
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.err(), HasCode(c.code));
      EXPECT_THAT(got.err(), HasMessage(c.message));
      // The single cause is the database's own error, which the duplicate message carries too.
      EXPECT_THAT(got.err(), HasCauses(SizeIs(1u)));
      if (tx) {
        EXPECT_EQ(tx->Rollback(), nullptr);
      }
    }
  }
}

// Covers a partial change, a request with no flags, an unknown id and a change to the values
// already stored, the last two both on the handle and in a transaction.
TEST_F(PoliciesTest, ModifyOutcomes) {
  const PolicyIDT id = MustAdd(First("p"));
  PolicyModifyRequestT change;
  // The description is not flagged, so it must come out of the change as it was.
  change.NameChangeRequired = change.RulesChangeRequired = true;
  change.Name = "p2";
  change.Rules = "{\"r\":9}";
  ASSERT_EQ(ModifyInPolicyListJournal(db_, id, nullptr, change), nullptr);
  DbPolicy got = MustFind(id);
  EXPECT_EQ(got.PolicyName, "p2");
  EXPECT_EQ(got.PolicyRules, "{\"r\":9}");
  EXPECT_EQ(got.PolicyDesc, "desc");
  EXPECT_EQ(got.Version, 1);

  // With no field flagged nothing is sent, so even an id that does not exist gives success.
  EXPECT_EQ(ModifyInPolicyListJournal(db_, 9999, nullptr, PolicyModifyRequestT{}), nullptr);

  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  // The cast gives both list elements the same type, which the braced list needs in order to be
  // deduced.
  for (sqlclient::Tx* t : {static_cast<sqlclient::Tx*>(nullptr), &*tx}) {
    SCOPED_TRACE(t ? "in a transaction" : "on the handle");
    auto unknown = ModifyInPolicyListJournal(db_, 9999, t, change);
    EXPECT_THAT(unknown, HasCode(wyrerr::ErrUnknownPolicy));
    EXPECT_THAT(unknown, HasMessage("Requested policy not found in WYR, Policy ID: 9999"));
    EXPECT_THAT(unknown, HasCauses(IsEmpty()));
    // The stored values again: MariaDB counts no changed row.
    auto same = ModifyInPolicyListJournal(db_, id, t, change);
    EXPECT_EQ(same->Error(), "ErrDBAccessFailed: Error updating policy in WYR, Policy ID: " +
                                 std::to_string(id) + ", No rows effected");
  }
  ASSERT_EQ(tx->Rollback(), nullptr);
}

// The checks before the DROP cover the list's filter and order and the lookups; those after it
// cover how a failing query is reported.
TEST_F(PoliciesTest, ReadsAndList) {
  EXPECT_TRUE(ListedNames().empty());
  EXPECT_TRUE(*CheckForUniqueName(db_, "a"));
  // Stored like any other row and found by name below, but missing from both listings.
  const PolicyIDT master = MustAdd(First(std::string(kMasterPolicyName)));
  const PolicyIDT a = MustAdd(First("a")), b = MustAdd(First("b"));
  // TIMESTAMP holds whole seconds, so a and b could share one; moving a back in time fixes the
  // order of the list.
  ASSERT_TRUE(db_.db()
                  .Exec("UPDATE policy_policies SET createtime = '2024-01-01 00:00:00' "
                        "WHERE id = ?",
                        a)
                  .ok());
  EXPECT_EQ(ListedNames(),
            (std::vector<std::string>{"b#" + std::to_string(b), "a#" + std::to_string(a)}));
  auto list = GetAllFromPoliciesJournal(db_);
  // The list reads five columns, so Status stays 0 here although the row is stored as current.
  EXPECT_EQ((*list)[0].MasterID, 0u);
  EXPECT_EQ((*list)[0].Status, 0);

  auto byName = FindByPolicyNameInPoliciesJournal(db_, kMasterPolicyName);
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->PolicyID, master);
  EXPECT_EQ(byName->Status, 0);  // not read by this lookup
  EXPECT_FALSE(*CheckForUniqueName(db_, "a"));

  EXPECT_EQ(FindByPolicyIDInPoliciesJournal(db_, 4242).err()->Error(),
            "ErrUnknownPolicy: Queried policy not found in WYR, No rows found with policy ID: "
            "4242");
  EXPECT_EQ(FindByPolicyNameInPoliciesJournal(db_, "zz").err()->Error(),
            "ErrUnknownPolicy: Queried policy not found in WYR, No rows found with policy name: "
            "zz");

  // With the table gone each query fails, which shows the two ways of reporting: the client's
  // plain error from CheckForUniqueName and a wrapped one from the list.
  ASSERT_TRUE(db_.db().Exec("DROP TABLE policy_policies").ok());
  auto unique = CheckForUniqueName(db_, "a");
  ASSERT_FALSE(unique.ok());
  EXPECT_EQ(wyrerr::AsErrorT(unique.err()), nullptr);  // the client's own error
  EXPECT_THAT(GetAllFromPoliciesJournal(db_).err(),
              HasMessage("Error occurred during query DB for policies"));
}

// A table from before versions existed: rows become current first
// versions and the unique name index goes.
TEST_F(PoliciesTest, MigrationOfAnOlderTable) {
  // Prepare has already set up the new table, so its statements are closed before that table is
  // replaced by the old form.
  finiPolicyJournal(db_);
  ASSERT_TRUE(db_.db().Exec("DROP TABLE policy_policies").ok());
  // Has neither masterid nor status, and carries the unique constraint u_policy_name that the
  // migration must drop.
  ASSERT_TRUE(db_.db()
                  .Exec("CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
                        "name VARCHAR(64) NOT NULL, description VARCHAR(512), createtime "
                        "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT "
                        "NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version "
                        "SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, PRIMARY KEY "
                        "(id), CONSTRAINT u_policy_name UNIQUE (name))")
                  .ok());
  ASSERT_TRUE(db_.db()
                  .Exec("INSERT INTO policy_policies (name, description, version, rules) VALUES "
                        "('old', 'd', 1, '{}')")
                  .ok());
  // The first round migrates the table and the second finds it done, so a restart must succeed as
  // well.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(initPolicyJournal(db_), nullptr);
    finiPolicyJournal(db_);
  }
  // Opens the statements once more after the last close; the MustAdd at the end needs the prepared
  // insert.
  ASSERT_EQ(initPolicyJournal(db_), nullptr);
  auto old = FindByPolicyNameInPoliciesJournal(db_, "old");
  ASSERT_TRUE(old.ok());
  DbPolicy row = MustFind(old->PolicyID);
  // These two values come from the defaults of the added columns, as the old row never had them.
  EXPECT_EQ(row.MasterID, 0u);
  EXPECT_EQ(row.Status, 1);
  // The name is no longer unique: a second version can share it.
  DbPolicy next = row;
  next.Version = 2;
  next.MasterID = row.PolicyID;
  // While the unique index existed this insert would have failed, as both rows are named "old".
  EXPECT_NE(MustAdd(next), 0u);
}

TEST(PoliciesList, ConnectionKilledMidwayIsAnError) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  test::ScopedDatabase scoped(e, "policykill");
  ASSERT_TRUE(scoped.Create());
  SqlDB db;
  // The handle is set directly and initPolicyJournal is not run; the list sends plain text and
  // needs no prepared statement.
  db.SetForTest(kMySQL, test::OneConnectionOn(e, scoped.name()));
  // The view has the columns that the list query selects, filters and sorts by. Each of the 200
  // rows sleeps 0.02 s, about 4 s in all, so the 500 ms given to KillDuring end well before the
  // read is complete.
  ASSERT_TRUE(db.db()
                  .Exec("CREATE VIEW policy_policies AS SELECT seq AS id, CONCAT('n', seq) AS "
                        "name, 'd' AS description, 1 AS version, CONCAT(REPEAT('r', 500), "
                        "IF(SLEEP(0.02) = 0, '', '')) AS rules, 1 AS status, seq AS createtime "
                        "FROM seq_1_to_200")
                  .ok());
  auto list =
      test::KillDuring(db, scoped.admin(), 500ms, [&] { return GetAllFromPoliciesJournal(db); });
  // Guards the check of rows->Err() after the loop: without it the rows read so far would be
  // returned as the full list.
  ASSERT_FALSE(list.ok()) << "a partial list of " << list->size() << " came back as success";
  EXPECT_THAT(list.err(), HasCode(wyrerr::ErrDBAccessFailed));
  db.Fini();
}

}  // namespace
}  // namespace wyrsql
