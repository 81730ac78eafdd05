/*
 * Builds the data that a stored run hangs on, in the order the tables need it: accounts, agents
 * and policies, then tiers, then runs. Prepare leaves the ids of the seeded account and policy in
 * account_ and policy_, and MakeTier and NewRun write those ids into their rows. A test therefore
 * calls MakeTier first, hands the tier's id to AddRun, and reads the stored result back with
 * Column or Count. Helpers that return a value report trouble through EXPECT and carry on, so a
 * failed insert shows up as a failed expectation and an id of 0.
 */
#pragma once
// The run history's tests against the private MariaDB (runhistory_test.cc,
// runpages_test.cc, runchanges_test.cc): a database of their own with the
// journals the runs refer to, and runs and tiers made on demand.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql::test {

inline wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(y, mo, d, h, mi, s, ns, wyrtime::Zone::UTC());
}

// Carries no zone and a zero fraction, so the fields go to a DATETIME column as the wall clock
// time they spell.
inline sqlclient::DateTime Wall(int y, int mo, int d, int h, int mi, int s) {
  return sqlclient::DateTime{y, mo, d, h, mi, s, 0};
}

// A database of its own with the journals up to the run history started,
// one policy and one cloud account, and tiers made on demand.
class RunHistoryTest : public DatabaseTest {
 protected:
  RunHistoryTest() : DatabaseTest("runs") {}
  void Prepare() override {
    ASSERT_EQ(internal::initCloudAccountJournal(db_), nullptr);
    ASSERT_EQ(internal::initAgentsListJournal(db_), nullptr);
    ASSERT_EQ(internal::initPolicyJournal(db_), nullptr);
    ASSERT_EQ(internal::initTiersJournal(db_), nullptr);
    // The view made here joins policy_agents, so this has to come after the agents journal has
    // started.
    EnsureTiers();
    ASSERT_EQ(internal::initRunHistoryJournal(db_), nullptr);

    qalmsg::NewCloudAccountT acct{"acct", "S3",  "https://s3", "us-east-1", "",
                                  "kid",  "key", "",           ""};
    auto a = AddToCloudAccount(db_, acct);
    ASSERT_THAT(a, wyrtest::IsOk());
    account_ = *a;
    qalmsg::DbPolicy p;
    p.PolicyName = "p1";
    p.Version = 1;
    p.PolicyRules = "{}";
    p.Status = qalmsg::kPolicyCurrent;
    auto pol = AddToPoliciesJournalTx(db_, nullptr, p);
    ASSERT_THAT(pol, wyrtest::IsOk());
    policy_ = pol->PolicyID;
  }

  // The tiers journal may still be a stand-in in this tree: the columns
  // that the reads here need, under their real names.
  void EnsureTiers() {
    // DATABASE() narrows the count to this test's own database; a policy_tiers table in a database
    // of a parallel test does not count.
    std::int64_t n = 0;
    ASSERT_EQ(db_.db()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                            "DATABASE() AND TABLE_NAME = 'policy_tiers'")
                  .Scan(&n),
              nullptr);
    if (n != 0) return;
    // The table comes before the view because the view selects from it.
    for (const char* sql :
         {"CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid "
          "VARCHAR(36) NOT NULL, primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) "
          "NOT NULL, cloudaccountid INT UNSIGNED NOT NULL, bucketname VARCHAR(64) NOT NULL, "
          "region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, policyid "
          "INT UNSIGNED NOT NULL, nextrun DATETIME NOT NULL, PRIMARY KEY (id))",
          "CREATE VIEW policy_tiers_view AS SELECT policy_tiers.id AS id, policy_agents.name AS "
          "agentname FROM policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = "
          "policy_agents.id"}) {
      auto r = db_.db().Exec(sql);
      ASSERT_THAT(r, wyrtest::IsOk());
    }
  }

  // Registers the agent under "id-" plus its name, then inserts the tier directly. The secondary
  // volume is the primary's name plus "-s", so "vol1" gives "vol1-s"; the column holds 16
  // characters, which leaves 14 for the name passed in.
  qalmsg::TierIDT MakeTier(const std::string& agent, const std::string& volume = "vol1",
                           int encryption = 0, const std::string& bucket = "bucket-a") {
    auto ag = AddToAgentsListJournal(db_, "id-" + agent, agent, false, "h:8000", "fdn", {});
    EXPECT_TRUE(ag.ok());
    auto r = db_.db().Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, encryption, policyid, nextrun) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        ag.ok() ? ag->AgentID : std::string(), volume, volume + "-s", account_, bucket, "us-east-1",
        encryption, policy_, Wall(2030, 1, 1, 0, 0, 0));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.err()->Error());
    return r.ok() ? static_cast<qalmsg::TierIDT>(r->last_insert_id) : 0;
  }

  // Only fills the struct and stores nothing, so a test can change fields before adding it. Runs
  // share one fixed start time, and the end equals the start until the test sets it.
  qalmsg::DbRunHistory NewRun(qalmsg::TierIDT tier, std::string status = "running") {
    qalmsg::DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier;
    r.StartTime = UTC(2024, 5, 1, 10, 0, 0);
    r.EndTime = r.StartTime;
    r.Status = std::move(status);
    r.TriggerSource = "scheduler";
    r.PolicyID = policy_;
    return r;
  }
  qalmsg::RunIDT AddRun(qalmsg::TierIDT tier, std::string status = "running",
                        int estimateKind = 0) {
    qalmsg::DbRunHistory r = NewRun(tier, std::move(status));
    r.EstimateForRecall = static_cast<std::uint8_t>(estimateKind);
    auto got = AddToRunHistoryJournal(db_, r);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.err()->Error());
    return got.ok() ? got->ID : 0;
  }

  // The column name is joined into the text because a marker can stand only for a value, not for
  // an identifier. T has to suit the column's type.
  template <class T>
  T Column(const std::string& column, qalmsg::RunIDT id) {
    T v{};
    wyrerr::Err err =
        db_.db().QueryRow("SELECT " + column + " FROM policy_runhistory WHERE id = ?", id).Scan(&v);
    EXPECT_EQ(err, nullptr) << column;
    return v;
  }

  // Starts at -1 so that a failed query cannot pass for a count of zero.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow(sql).Scan(&n), nullptr) << sql;
    return n;
  }

  // Both are 0 until Prepare has stored its rows, and MakeTier and NewRun depend on them.
  qalmsg::CloudAccountIDT account_ = 0;
  qalmsg::PolicyIDT policy_ = 0;
};

}  // namespace wyrsql::test
