#pragma once
// The run tests' world: the engine database of EngineDBTest with its
// agent row pointed at a FakeAgent over plain HTTP, a Kafka mock cluster
// for the run events, and helpers to add runs and read rows and events.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/policy/enginetest.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/runevents.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/mockcluster/mockcluster.h"
#include "testing/testenv/testenv.h"

namespace policy::test {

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
    EXPECT_TRUE(got.ok()) << got.err()->Error();
    return got.ok() ? got->ID : 0;
  }
  qalmsg::DbRunHistory Row(qalmsg::RunIDT id) {
    auto r = wyrsql::FindByRunIDInRunHistory(db_, id);
    EXPECT_TRUE(r.ok()) << r.err()->Error();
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
    EXPECT_TRUE(t.ok()) << t.err()->Error();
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
