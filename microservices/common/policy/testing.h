#pragma once
// The engine's test support: three worlds, each built on the first.
// EngineDBTest is the engine over a database of the test's own;
// TierWorldTest adds the peers of the tier changes, RunDBTest those of the
// runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/policy/engine.h"
#include "microservices/common/policy/pol2data/notices.h"
#include "microservices/common/policy/pol2data/pol2data.h"
#include "microservices/common/policy/pol2metadata/pol2metadata.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/common/qalmsg/cloudaccounts.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy::test {

// ---- the engine over its database ----

// 2027-03-10 14:00 UTC, a Wednesday.
inline wyrtime::Time Now() { return wyrtime::Date(2027, 3, 10, 14, 0, 0, 0, wyrtime::Zone::UTC()); }

// A database of its own on the private MariaDB, opened with Init (every
// journal), an agent, a cloud account and a policy to hang tiers on, and the
// engine over it with a fake clock.
class EngineDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    const testenv::Env* env = testenv::Get();
    scoped_.emplace(*env, "policy");
    wyrsql::SetInitOptions(
        wyrsql::test::MariadbOptions(*env, scoped_->name(), wyrsql::test::MariadbCreds(*env)));
    wyrerr::Err err = db_.Init();
    ASSERT_THAT(err, wyrtest::IsOk());
    auto agent = wyrsql::AddToAgentsListJournal(db_, "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10",
                                                "agent-1", false, "h1:8000", "f1", {});
    ASSERT_THAT(agent, wyrtest::IsOk());
    auto account = wyrsql::AddToCloudAccount(
        db_, {"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""});
    ASSERT_THAT(account, wyrtest::IsOk());
    account_ = *account;
    auto pol = wyrsql::AddToPoliciesJournalTx(db_, nullptr, {0, "pol-1", "d", 1, "{}", 0, 1});
    ASSERT_THAT(pol, wyrtest::IsOk());
    policy_ = pol->PolicyID;
    engine_.emplace(db_, clock_);
  }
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
    EXPECT_THAT(tx, wyrtest::IsOk());
    if (!tx.ok()) return 0;
    auto got = wyrsql::AddToTiersWithTx(db_, *tx, t);
    EXPECT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }
  void Exec(const std::string& sql) {
    auto r = db_.db().Exec(sql);
    ASSERT_THAT(r, wyrtest::IsOk()) << sql;
  }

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

// ---- tier changes ----

// The engine's database, the agent and the data and metadata services as
// loopback fakes that note every call in one list, the notices on an
// in-process Kafka cluster, and the service's zone set to Europe/Berlin.
class TierWorldTest : public EngineDBTest {
 protected:
  void SetUp() override {
    EngineDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pol2data::SetForTest(data_.URL(), {.timeout = std::chrono::seconds(5)});
    pol2metadata::SetForTest(metadata_.URL(), {.timeout = std::chrono::seconds(5)});
    cluster_.CreateTopic(pol2data::kCloudAccountsTopic);
    pol2data::SetProducerOptionsForTest(cluster_.ProducerOptions());
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::seconds(3)));
    Exec("UPDATE policy_agents SET host = '" + agent_.Host() + "'");
    Answer(agent_.server(), "agent", fakepeer::kTiers,
           fakepeer::Reply::Json(R"({"volumeExists":true,"secVolName":""})"));
    Answer(agent_.server(), "agent", fakepeer::kRemoveCBV, fakepeer::Reply{});
    Answer(metadata_.server(), "metadata", fakepeer::kMetadataForceDelete, fakepeer::Reply{});
    Answer(data_.server(), "data", fakepeer::kDataValidateResrcName, fakepeer::Reply{});
  }
  void TearDown() override {
    pol2data::SetProducerOptionsForTest(mq::Options{});
    pol2data::ResetForTest();
    pol2metadata::ResetForTest();
    qor2agent::SetForTest(nullptr);
    EngineDBTest::TearDown();
  }

  // Answers `path` with `reply` from now on, noting each call in Calls() as
  // "<who> <path>", with " delete" for an agent's tier removal.
  // `effect`, when given, runs before the answer, as the peer's own work.
  void Answer(fakepeer::Server& server, std::string who, std::string_view path,
              fakepeer::Reply reply,
              std::function<void(const fakepeer::Received&)> effect = nullptr) {
    server.On(std::string(path), [this, who, reply, effect](const fakepeer::Received& r) {
      if (effect) effect(r);
      std::string call = who + " " + r.target;
      if (r.body.find(R"("delete":true)") != std::string::npos) call += " delete";
      std::lock_guard lock(calls_mu_);
      calls_.push_back(std::move(call));
      return reply;
    });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(calls_mu_);
    calls_.clear();
  }

  // The notices sent so far, in order: a marker notice is sent last and
  // read back with them, so that an absent notice needs no waiting.
  std::vector<qalmsg::AddModifyCloudAccountRequest> Notices() {
    constexpr qalmsg::CloudAccountIDT kMarker = 4'000'000'000u;
    EXPECT_EQ(pol2data::AddModifyCloudAccount(false, kMarker, 0), nullptr);
    std::vector<qalmsg::AddModifyCloudAccountRequest> out;
    for (std::size_t n = 1;; n = out.size() + 1) {
      auto read = cluster_.ReadBack(pol2data::kCloudAccountsTopic, n);
      out.clear();
      for (const auto& m : read) {
        qalmsg::AddModifyCloudAccountRequest r;
        EXPECT_EQ(jsoncodec::Decode(m.value.value_or(""), r), nullptr) << m.value.value_or("");
        out.push_back(r);
      }
      if (out.size() < n) {
        ADD_FAILURE() << "the marker notice did not come back";
        return out;
      }
      if (out.back().ClAcID == kMarker) {
        out.pop_back();
        return out;
      }
    }
  }
  // The bucket validations the data service received, as (account id,
  // bucket, region).
  std::vector<std::string> Validations() const {
    std::vector<std::string> out;
    for (const fakepeer::Received& r : data_.server().Requests()) {
      if (r.target != fakepeer::kDataValidateResrcName) continue;
      pol2data::ValidateCloudStorageResrcNameRequestT v;
      EXPECT_EQ(jsoncodec::Decode(r.Header(pol2data::kArgHeader), v), nullptr);
      out.push_back(std::to_string(v.ClAcID) + " " + v.ClAcName + " " + v.CloudStorageResrcName +
                    " " + v.Region);
    }
    return out;
  }
  // The stored row as text, to see that nothing was written.
  std::string Row(qalmsg::TierIDT id) {
    auto row = wyrsql::FindByIDInTiersJournal(db_, id);
    return row.ok() ? jsoncodec::Encode(*row) : Describe(row.err());
  }
  qalmsg::CloudAccountIDT AddAccount(const std::string& name) {
    auto a =
        wyrsql::AddToCloudAccount(db_, {name, "AWS", "https://s3:443", "r9", "", "k", "s", "", ""});
    EXPECT_THAT(a, wyrtest::IsOk());
    return a.ok() ? *a : 0;
  }
  qalmsg::PolicyIDT AddPolicy(const std::string& name) {
    auto p = wyrsql::AddToPoliciesJournalTx(db_, nullptr, {0, name, "d", 1, "{}", 0, 1});
    EXPECT_THAT(p, wyrtest::IsOk());
    return p.ok() ? p->PolicyID : 0;
  }
  // One migrated file of the tier in the metadata journal.
  void AddFile(qalmsg::TierIDT tier) {
    Exec(
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
        "VALUES ('f-" +
        std::to_string(tier) + "', " + std::to_string(tier) + ", 'root', 'a.txt', 1, '{}')");
  }
  int InUse() const { return db_.db().Stats().in_use; }

  testenv::ScopedTZ tz_{"Europe/Berlin"};
  // Before the fakes, whose scripts write them until the fakes stop.
  std::mutex calls_mu_;
  std::vector<std::string> calls_;
  fakepeer::FakeAgent agent_{fakepeer::FakeAgent::Options{.tls = false}};
  fakepeer::FakeDataService data_;
  fakepeer::FakeMetadataService metadata_;
  mockcluster::MockCluster cluster_;
};

// ---- runs ----

// The engine's database with its agent row pointed at a FakeAgent over plain
// HTTP, a Kafka mock cluster for the run events, and helpers to add runs and
// read rows and events.
class RunDBTest : public EngineDBTest {
 protected:
  void SetUp() override {
    EngineDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent_.emplace(fakepeer::FakeAgent::Options{.tls = false});
    Exec("UPDATE policy_agents SET host = '" + agent_->Host() + "'");
    qor2agent::SetForTest(qor2agent::MakeClient(nullptr, std::chrono::seconds(5)));
    mc_.emplace();
    mc_->CreateTopic(kReportingEventsTopic);
    SetRunEventOptions(*engine_, mc_->ProducerOptions());
  }
  void TearDown() override {
    engine_.reset();  // its tasks end before the peers go
    agent_.reset();
    qor2agent::SetForTest(nullptr);
    EngineDBTest::TearDown();
  }

  fakepeer::Server& agent() { return agent_->server(); }
  // Requests the agent received on one path.
  std::vector<fakepeer::Received> AgentRequests(std::string_view path) {
    std::vector<fakepeer::Received> out;
    for (auto& r : agent().Requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }

  qalmsg::RunIDT AddRun(qalmsg::TierIDT tier, const std::string& status = "running",
                        std::uint32_t instance = 1, wyrtime::Time start = Now()) {
    qalmsg::DbRunHistory r;
    r.Instance = instance;
    r.ClTierID = tier;
    r.StartTime = r.EndTime = r.LastUpdateTime = start;
    r.Status = status;
    r.TriggerSource = "manual";
    r.PolicyID = policy_;
    auto got = wyrsql::AddToRunHistoryJournal(db_, r);
    EXPECT_THAT(got, wyrtest::IsOk());
    return got.ok() ? got->ID : 0;
  }
  qalmsg::DbRunHistory Row(qalmsg::RunIDT id) {
    auto r = wyrsql::FindByRunIDInRunHistory(db_, id);
    EXPECT_THAT(r, wyrtest::IsOk());
    return r.ok() ? *r : qalmsg::DbRunHistory{};
  }
  int RunCount(qalmsg::TierIDT tier) {
    std::int64_t n = 0;
    EXPECT_EQ(db_.db()
                  .QueryRow("SELECT COUNT(*) FROM policy_runhistory WHERE cloudtierid = ?", tier)
                  .Scan(&n),
              nullptr);
    return static_cast<int>(n);
  }
  qalmsg::DbTier Tier(qalmsg::TierIDT id) {
    auto t = wyrsql::FindByIDInTiersJournal(db_, id);
    EXPECT_THAT(t, wyrtest::IsOk());
    return t.ok() ? *t : qalmsg::DbTier{};
  }

  // Every run event published so far: waits for `atLeast`, then up to
  // one second for more.
  std::vector<std::string> Events(std::size_t atLeast) {
    std::vector<std::string> out;
    for (auto& m : mc_->ReadBack(kReportingEventsTopic, atLeast)) {
      EXPECT_FALSE(m.key.has_value());
      out.push_back(m.value.value_or("<no value>"));
    }
    if (out.size() < atLeast) return out;
    auto more = mc_->ReadBack(kReportingEventsTopic, atLeast + 1, std::chrono::seconds(1));
    if (more.size() > out.size()) out.push_back(more.back().value.value_or("<no value>"));
    return out;
  }
  qalmsg::DbRunHistory Decoded(const std::string& event) {
    qalmsg::DbRunHistory r;
    EXPECT_EQ(jsoncodec::Decode(event, r), nullptr) << event;
    return r;
  }

  testenv::ScopedTZ tz_{"UTC"};
  std::optional<fakepeer::FakeAgent> agent_;
  std::optional<mockcluster::MockCluster> mc_;
};

// 2027-03-10 at this time of day, UTC.
inline wyrtime::Time At(int h, int m, int s, int day = 10) {
  return wyrtime::Date(2027, 3, day, h, m, s, 0, wyrtime::Zone::UTC());
}

}  // namespace policy::test
