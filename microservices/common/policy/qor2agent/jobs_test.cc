/*
 * Runs policy jobs and the migration request against a fake agent, with real database rows behind
 * them. Each test writes agent, policy and tier rows through the fixture, calls the function under
 * test with the tier's id, then compares the returned error with the requests the fake recorded.
 * The agent's host is stored in its row, so a request reaches the fake only if that row was found.
 * The fake's records pile up within a test, so a count speaks for one call only after ClearRecords
 * or when nothing was sent before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "microservices/common/policy/qor2agent/jobs.h"
#include "microservices/common/policy/qor2agent/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qor2agent {
namespace {

using fakepeer::Reply;
using ::testing::IsEmpty;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

class JobsTest : public test::AgentDBTest {
 protected:
  // Counts from the last ClearRecords, not per call.
  size_t Sent() { return peer().Requests().size(); }
};

// Which recall settings start with which capability texts; a refusal sends
// nothing.
TEST_F(JobsTest, CapabilityGate) {
  // Split below at commas and not trimmed, these give "dryRun" and "other", then "dryrun", then
  // "a" and " dryRun" with a leading blank. Only the first list opens recall 2 and 3, so the match
  // is exact in both case and blanks.
  const std::string caps[] = {"dryRun,other", "dryrun", "a, dryRun"};
  for (int c = 0; c < 3; ++c) {
    std::string name = "agent" + std::to_string(c);
    std::vector<std::string> list;
    std::string_view rest = caps[c];
    // For "dryRun,other" the comma is at 6: the first six characters are added and rest becomes
    // "other". The text after the last comma is added behind the loop, so a text without a comma
    // still gives one entry.
    for (size_t at; (at = rest.find(',')) != std::string_view::npos; rest = rest.substr(at + 1)) {
      list.emplace_back(rest.substr(0, at));
    }
    list.emplace_back(rest);
    std::string id = AddAgent(name, agent_->Host(), list);
    qalmsg::PolicyIDT policy = AddPolicy("p" + std::to_string(c));
    for (std::uint8_t recall = 0; recall <= 4; ++recall) {
      SCOPED_TRACE(caps[c] + " recall " + std::to_string(recall));
      qalmsg::TierIDT tier = AddTier(id, policy, recall);
      // Settings 0 and 1 run on all three agents, 2 and 3 only on the first, and 4 on none, not
      // even on the agent that has the capability.
      bool want = recall <= 1 || (recall <= 3 && c == 0);
      // Without this, Sent() would also count the jobs of earlier settings.
      peer().ClearRecords();
      RunPolicyResult r = RunPolicy(tier, 9, 1, db_);
      if (want) {
        EXPECT_THAT(r.err, wyrtest::IsOk());
        EXPECT_EQ(r.detail, "");
        EXPECT_EQ(Sent(), 1u);
      } else {
        EXPECT_EQ(r.detail, "unsupported capabilities");
        EXPECT_THAT(r.err, HasCode(wyrerr::ErrUnsupportedAgentCapability));
        EXPECT_THAT(r.err, HasMessage("Error job not capable to run on agentId " + id +
                                      "  cloud tier: " + std::to_string(tier) + "\n"));
        EXPECT_THAT(r.err, HasCauses(IsEmpty()));
        EXPECT_EQ(Sent(), 0u);
      }
    }
  }
  // Settings 0, 1 and 4 read no agent row; 2 and 3 need one.
  qalmsg::DbTier orphan;
  // No agent has this id, so a lookup would fail. An ok result therefore proves that none was
  // made.
  orphan.AgentID = "id-gone";
  for (std::uint8_t recall : {0, 1, 4}) {
    orphan.IsRecall = recall;
    auto r = CheckIfJobIsCapable(orphan, db_);
    ASSERT_TRUE(r.ok());
    // Setting 4 gives an ok result holding false, not an error; turning that into a refusal is
    // left to RunPolicy.
    EXPECT_EQ(*r, recall <= 1);
  }
  orphan.IsRecall = 2;
  EXPECT_THAT(CheckIfJobIsCapable(orphan, db_).err(), HasCode(wyrerr::ErrUnknownAgent));
}

// The job as the agent receives it: "version" 1 whatever the row holds and
// the postfix rules as one string.
TEST_F(JobsTest, RunPolicyBody) {
  std::string id = AddAgent("fs01", agent_->Host());
  struct Case {
    const char* name;
    std::string rules;
    std::uint16_t version;
    std::string shadow;
    std::string want_rules;
  } cases[] = {
      {"two rules and an operator", test::kRules, 1, "",
       R"({\"components\":[{\"type\":\"operand\",\"args\":{\"rule\":\"fileName\",)"
       R"(\"condition\":\"match\",\"criteria\":\"*.tmp\"}},{\"type\":\"operand\",\"args\":)"
       R"({\"rule\":\"fileName\",\"condition\":\"match\",\"criteria\":\"a\\u0026b\"}},)"
       R"({\"type\":\"operator\",\"args\":{\"operator\":\"and\"}}]})"},
      {"no groups, version 3, YBR tier", R"({"groups":[]})", 3, "shadowvol",
       R"({\"components\":[]})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qalmsg::PolicyIDT policy = AddPolicy("pol" + std::to_string(n++), c.rules, c.version);
    // Recall 1 needs no capability, so the agent's default list is enough here, and the value can
    // be seen again as "isrecall" in the body.
    qalmsg::TierIDT tier = AddTier(id, policy, 1, c.shadow);
    peer().ClearRecords();
    wyrtest::LogCapture logs;
    RunPolicyResult r = RunPolicy(tier, 17, 2, db_);
    ASSERT_THAT(r.err, wyrtest::IsOk());
    auto reqs = peer().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/v1/jobs");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    // AddTier sets an epoch only on tiers with a shadow volume.
    std::string epoch = c.shadow.empty() ? "" : "epoch-7";
    // Both counters have already moved on: n was raised after naming the policy, and tiers_ is the
    // number of the volume just added. The first case thus expects "pol0" and "vol1".
    EXPECT_EQ(reqs[0].body, R"({"runId":17,"instance":2,"tierId":)" + std::to_string(tier) +
                                R"(,"primaryVolume":"vol)" + std::to_string(tiers_) +
                                R"(","policy":{"name":"pol)" + std::to_string(n - 1) +
                                R"(","version":1,"rules":")" + c.want_rules +
                                R"("},"isrecall":1,"shadowvolume":")" + c.shadow +
                                R"(","epoch":")" + epoch + R"("})");
    bool warned = logs.Text().find("level=\"error\" msg=\"Invalid policy version for tier: " +
                                   std::to_string(tier) + ", version: 3\"") != std::string::npos;
    // A row version of 3 is logged as an error, yet the job still goes out, with version 1.
    EXPECT_EQ(warned, c.version == 3);
    EXPECT_NE(logs.Text().find("HTTP response Status: 200 OK"), std::string::npos);
  }
}

// How the agent's answer reaches the caller: 204 is as good as 200, while 503 comes back as a peer
// error carrying the status and the body.
TEST_F(JobsTest, RunPolicyAnswers) {
  std::string id = AddAgent("fs01", agent_->Host());
  qalmsg::TierIDT tier = AddTier(id, AddPolicy("p"));
  Reply accepted;
  accepted.status = 204;
  peer().Push("/api/v1/jobs", accepted);
  EXPECT_EQ(RunPolicy(tier, 1, 1, db_).err, nullptr);
  Reply busy;
  busy.status = 503;
  busy.body = "busy";
  peer().Push("/api/v1/jobs", busy);
  RunPolicyResult r = RunPolicy(tier, 1, 1, db_);
  ASSERT_NE(wyrerr::AsPeer(r.err), nullptr);
  EXPECT_EQ(wyrerr::AsPeer(r.err)->GetHTTPError(), 503);
  EXPECT_EQ(wyrerr::AsPeer(r.err)->PeerError(), "busy");
  // The capability refusal fills detail; a failing answer leaves it empty.
  EXPECT_EQ(r.detail, "");
  // Rows that are not there fail before anything is sent.
  peer().ClearRecords();
  EXPECT_THAT(RunPolicy(9999, 1, 1, db_).err, HasCode(wyrerr::ErrUnknownClTier));
  // This tier and its policy exist, but the rules do not parse. They must be converted before the
  // body can be built, so the failure again comes before sending.
  qalmsg::TierIDT bad = AddTier(id, AddPolicy("broken", "{not json"));
  EXPECT_NE(RunPolicy(bad, 1, 1, db_).err, nullptr);
  EXPECT_EQ(Sent(), 0u);
}

// The migration starts from a completed run that is not an estimate, and is refused without a
// request when the tier has none.
TEST_F(JobsTest, YBRMigration) {
  std::string id = AddAgent("fs01", agent_->Host());
  qalmsg::PolicyIDT policy = AddPolicy("p");
  qalmsg::TierIDT tier = AddTier(id, policy, 0, "shadowvol");
  const std::string schedule = R"({"frequency":"daily","time":"01:00"})";
  const std::string none = "Error migrating data from ybr to cloud tier: " + std::to_string(tier) +
                           ". No completed jobs found.";
  // No run, then only a completed estimate run: nothing qualifies.
  wyrerr::Err err = RunYBR2QORMigration(tier, policy, schedule, db_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), none);
  AddRun(tier, policy, "completed", 1);
  AddRun(tier, policy, "failed");
  EXPECT_EQ(RunYBR2QORMigration(tier, policy, schedule, db_)->Error(), none);
  EXPECT_EQ(Sent(), 0u);

  qalmsg::RunIDT done = AddRun(tier, policy, "completed");
  // A newer run that is still going must not displace the completed one: lastRunID below is the id
  // in done.
  AddRun(tier, policy, "running");
  // The body carries the 42 passed here, not the policy id stored in the tier's row.
  ASSERT_EQ(RunYBR2QORMigration(tier, 42, schedule, db_), nullptr);
  auto reqs = peer().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/ybrtoqormigration");
  // The schedule travels as a JSON string, not as a nested object, hence its escaped quotes.
  // "vol1" is the first volume name the fixture hands out.
  EXPECT_EQ(reqs[0].body, R"({"primaryVolume":"vol1","shadowVolume":"shadowvol",)"
                          R"("epoch":"epoch-7","lastRunID":)" +
                              std::to_string(done) + R"(,"tierid":)" + std::to_string(tier) +
                              R"(,"policyid":42,"schedule":"{\"frequency\":\"daily\",)"
                              R"(\"time\":\"01:00\"}"})");
  Reply refused;
  refused.status = 409;
  refused.body = "no";
  peer().Push("/api/v1/ybrtoqormigration", refused);
  EXPECT_EQ(wyrerr::AsPeer(RunYBR2QORMigration(tier, 42, schedule, db_))->GetHTTPError(), 409);
}

}  // namespace
}  // namespace qor2agent
