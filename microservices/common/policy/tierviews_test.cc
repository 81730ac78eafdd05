/*
 * Checks the tier lists, the single-tier lookup and the status list against rows written to the
 * test database. Tiers get explicit creation times, which fix the expected order, and a shadow
 * volume decides whether a tier belongs to the cloud or the YBR list. Undecodable schedules are
 * stored on purpose to show which reads they break. Some tests also check that no database
 * connection stays in use afterwards.
 */
#include "microservices/common/policy/tierviews.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/policy/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::Describe;

constexpr char kWeekly[] = R"({"type":"weekly","startdate":"3","starttime":"60","duration":"5"})";
// Leaves out all fields but the type; they come back as empty strings when the record is encoded.
constexpr char kDaily[] = R"({"type":"daily"})";

class TierViewsTest : public test::EngineDBTest {
 protected:
  // A tier created at `created`, a YBR tier when `shadow` is set.
  qalmsg::TierIDT Add(const std::string& scheduleText, const std::string& created,
                      const std::string& shadow = "") {
    // The helper sets neither creation time nor shadow volume as needed here, so both are patched
    // into the row afterwards.
    const qalmsg::TierIDT id = AddTier(scheduleText);
    Exec("UPDATE policy_tiers SET createtime = '" + created + "', shadowvolume = '" + shadow +
         "' WHERE id = " + std::to_string(id));
    return id;
  }
  static std::vector<std::string> IDs(const std::vector<TierView>& list) {
    std::vector<std::string> out;
    for (const TierView& v : list) out.push_back(v.ID);
    return out;
  }
  // A read that returns early, on an error or an unknown tier, must still give its connection back
  // to the pool.
  void ExpectNothingHeld() { EXPECT_EQ(db_.db().Stats().in_use, 0); }
};

TEST_F(TierViewsTest, NoTiers) {
  // The three functions can stand in one list because their signatures are identical; changing one
  // of them breaks this loop.
  for (auto list : {GetAllTiersView, GetAllCloudTiersView, GetAllYBRTiersView}) {
    auto got = list(*engine_);
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_TRUE(got->empty());
  }
  auto status = GetAllTiersStatus(*engine_);
  ASSERT_THAT(status, wyrtest::IsOk());
  EXPECT_TRUE(status->empty());
}

TEST_F(TierViewsTest, ListsNewestFirstAndSplitByShadowVolume) {
  const qalmsg::TierIDT oldest = Add(kWeekly, "2026-01-01 00:00:00");
  const qalmsg::TierIDT ybr = Add(kDaily, "2026-02-01 00:00:00", "SV:");
  const qalmsg::TierIDT newest = Add(kDaily, "2026-03-01 00:00:00");
  // Three different values, so that a mix-up between these columns would show in the encoded
  // record below.
  Exec("UPDATE policy_tiers SET encryption = 1, active = 0, isrecall = 2 WHERE id = " +
       std::to_string(oldest));
  const auto id = [](qalmsg::TierIDT t) { return std::to_string(t); };

  auto all = GetAllTiersView(*engine_);
  ASSERT_THAT(all, wyrtest::IsOk());
  // Newest first is the reverse of the order of insertion, so rows returned in insertion order
  // would fail here.
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{id(newest), id(ybr), id(oldest)}));
  // The oldest tier in full; the newer ones carry only their own schedule.
  EXPECT_EQ(jsoncodec::Encode(all->back()),
            R"({"id":")" + id(oldest) +
                R"(","agentname":"agent-1","primaryvolume":"vol-1","secondaryvolume":"sec-vol-1",)"
                R"("cloudaccountname":"acct-1","cloudstorageresrcname":"bucket","region":"r1",)"
                R"("encryption":"1","active":"0","policyname":"pol-1","isrecall":"2",)"
                R"("schedule":)" +
                kWeekly + R"(,"shadowvolume":""})");
  EXPECT_EQ(jsoncodec::Encode((*all)[0].Schedule),
            R"({"type":"daily","startdate":"","starttime":"","duration":""})");
  EXPECT_EQ((*all)[1].ShadowVolume, "SV:");
  // The full list carries both volumes for a YBR tier; the YBR list further down leaves the
  // secondary one empty for the same tier.
  EXPECT_EQ((*all)[1].SecondaryVolume, "sec-vol-2");

  auto cloud = GetAllCloudTiersView(*engine_);
  ASSERT_THAT(cloud, wyrtest::IsOk());
  EXPECT_EQ(IDs(*cloud), (std::vector<std::string>{id(newest), id(oldest)}));
  // The database layer reads the secondary volume of cloud tiers.
  for (const TierView& v : *cloud) {
    EXPECT_NE(v.SecondaryVolume, "") << v.ID;
    EXPECT_EQ(v.ShadowVolume, "") << v.ID;
  }

  auto ybrs = GetAllYBRTiersView(*engine_);
  ASSERT_THAT(ybrs, wyrtest::IsOk());
  ASSERT_EQ(IDs(*ybrs), (std::vector<std::string>{id(ybr)}));
  EXPECT_EQ((*ybrs)[0].ShadowVolume, "SV:");
  EXPECT_EQ((*ybrs)[0].SecondaryVolume, "");
}

TEST_F(TierViewsTest, OneTier) {
  const qalmsg::TierIDT t = Add(kWeekly, "2026-01-01 00:00:00");
  // The names match no tier, so success shows that only the id was used.
  auto byID = GetCloudTiersView(*engine_, false, t, "ignored", "ignored");
  ASSERT_THAT(byID, wyrtest::IsOk());
  EXPECT_EQ(byID->ID, std::to_string(t));
  EXPECT_EQ(byID->Schedule.StartDate, "3");
  // By name the id is not read.
  auto byName = GetCloudTiersView(*engine_, true, 999, "agent-1", "vol-1");
  ASSERT_THAT(byName, wyrtest::IsOk());
  EXPECT_EQ(jsoncodec::Encode(*byName), jsoncodec::Encode(*byID));

  // The names belong to an existing tier, so this fails only if the id alone decides; the next
  // check turns it round with a valid id and an unknown volume.
  EXPECT_EQ(Describe(GetCloudTiersView(*engine_, false, 999, "agent-1", "vol-1").err()),
            "ErrUnknownClTier|Queried tier not found in QOR");
  EXPECT_EQ(Describe(GetCloudTiersView(*engine_, true, t, "agent-1", "vol-9").err()),
            "ErrUnknownClTier|Queried tier not found in QOR");
  ExpectNothingHeld();
}

TEST_F(TierViewsTest, ABadScheduleFailsItsListsButNotTheStatus) {
  const qalmsg::TierIDT ybr = Add(kDaily, "2026-01-01 00:00:00", "SV:");
  const qalmsg::TierIDT good = Add(kDaily, "2026-02-01 00:00:00");
  for (const char* text : {"", "not json", R"({"type":"Daily"})"}) {
    SCOPED_TRACE(text);
    // Created later than the other two, the bad tier sorts first, so the lists fail while good
    // rows are still to come.
    const qalmsg::TierIDT bad = Add(text, "2026-03-01 00:00:00");
    const std::string corrupted =
        "ErrDBCorrupted|Error decoding schedule for cloudtier: " + std::to_string(bad) +
        ", DB seems to be corrupted";
    // The bad tier has no shadow volume, which puts it in these two lists and keeps it out of the
    // YBR one.
    for (auto list : {GetAllTiersView, GetAllCloudTiersView}) {
      auto got = list(*engine_);
      EXPECT_EQ(Describe(got.err()), corrupted);
    }
    EXPECT_EQ(Describe(GetCloudTiersView(*engine_, false, bad, "", "").err()), corrupted);
    // The YBR list does not hold it.
    auto ybrs = GetAllYBRTiersView(*engine_);
    ASSERT_THAT(ybrs, wyrtest::IsOk());
    EXPECT_EQ(IDs(*ybrs), (std::vector<std::string>{std::to_string(ybr)}));
    auto status = GetAllTiersStatus(*engine_);
    ASSERT_THAT(status, wyrtest::IsOk());
    // The YBR tier, the good one and the bad one: the status list does not decode schedules, so
    // the bad row counts like the others.
    EXPECT_EQ(status->size(), 3u);
    ExpectNothingHeld();
    // Without this the next round would hold two bad tiers, and both the expected id and the count
    // of three would be off.
    Exec("DELETE FROM policy_tiers WHERE id = " + std::to_string(bad));
  }
  // With the bad row gone the same list works again, so one row was the whole cause of the
  // failure.
  auto all = GetAllTiersView(*engine_);
  ASSERT_THAT(all, wyrtest::IsOk());
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{std::to_string(good), std::to_string(ybr)}));
}

TEST_F(TierViewsTest, StatusCarriesTheLatestRun) {
  const qalmsg::TierIDT idle = Add(kDaily, "2026-01-01 00:00:00");
  const qalmsg::TierIDT busy = Add(kDaily, "2026-02-01 00:00:00");
  qalmsg::DbRunHistory run;
  run.Instance = 1;
  run.ClTierID = busy;
  run.StartTime = wyrtime::Date(2027, 1, 1, 0, 0, 0, 0, wyrtime::Zone::UTC());
  run.Status = "completed";
  run.TriggerSource = "manual";
  run.PolicyID = policy_;
  ASSERT_TRUE(wyrsql::AddToRunHistoryJournal(db_, run).ok());
  // The same struct is inserted again as a second run. Both inserts pass the same StartTime, so
  // the start time alone cannot tell which run is the latest.
  run.Status = "running";
  run.FilesMigrated = 12;
  run.EstimateForRecall = 1;
  auto latest = wyrsql::AddToRunHistoryJournal(db_, run);
  ASSERT_TRUE(latest.ok());

  auto got = GetAllTiersStatus(*engine_);
  ASSERT_THAT(got, wyrtest::IsOk());
  ASSERT_EQ(got->size(), 2u);
  for (const qalmsg::TierStatusView& v : *got) {
    SCOPED_TRACE(v.ID);
    EXPECT_EQ(v.AgentName, "agent-1");
    // A tier without runs still appears, with run id 0 and fixed texts in place of a status and
    // error details.
    if (v.ID == idle) {
      EXPECT_EQ(v.LastRunID, 0u);
      EXPECT_EQ(v.LastRunStatus, "Yet to Start");
      EXPECT_EQ(v.LastErrorDetails, "None");
    } else {
      EXPECT_EQ(v.ID, busy);
      // The id of the second insert; getting the first run's id or its "completed" status would
      // mean the wrong run was picked.
      EXPECT_EQ(v.LastRunID, latest->ID);
      EXPECT_EQ(v.LastRunStatus, "running");
      EXPECT_EQ(v.FilesMigrated, 12u);
      // Comes from the run's EstimateForRecall, set to 1 above; the field has another name in the
      // view.
      EXPECT_EQ(v.EstimationType, 1);
    }
  }
}

}  // namespace
}  // namespace policy
