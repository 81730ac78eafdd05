/*
 * Checks migrations, epoch reports and volume lists against a test database and a fake agent.
 * Tests build a tier, call one of the three functions and then compare the stored row, and for
 * migrations also the scheduler's jobs and the notices sent. Refusals are checked as much by what
 * stays unchanged as by the error text.
 */
#include "microservices/common/policy/ybrtiers.h"

#include <gtest/gtest.h>

#include <string>

#include "microservices/common/policy/testing.h"
#include "microservices/common/policy/tierviews.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;

// The start time is in seconds after midnight: 57600 / 3600 = 16, so 16:00, which in Berlin's
// winter time is 15:00 UTC.
constexpr char kDaily[] = R"({"type":"daily","starttime":"57600","duration":"30"})";
constexpr char kNone[] = R"({"type":"none"})";

class YBRTiersTest : public test::TierWorldTest {
 protected:
  // What makes the tier a YBR tier here is the shadow volume and epoch set by SQL; both must be
  // non-empty for the tests to see them cleared or kept.
  qalmsg::TierIDT AddYBR(const std::string& scheduleText = kNone) {
    const qalmsg::TierIDT t = AddTier(scheduleText);
    Exec("UPDATE policy_tiers SET shadowvolume = 'SV:', epoch = 'e0' WHERE id = " +
         std::to_string(t));
    return t;
  }
};

TEST_F(YBRTiersTest, ACompletedMigrationMakesACloudTier) {
  // A second policy, so that the row can show the change from the one the tier was created with.
  const qalmsg::PolicyIDT pol = AddPolicy("pol-2");
  const qalmsg::TierIDT t = AddYBR();
  ASSERT_EQ(Describe(UpdateYBRMigration(*engine_, t, pol, kDaily)), "ok");
  auto row = wyrsql::FindByIDInTiersJournal(db_, t);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->ShadowVolume, "");
  EXPECT_EQ(row->Epoch, "");
  EXPECT_EQ(row->PolicyID, pol);
  EXPECT_EQ(row->Schedule, kDaily);
  auto jobs = engine_->tierScheduler().Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].clTierID, t);
  // 16:00 in Berlin, stored and scheduled as the same instant.
  EXPECT_EQ(jobs[0].nextTriggerTime.UTC().Format("2006-01-02 15:04:05"), "2027-03-10 15:00:00");
  EXPECT_EQ(row->NextRun.UTC().Format("2006-01-02 15:04:05"), "2027-03-10 15:00:00");
  // With its shadow volume and epoch gone, the tier must also appear in the cloud tier view.
  auto cloud = GetAllCloudTiersView(*engine_);
  ASSERT_TRUE(cloud.ok());
  ASSERT_EQ(cloud->size(), 1u);
  EXPECT_EQ((*cloud)[0].ID, std::to_string(t));
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(jsoncodec::Encode(notices[0]),
            R"({"isAdd":true,"cloudAccountId":0,"tierId":)" + std::to_string(t) + "}");
}

TEST_F(YBRTiersTest, ARefusedMigrationLeavesTheYBRTier) {
  const qalmsg::TierIDT t = AddYBR();
  const std::string before = Row(t);
  struct Case {
    qalmsg::PolicyIDT policy;
    const char* schedule;
    const char* want;
  };
  // `want` is compared as a prefix, so "ErrInputError|" fixes the kind of error and leaves its
  // detail open.
  const Case cases[] = {
      {999, kDaily, "ErrUnknownPolicy|Queried policy not found in WYR"},
      {policy_, "{", "ErrInputError|"},
      // The stored policy and schedule: no change, the tier stays as it is.
      {policy_, kNone, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    const std::string got = Describe(UpdateYBRMigration(*engine_, t, c.policy, c.schedule));
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << got;
    // Holds for the "ok" case too: an unchanged policy and schedule leave even the shadow volume
    // and epoch in place, although the request flags them for clearing.
    EXPECT_EQ(Row(t), before);
    EXPECT_EQ(InUse(), 0);
  }
  EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
  // Outside the table because tier 999 has no row to compare before and after.
  EXPECT_EQ(Describe(UpdateYBRMigration(*engine_, 999, policy_, kDaily)),
            "ErrUnknownClTier|Queried tier not found in QOR");
}

TEST_F(YBRTiersTest, EpochReports) {
  const qalmsg::TierIDT ybr = AddYBR();
  const qalmsg::TierIDT cloud = AddTier(kNone);
  EXPECT_EQ(Describe(UpdateYBRTierData(*engine_, 999, "e1")),
            "ErrUnknownClTier|Queried tier not found in QOR");
  // The cloud tier is included because an epoch is stored without a check of the tier's kind.
  for (qalmsg::TierIDT t : {ybr, cloud}) {
    SCOPED_TRACE(t);
    ASSERT_EQ(Describe(UpdateYBRTierData(*engine_, t, "e1 with any text")), "ok");
    // The same epoch again changes no row: still success.
    ASSERT_EQ(Describe(UpdateYBRTierData(*engine_, t, "e1 with any text")), "ok");
    auto row = wyrsql::FindByIDInTiersJournal(db_, t);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Epoch, "e1 with any text");
  }
  EXPECT_EQ(InUse(), 0);
}

TEST_F(YBRTiersTest, VolumesComeAsTheAgentListsThem) {
  // The second volume has a lower-case key and lacks two fields: keys must match regardless of
  // case, and absent fields must read as false and empty.
  Answer(agent_.server(), "agent", fakepeer::kVolumes,
         fakepeer::Reply::Json(R"({"volumes":[{"VolName":"B:","TierExists":true,)"
                               R"("ShadowVolume":"SB:"},{"volname":"A:"}]})"));
  auto got = ListVolumes(*engine_, "agent-1", true, false, "/media");
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(*got, (std::vector<qalmsg::VolumeInfoT>{{"B:", true, "SB:"}, {"A:", false, ""}}));
  EXPECT_EQ(agent_.server().Requests().back().body,
            R"({"agentName":"agent-1","ybrpair":true,"tocheckmedia":false,)"
            R"("mediavolpath":"/media"})");

  EXPECT_EQ(Describe(ListVolumes(*engine_, "nobody", false, true, "").err()),
            "ErrUnknownAgent|Queried agent not found in WYR");
  // Only the first call reached the agent: an unknown name is refused before any request goes out.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"agent /api/v1/volumes"}));
}

}  // namespace
}  // namespace policy
