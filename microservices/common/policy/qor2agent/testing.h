/*
 * Builds the surroundings of an agent request and hands tests short helpers to fill them. Prepare
 * opens the schema, loads the client and starts the agent; after that a test adds an agent and a
 * policy, then a tier that takes both ids, then runs that take the tier's id. The helpers mark the
 * test as failed when an insert fails but return 0 or an empty id instead of stopping it. TearDown
 * drops the agent and the client before the database.
 */
#pragma once
// Test support: a database of the test's own with the rows an agent request
// reads, a FakeAgent over HTTPS and the agent client loaded from the test
// PKI's files, as the process loads it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent::test {

// Two rules joined by "and" in a single group; the last rule and the group have an empty operator.
// The & in "a&b" is there because JSON encoding may escape it.
inline constexpr char kRules[] =
    R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.tmp"},)"
    R"("operator":"and"},{"rule":{"rule":"fileName","condition":"match","criteria":"a&b"},)"
    R"("operator":""}],"operator":""}]})";

// Fixture for tests that need rows, a listening agent and a loaded client together.
class AgentDBTest : public ::wyrsql::test::DatabaseTest {
 protected:
  AgentDBTest() : DatabaseTest("qor2agent") {}

  void Prepare() override {
    // The whole schema, as the service opens it, on the test's own database.
    wyrsql::SetInitOptions(::wyrsql::test::MariadbOptions(*env_, scoped_->name(),
                                                          ::wyrsql::test::MariadbCreds(*env_)));
    // Init takes its options from the setting made just before. They are cleared before the result
    // is asserted, since a failed assertion returns at once and would leave them for later tests.
    wyrerr::Err err = db_.Init();
    wyrsql::SetInitOptions({});
    ASSERT_THAT(err, wyrtest::IsOk());
    // The files must exist before InitClient reads them.
    fakepeer::WriteCertsDir(certs_.path());
    ASSERT_EQ(InitClient(certs_.path().string()), nullptr);
    agent_.emplace();
    auto account = wyrsql::AddToCloudAccount(db_, {.Name = "acct",
                                                   .Type = "AWS",
                                                   .URI = "https://s3",
                                                   .Region = "r",
                                                   .StorageAccountName = "",
                                                   .SecKeyID = "k",
                                                   .SecKey = "s",
                                                   .ServiceAccountInfo = "",
                                                   .ProjectID = ""});
    ASSERT_THAT(account, wyrtest::IsOk());
    // Each tier added by AddTier refers to this account.
    account_ = *account;
  }
  void TearDown() override {
    // Does nothing if Prepare failed before starting the agent, so this also works after a failed
    // set-up.
    agent_.reset();
    SetForTest(nullptr);
    DatabaseTest::TearDown();
  }

  // A registered agent; its id is "id-" + name.
  std::string AddAgent(const std::string& name, const std::string& host,
                       const std::vector<std::string>& caps = {""}) {
    // The default list holds one empty text, so an agent added without caps offers no "dryRun".
    auto a = wyrsql::AddToAgentsListJournal(db_, "id-" + name, name, false, host, "fdn", caps);
    EXPECT_THAT(a, wyrtest::IsOk());
    return a.ok() ? a->AgentID : "";
  }
  // The rules are stored as given, without a check here, so a test can plant text that is not
  // JSON.
  qalmsg::PolicyIDT AddPolicy(const std::string& name, const std::string& rules = kRules,
                              std::uint16_t version = 1) {
    qalmsg::DbPolicy p;
    p.PolicyName = name;
    p.PolicyDesc = "d";
    p.Version = version;
    p.PolicyRules = rules;
    p.Status = qalmsg::kPolicyCurrent;
    auto r = wyrsql::AddToPoliciesJournalTx(db_, nullptr, p);
    EXPECT_THAT(r, wyrtest::IsOk());
    return r.ok() ? r->PolicyID : 0;
  }
  qalmsg::TierIDT AddTier(const std::string& agentID, qalmsg::PolicyIDT policy,
                          std::uint8_t isRecall = 0, const std::string& shadow = "",
                          const std::string& primary = "") {
    qalmsg::DbTier t;
    t.AgentID = agentID;
    // Without a given name the volumes are "vol1", "vol2" and so on. A given name leaves the
    // counter alone, so the numbers stay without gaps.
    t.PrimaryVolume = primary.empty() ? "vol" + std::to_string(++tiers_) : primary;
    t.SecondaryVolume = "sec";
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r";
    t.Active = 1;
    t.PolicyID = policy;
    t.IsRecall = isRecall;
    t.Schedule = "{}";
    t.ShadowVolume = shadow;
    // Epoch and shadow volume go together: a tier has both or neither.
    t.Epoch = shadow.empty() ? "" : "epoch-7";
    auto tx = db_.Begin();
    EXPECT_THAT(tx, wyrtest::IsOk());
    if (!tx.ok()) return 0;
    auto r = wyrsql::AddToTiersWithTx(db_, *tx, t);
    EXPECT_THAT(r, wyrtest::IsOk());
    // The row was written inside the transaction, and other connections can see it only once this
    // succeeds.
    EXPECT_EQ(tx->Commit(), nullptr);
    return r.ok() ? r->ID : 0;
  }
  // An estimate of 1 marks the run as one that only estimated a recall; the default 0 is an
  // ordinary run.
  qalmsg::RunIDT AddRun(qalmsg::TierIDT tier, qalmsg::PolicyIDT policy, std::string_view status,
                        std::uint8_t estimate = 0) {
    qalmsg::DbRunHistory run;
    run.Instance = 1;
    run.ClTierID = tier;
    run.StartTime = wyrtime::SystemClock().Now();
    run.Status = std::string(status);
    run.TriggerSource = "manual";
    run.EstimateForRecall = estimate;
    run.PolicyID = policy;
    auto r = wyrsql::AddToRunHistoryJournal(db_, run);
    EXPECT_THAT(r, wyrtest::IsOk());
    return r.ok() ? r->ID : 0;
  }

  // Valid only between a successful Prepare and TearDown, as agent_ is empty outside that time.
  fakepeer::Server& peer() { return agent_->server(); }

  // The loaded client again, with a shorter time-out.
  void UseTimeout(std::chrono::milliseconds timeout) {
    // Reads the same files Prepare wrote, in the order CA, certificate, key, so only the time-out
    // differs from the client it replaces.
    auto tls = httpclient::MakeTLS({(certs_.path() / "certs/rootCAs/SSCert.pem").string(),
                                    (certs_.path() / "certs/servercert.pem").string(),
                                    (certs_.path() / "certs/serverkey.pem").string()},
                                   {});
    ASSERT_THAT(tls, wyrtest::IsOk());
    SetForTest(MakeClient(*tls, timeout));
  }

  testenv::TempDir certs_;
  // Optional, so that the agent starts in Prepare and not when the fixture is constructed.
  std::optional<fakepeer::FakeAgent> agent_;
  qalmsg::CloudAccountIDT account_ = 0;
  // Number of the last generated volume name, not a count of all tiers.
  int tiers_ = 0;
};

}  // namespace qor2agent::test
