#include "microservices/common/policy/tiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/policy/enginetest.h"
#include "shared/jsoncodec/jsoncodec.h"

namespace policy {
namespace {

using test::Describe;

TEST(TierConversionsTest, TierIDs) {
  struct Case {
    const char* text;
    const char* want;  // the id, or "code|message"
  };
  const std::vector<Case> cases = {
      {"0", "0"},
      {"2147483647", "2147483647"},
      {"007", "7"},
      {"2147483648", "ErrUnknownClTier|Cloud tier ID too big, incorrect ID: 2147483648"},
      {"18446744073709551615",
       "ErrUnknownClTier|Cloud tier ID too big, incorrect ID: 18446744073709551615"},
      {"18446744073709551616",
       "ErrUnknownClTier|Incorrect input for cloud tier ID: 18446744073709551616"},
      {"-1", "ErrUnknownClTier|Incorrect input for cloud tier ID: -1"},
      {"+1", "ErrUnknownClTier|Incorrect input for cloud tier ID: +1"},
      {"12a", "ErrUnknownClTier|Incorrect input for cloud tier ID: 12a"},
      {" 1", "ErrUnknownClTier|Incorrect input for cloud tier ID:  1"},
      {"", "ErrUnknownClTier|Incorrect input for cloud tier ID: "},
  };
  for (const Case& c : cases) {
    auto got = ConvertTierIDFromStr(c.text);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : Describe(got.err()), c.want) << c.text;
    // Only the parse failure carries the parser's error beneath it.
    if (!got.ok()) {
      const bool tooBig = std::string(c.want).find("too big") != std::string::npos;
      EXPECT_EQ(wyrerr::AsErrorT(got.err())->OrigErrs().empty(), tooBig) << c.text;
    }
  }
}

TEST(TierConversionsTest, RecallSetting) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "0"},
      {"0", "0"},
      {"3", "3"},
      {"4", "ErrInputError|Invalid input for bool level: 4"},
      {"255", "ErrInputError|Invalid input for bool level: 255"},
      {"256", "ErrInputError|Invalid input data for boolean setting: 256"},
      {"-1", "ErrInputError|Invalid input data for boolean setting: -1"},
      {"x", "ErrInputError|Invalid input data for boolean setting: x"},
  };
  for (const Case& c : cases) {
    auto got = ConvertPolicyTypeFromString(c.text);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : Describe(got.err()), c.want) << c.text;
    if (!got.ok()) {
      EXPECT_TRUE(wyrerr::AsErrorT(got.err())->OrigErrs().empty()) << c.text;
    }
  }
}

qalmsg::DbTierView ViewRow(std::string scheduleText) {
  qalmsg::DbTierView row;
  row.ID = 42;
  row.AgentName = "agent-1";
  row.PrimaryVolume = "P:";
  row.SecondaryVolume = "S:";
  row.TargetName = "acct-1";
  row.CloudStorageResrcName = "bucket";
  row.Region = "r1";
  row.Encryption = 1;
  row.Active = 0;
  row.PolicyName = "pol-1";
  row.IsRecall = 2;
  row.Schedule = std::move(scheduleText);
  row.ShadowVol = "SV:";
  return row;
}

TEST(TierConversionsTest, ViewFromRow) {
  TierView v;
  ASSERT_EQ(ConvertTierViewFromDbFormat(
                v, ViewRow(R"({"type":"weekly","startdate":"3","starttime":"60","duration":"5"})"
                           " trailing text is not read")),
            nullptr);
  EXPECT_EQ(jsoncodec::Encode(v),
            R"({"id":"42","agentname":"agent-1","primaryvolume":"P:","secondaryvolume":"S:",)"
            R"("cloudaccountname":"acct-1","cloudstorageresrcname":"bucket","region":"r1",)"
            R"("encryption":"1","active":"0","policyname":"pol-1","isrecall":"2",)"
            R"("schedule":{"type":"weekly","startdate":"3","starttime":"60","duration":"5"},)"
            R"("shadowvolume":"SV:"})");

  // Converting into a record that held another row's schedule keeps none
  // of its keys.
  ASSERT_EQ(ConvertTierViewFromDbFormat(v, ViewRow(R"({"type":"daily"})")), nullptr);
  EXPECT_EQ(jsoncodec::Encode(v.Schedule),
            R"({"type":"daily","startdate":"","starttime":"","duration":""})");

  for (const char* text :
       {"", "{", "nonsense", R"({"type":"Daily"})", R"({"type":"hourly"})", R"({"type":7})"}) {
    TierView bad;
    EXPECT_EQ(Describe(ConvertTierViewFromDbFormat(bad, ViewRow(text))),
              "ErrDBCorrupted|Error decoding schedule for cloudtier: 42, DB seems to be corrupted")
        << text;
  }
}

TEST(TierConversionsTest, StatusFromRowCopiesEveryField) {
  qalmsg::DbTierStatusView row;
  row.ID = 7;
  row.AgentName = "a";
  row.PrimaryVolume = "p";
  row.ShadowVolume = "s";
  row.Active = 1;
  row.NextRun = wyrtime::Date(2027, 1, 1, 0, 0, 0, 0, wyrtime::Zone::UTC());
  row.NextStopRun = wyrtime::Date(2027, 1, 1, 1, 0, 0, 0, wyrtime::Zone::UTC());
  row.LastRunID = 99;
  row.LastRunStatus = "completed";
  row.LastErrorDetails = "e";
  row.StartTime = wyrtime::Date(2027, 1, 1, 2, 0, 0, 0, wyrtime::Zone::UTC());
  row.EndTime = wyrtime::Date(2027, 1, 1, 3, 0, 0, 0, wyrtime::Zone::UTC());
  row.LastUpdateTime = wyrtime::Date(2027, 1, 1, 4, 0, 0, 0, wyrtime::Zone::UTC());
  row.FilesMigrated = 1;
  row.DataSize = 2;
  row.FilesDeleted = 3;
  row.DataSizeDeleted = 4;
  row.EstimatedSpace = 5;
  row.EstimateForRecall = 6;
  qalmsg::TierStatusView v;
  ConvertTierStatusViewFromDbFormat(v, row);
  // Same fields in the same order; only the last one's name differs.
  std::string want = jsoncodec::Encode(row);
  want.replace(want.find("EstimateForRecall"), 17, "EstimationType");
  EXPECT_EQ(jsoncodec::Encode(v), want);
}

class GlobalFilesPolicyTest : public test::EngineDBTest {};

TEST_F(GlobalFilesPolicyTest, IdOfTheMasterPolicy) {
  EXPECT_EQ(Describe(GetGlobalFilesPolicyID(*engine_).err()),
            "ErrUnknownPolicy|Queried policy not found in WYR");
  auto master = wyrsql::AddToPoliciesJournalTx(
      db_, nullptr, {0, std::string(wyrsql::kMasterPolicyName), "d", 1, "{}", 0, 1});
  ASSERT_TRUE(master.ok());
  auto got = GetGlobalFilesPolicyID(*engine_);
  ASSERT_TRUE(got.ok()) << Describe(got.err());
  EXPECT_EQ(*got, std::to_string(master->PolicyID));
  EXPECT_NE(*got, std::to_string(policy_));
}

}  // namespace
}  // namespace policy
