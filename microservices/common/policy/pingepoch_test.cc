/*
 * Runs the ping-epoch task against a real database, two fake agents and a clock the tests move by
 * hand. The fixture writes certificates, sets up the agent client and then starts the agents; the
 * helpers store agents and tiers and read back what an agent received. Tests of the task follow
 * one pattern: wait for the ping at the agent, wait until the task sleeps on the clock, then
 * advance the time. Without the second wait, an advance could come before the task has set its
 * next tick.
 */
#include "microservices/common/policy/pingepoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/policy/qor2agent/client.h"
#include "microservices/common/policy/testing.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using namespace std::chrono_literals;

constexpr wyrtime::Duration kPeriod = 1h;

class PingEpochTest : public test::EngineDBTest {
 protected:
  void SetUp() override {
    test::EngineDBTest::SetUp();
    // ASSERT failures and skips in the base only leave the base's SetUp, so they are checked here
    // before anything is built on it.
    if (IsSkipped() || HasFatalFailure()) return;
    // The certificates must be in place before InitClient is given their directory.
    fakepeer::WriteCertsDir(certs_.path());
    ASSERT_EQ(qor2agent::InitClient(certs_.path().string()), nullptr);
    a_.emplace();
    b_.emplace();
  }
  void TearDown() override {
    // The task goes first, since a pass under way still uses the agents and the client released
    // below. The engine may be absent when the base's SetUp was skipped or failed.
    if (engine_) PingEpochStop(*engine_);
    a_.reset();
    b_.reset();
    qor2agent::SetForTest(nullptr);
    test::EngineDBTest::TearDown();
  }

  // Stores an agent and returns its ID, "id-" and the name, in the form TierOf expects.
  std::string AgentAt(const std::string& name, const std::string& host) {
    auto a = wyrsql::AddToAgentsListJournal(db_, "id-" + name, name, false, host, "f", {});
    EXPECT_THAT(a, wyrtest::IsOk());
    return "id-" + name;
  }
  void TierOf(const std::string& agentID, const std::string& shadow, const std::string& epoch) {
    qalmsg::DbTier t;
    t.AgentID = agentID;
    // The counter gives each tier a primary volume of its own: vol-1, vol-2 and so on.
    t.PrimaryVolume = "vol-" + std::to_string(++volumes_);
    t.SecondaryVolume = "";
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.PolicyID = policy_;
    t.Schedule = "{}";
    t.ShadowVolume = shadow;
    t.Epoch = epoch;
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    auto got = wyrsql::AddToTiersWithTx(db_, *tx, t);
    ASSERT_THAT(got, wyrtest::IsOk());
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  // Returns the bodies in the order the agent lists them, and checks on the way that each request
  // went to the ping path.
  static std::vector<std::string> Pings(const fakepeer::FakeAgent& agent) {
    std::vector<std::string> out;
    for (const fakepeer::Received& r : agent.server().Requests()) {
      EXPECT_EQ(r.target, fakepeer::kPingEpoch);
      out.push_back(r.body);
    }
    return out;
  }
  // One ping of agent a's one epoch per pass.
  void OneEpoch() { TierOf(AgentAt("a", a_->Host()), "SV1", "e1"); }

  testenv::TempDir certs_;
  // Optional, so the agents are made in SetUp once the certificates exist, and not together with
  // the fixture.
  std::optional<fakepeer::FakeAgent> a_, b_;
};

TEST_F(PingEpochTest, APassSendsEveryStoredEpochPastAnUnreachableAgent) {
  {
    // With no tiers stored, the pass still logs its empty list but announces no sending. The scope
    // ends this capture before the next one starts.
    wyrtest::LogCapture log;
    PingEpoch(*engine_);
    EXPECT_NE(log.Text().find("msg=\"Getting Epochs to Ping\""), std::string::npos);
    EXPECT_NE(log.Text().find("msg=\" Epochs to Ping []\""), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("Sending"), std::string::npos);
  }
  // The unreachable agent's tier comes first in the database's order.
  TierOf(AgentAt("down", "127.0.0.1:1"), "SV0", "e0");
  const std::string a = AgentAt("a", a_->Host());
  TierOf(a, "SV1", "e1");
  TierOf(a, "SV2", "e2");
  TierOf(a, "", "");  // a cloud tier
  TierOf(AgentAt("b", b_->Host()), "SV3", "e3");
  TierOf(AgentAt("c", "127.0.0.1:2"), "SV4", "e4");
  // A NULL shadow volume reads as an empty epoch.
  Exec("UPDATE policy_tiers SET shadowvolume = NULL WHERE epoch = 'e4'");

  wyrtest::LogCapture log;
  // Agent a gets e1 and e2 in one pass and b gets e3, though the ping to "down" fails first. The
  // tier with empty texts and the one of agent c are passed over.
  PingEpoch(*engine_);
  EXPECT_EQ(Pings(*a_), (std::vector<std::string>{R"({"shadowVol":"SV1","epoch":"e1"})",
                                                  R"({"shadowVol":"SV2","epoch":"e2"})"}));
  EXPECT_EQ(Pings(*b_), std::vector<std::string>{R"({"shadowVol":"SV3","epoch":"e3"})"});
  const std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"Sending  Epoch to Ping to agent  {AgentID:id-a AgentName:a "
                      "AgentHost:" +
                      a_->Host() + " VolumeName:SV1 Epoch:e1}\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=\"error\" msg=\"Error while sending http request to ping epoch in "
                      "agents for epoch  {id-down down 127.0.0.1:1 SV0 e0}\""),
            std::string::npos)
      << text;
  // Agent c's row still holds e4, but its NULL shadow volume makes the epoch read as empty, so no
  // ping is even tried.
  EXPECT_EQ(text.find("Sending  Epoch to Ping to agent  {AgentID:id-c"), std::string::npos);
  // The read must have given its connection back to the pool by the end of the pass.
  EXPECT_EQ(db_.db().Stats().in_use, 0);
}

TEST_F(PingEpochTest, AFailedReadSendsNothing) {
  OneEpoch();
  // Without the column the query itself fails, while the tier's row stays in place. An empty
  // result from an empty table would not test the error path.
  Exec("ALTER TABLE policy_tiers DROP COLUMN epoch");
  wyrtest::LogCapture log;
  PingEpoch(*engine_);
  EXPECT_TRUE(Pings(*a_).empty());
  EXPECT_NE(log.Text().find("level=\"error\" msg=\"Error while trying to epochs "),
            std::string::npos)
      << log.Text();
  // The list is logged after a failed read too, and it is empty.
  EXPECT_NE(log.Text().find("msg=\" Epochs to Ping []\""), std::string::npos);
}

TEST_F(PingEpochTest, TheTaskPingsAtStartAndOnEachTickUntilStopped) {
  OneEpoch();
  wyrtest::LogCapture log;
  PingEpochStart(*engine_, kPeriod);
  PingEpochStart(*engine_, kPeriod);  // running: no second task
  ASSERT_TRUE(a_->server().WaitFor(1));
  // A sleeper on the clock shows that the first pass is over and the first tick is set, one period
  // after that moment. Advancing sooner would move the whole grid.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Pings(*a_).size(), 1u);

  // One second short of the tick: the task must still be asleep and the agent must have no new
  // ping. The next second completes the period.
  clock_.Advance(kPeriod - 1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Pings(*a_).size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(a_->server().WaitFor(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Three periods at once are one pass, and the ticks keep their grid.
  clock_.Advance(3 * kPeriod);
  ASSERT_TRUE(a_->server().WaitFor(3));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Counted from the first pass, the time is now 4h, so the next tick is 5h. Stopping at 4h59m59s
  // must bring no fourth ping, which the count of 3 below confirms.
  clock_.Advance(kPeriod - 1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));

  PingEpochStop(*engine_);
  EXPECT_EQ(Pings(*a_).size(), 3u);
  // The stop must wake the task out of its sleep, although the clock has not reached the tick.
  EXPECT_EQ(clock_.Sleepers(), 0u);
  PingEpochStop(*engine_);  // once is enough
  const std::string text = log.Text();
  const auto start = text.find("msg=\"Pinging all epochs on policy start up \"");
  const auto started = text.find("msg=\"Pinged all epochs on start up\"");
  const auto timer = text.find("msg=\"Pinging all epochs by timer\"");
  const auto quit = text.find("level=\"error\" msg=\"Quitting ping epoch monitor\"");
  ASSERT_NE(start, std::string::npos) << text;
  EXPECT_LT(start, started);
  EXPECT_LT(started, timer);
  EXPECT_LT(timer, quit);
  // A text that is not found gives npos, the largest value, so the comparison above would pass
  // without the quit line. This check closes that gap.
  EXPECT_NE(quit, std::string::npos) << text;
}

TEST_F(PingEpochTest, APassLongerThanThePeriodIsFollowedByOnePass) {
  OneEpoch();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Whatever happens below, the agent answers before the task is stopped.
  struct Releaser {
    std::promise<void>& p;
    // Keeps the destructor from setting the promise again after the explicit call, which would
    // throw.
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } releaser{release};
  std::atomic<int> seen{0};
  a_->server().On(std::string(fakepeer::kPingEpoch), [&, released](const fakepeer::Received&) {
    // Only the second ping is held. The first has to finish so the task reaches its sleep, and the
    // later ones must be answered at once.
    if (++seen == 2) released.wait();
    return fakepeer::Reply{};
  });
  PingEpochStart(*engine_, kPeriod);
  ASSERT_TRUE(a_->server().WaitFor(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kPeriod);
  ASSERT_TRUE(a_->server().WaitFor(2));  // the second pass hangs at the agent
  // The second pass began at 1h and noted that time, so its next tick is 2h. The clock now goes to
  // 3h30m while the pass hangs, which puts the ticks at 2h and 3h in the past.
  clock_.Advance(kPeriod * 5 / 2);
  releaser();
  // The past tick at 2h is taken at once, and the one at 3h brings no pass of its own. This third
  // pass starts at 3h30m, so the tick after it is 4h.
  ASSERT_TRUE(a_->server().WaitFor(3));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Pings(*a_).size(), 3u);
  // The grid holds: the next tick is 4 periods after the first pass.
  clock_.Advance(kPeriod / 2);
  ASSERT_TRUE(a_->server().WaitFor(4));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  PingEpochStop(*engine_);
  EXPECT_EQ(Pings(*a_).size(), 4u);
}

TEST_F(PingEpochTest, AStopWaitsForThePingUnderWay) {
  OneEpoch();
  fakepeer::Reply slow;
  slow.delay = 300ms;
  // The delay keeps the first ping open in real time, long enough for the stop to be raised while
  // it waits for the answer.
  a_->server().Push(std::string(fakepeer::kPingEpoch), slow);
  wyrtest::LogCapture log;
  PingEpochStart(*engine_, kPeriod);
  // The request must have reached the agent before the stop, or the test would not show a ping
  // under way.
  ASSERT_TRUE(a_->server().WaitFor(1));
  PingEpochStop(*engine_);
  const std::string text = log.Text();
  const auto answered = text.find("Ping epoch request - HTTP response Status: 200 OK");
  ASSERT_NE(answered, std::string::npos) << text;
  // The answer is logged before the task quits, so the stop did not cut the request off.
  EXPECT_LT(answered, text.find("Quitting ping epoch monitor"));
  EXPECT_NE(text.find("msg=\"Pinged all epochs on start up\""), std::string::npos);
}

}  // namespace
}  // namespace policy
