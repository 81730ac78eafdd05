/*
 * Builds a seeded database and an engine for each test, so that a test only adds the tiers it
 * needs. Setup runs in dependency order: a scoped database, its options, the opened handle, then
 * agent, account and policy, and the engine last, once the rows it may read exist. Teardown goes
 * the other way. The ids returned for the account and the policy are kept in the fixture, because
 * the helper that adds tiers links each tier to them. Time moves only when a test advances the
 * fake clock.
 */
#pragma once
// The engine tests' database: a database of its own on the private
// MariaDB, opened with Init (every journal), an agent, a cloud account and
// a policy to hang tiers on, and the engine over it with a fake clock.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testutil.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/engine.h"
#include "testing/testenv/testenv.h"

namespace policy::test {

// 2027-03-10 14:00 UTC, a Wednesday.
inline wyrtime::Time Now() { return wyrtime::Date(2027, 3, 10, 14, 0, 0, 0, wyrtime::Zone::UTC()); }

class EngineDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    const testenv::Env* env = testenv::Get();
    scoped_.emplace(*env, "policy");
    // Init takes no arguments and reads these options, so they must be set before it runs.
    wyrsql::SetInitOptions(
        wyrsql::test::MariadbOptions(*env, scoped_->name(), wyrsql::test::MariadbCreds(*env)));
    wyrerr::Err err = db_.Init();
    ASSERT_EQ(err, nullptr) << err->Error();
    auto agent = wyrsql::AddToAgentsListJournal(db_, "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10",
                                                "agent-1", false, "h1:8000", "f1", {});
    ASSERT_TRUE(agent.ok()) << agent.err()->Error();
    auto account = wyrsql::AddToCloudAccount(
        db_, {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_TRUE(account.ok()) << account.err()->Error();
    account_ = *account;
    auto pol = wyrsql::AddToPoliciesJournalTx(db_, nullptr, {0, "pol-1", "d", 1, "{}", 0, 1});
    ASSERT_TRUE(pol.ok()) << pol.err()->Error();
    policy_ = pol->PolicyID;
    engine_.emplace(db_, clock_);
  }
  // Runs after a fatal failure in SetUp too, when engine_ may still be empty; reset accepts that.
  // The engine goes first because it works over db_, and the options are cleared so that a later
  // Init in this process does not open this test's database.
  void TearDown() override {
    engine_.reset();
    db_.Fini();
    wyrsql::SetInitOptions({});
  }

  // A tier on its own volume with this stored schedule text and times.
  qalmsg::TierIDT AddTier(const std::string& scheduleText,
                          wyrtime::Time nextRun = wyrtime::Date(2027, 3, 1, 1, 0, 0, 0,
                                                                wyrtime::Zone::UTC()),
                          wyrtime::Time nextStop = wyrtime::Date(2027, 3, 1, 2, 0, 0, 0,
                                                                 wyrtime::Zone::UTC())) {
    qalmsg::DbTier t;
    t.AgentID = "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10";
    // The counter keeps names distinct within a test: the first tier gets vol-1 and sec-vol-1, the
    // second vol-2 and sec-vol-2. The default run and stop times lie nine days before Now(), so
    // such a tier is already due.
    t.PrimaryVolume = "vol-" + std::to_string(++volumes_);
    t.SecondaryVolume = "sec-" + t.PrimaryVolume;
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.PolicyID = policy_;
    t.Schedule = scheduleText;
    t.NextRun = nextRun;
    t.NextStopRun = nextStop;
    auto tx = db_.Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(db_, *tx, t);
    EXPECT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(tx->Commit(), nullptr);
    // 0 stands for a tier that was not added; the test is already marked as failed by then.
    return got.ok() ? got->ID : 0;
  }
  void Exec(const std::string& sql) {
    auto r = db_.db().Exec(sql);
    // A fatal assertion leaves only this helper, so the calling test runs on after a failed
    // statement.
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err()->Error();
  }

  // Declared first and so destroyed last, after the handle and the engine that use the database.
  std::optional<wyrsql::test::ScopedDatabase> scoped_;
  wyrsql::SqlDB db_;
  wyrtime::FakeClock clock_{Now()};
  std::optional<Engine> engine_;
  qalmsg::CloudAccountIDT account_ = 0;
  qalmsg::PolicyIDT policy_ = 0;
  int volumes_ = 0;
};

// "code|message", "ok", or the text of an uncoded error.
inline std::string Describe(const wyrerr::Err& err) {
  if (!err) return "ok";
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e == nullptr ? err->Error() : e->Code().String() + "|" + e->Message();
}

}  // namespace policy::test
