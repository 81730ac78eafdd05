/*
 * Exercises the tier conversions on values built in memory, with no database. Tables of cases pair
 * an input with the exact error code and message, so changing a message's wording in the
 * conversions breaks these tests. View and status records are compared through their JSON
 * encoding, which checks many fields in one expectation. The builders ViewRow and Request supply
 * valid data that single tests then vary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/policy/tiers.h"
#include "shared/jsoncodec/jsoncodec.h"

namespace policy {
namespace {

// "code|message", or "ok".
std::string Describe(const wyrerr::Err& err) {
  // An error that is not an ErrorT has no code, so its plain text is returned instead.
  if (!err) return "ok";
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e == nullptr ? err->Error() : e->Code().String() + "|" + e->Message();
}

TEST(TierConversionsTest, TierIDs) {
  struct Case {
    const char* text;
    const char* want;  // the id, or "code|message"
  };
  // The cases sit on both sides of two limits: 2^31, where the range check begins to refuse, and
  // 2^64, where the parser itself fails. Leading zeros are accepted and dropped, so "007" reads as
  // 7, while signs, spaces and trailing letters are refused.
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
    // Success and failure share one column: a parsed id is turned back into text and compared with
    // want just as a described error is.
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
  // 3 and 4 straddle the level check, 255 and 256 the eight-bit parse, which is why 255 and 256
  // expect different messages.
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
      // Unlike a tier id, this setting wraps no underlying error, not even when the parse fails.
      EXPECT_TRUE(wyrerr::AsErrorT(got.err())->OrigErrs().empty()) << c.text;
    }
  }
}

// Returns the row by value, so passing a call's result straight to ConvertTierViewFromDbFormat
// selects the moving overload. Encryption, Active and IsRecall get the different values 1, 0 and
// 2, so mixing them up would show.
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
  // Only the first JSON value of the stored text is decoded, so the words after the closing brace
  // must not cause an error.
  ASSERT_EQ(ConvertTierViewFromDbFormat(
                v, ViewRow(R"({"type":"weekly","startdate":"3","starttime":"60","duration":"5"})"
                           " trailing text is not read")),
            nullptr);
  // Fixes the key names and their order as well as the values: numbers come out as quoted text,
  // TargetName appears as cloudaccountname, and the schedule is a nested object, not a string.
  EXPECT_EQ(jsoncodec::Encode(v),
            R"({"id":"42","agentname":"agent-1","primaryvolume":"P:","secondaryvolume":"S:",)"
            R"("cloudaccountname":"acct-1","cloudstorageresrcname":"bucket","region":"r1",)"
            R"("encryption":"1","active":"0","policyname":"pol-1","isrecall":"2",)"
            R"("schedule":{"type":"weekly","startdate":"3","starttime":"60","duration":"5"},)"
            R"("shadowvolume":"SV:"})");

  // Converting into a record that held another row's schedule keeps none
  // of its keys.
  ASSERT_EQ(ConvertTierViewFromDbFormat(v, ViewRow(R"({"type":"daily"})")), nullptr);
  // v held a weekly schedule with startdate 3 and duration 5; both must now be empty, which holds
  // because each conversion decodes into a new schedule.
  EXPECT_EQ(jsoncodec::Encode(v.Schedule),
            R"({"type":"daily","startdate":"","starttime":"","duration":""})");

  // Covers empty text, JSON cut short, text that is no JSON, a type in the wrong letter case, an
  // unknown type and a number where text belongs. All give the same message, with the id 42 set by
  // ViewRow.
  for (const char* text :
       {"", "{", "nonsense", R"({"type":"Daily"})", R"({"type":"hourly"})", R"({"type":7})"}) {
    TierView bad;
    EXPECT_EQ(Describe(ConvertTierViewFromDbFormat(bad, ViewRow(text))),
              "ErrDBCorrupted|Error decoding schedule for cloudtier: 42, DB seems to be corrupted")
        << text;
  }
}

TEST(TierConversionsTest, StatusFromRowCopiesEveryField) {
  // The counters run from 1 to 6 and the times lie an hour apart, so two swapped fields would
  // change the encoded result.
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
  // Passing a named row selects the copying overload, which the test relies on: the row is encoded
  // afterwards and must still hold its texts.
  ConvertTierStatusViewFromDbFormat(v, row);
  // Same fields in the same order; only the last one's name differs.
  std::string want = jsoncodec::Encode(row);
  // 17 is the length of "EstimateForRecall". Renaming that key turns the row's encoding into the
  // one expected of the record, so a field added to only one of the two types fails here.
  want.replace(want.find("EstimateForRecall"), 17, "EstimationType");
  EXPECT_EQ(jsoncodec::Encode(v), want);
}

// A request that passes every check as it stands, so a test can spoil one field and know that this
// field caused the error. Encryption and Active are not set, which leaves the conversion to apply
// its defaults of 0 and 1.
qalmsg::CreateTierRequestT Request() {
  qalmsg::CreateTierRequestT r;
  // Upper case on purpose: the row must hold the lower-case form, while error messages repeat this
  // spelling.
  r.AgentID = "8C5E1D1E-5A5B-4C1E-9A51-0C3D2A1B4F10";
  r.PrimaryVolume = "P:";
  r.SecondaryVolume = "";
  r.CloudAccountID = "7";
  r.CloudStorageResrcName = "bkt";
  r.Region = "r2";
  r.PolicyID = "9";
  // The uneven spaces matter, since they would be lost if the schedule were encoded again before
  // being stored.
  r.Schedule = R"({"type":"daily", "starttime":"60"} )";
  r.ShadowVol = "SV:";
  return r;
}

TEST(TierConversionsTest, ARequestIntoItsRow) {
  qalmsg::DbTier row;
  // The id must be reset to 0, whereas Epoch is not touched by the conversion and must survive.
  row.ID = 5;
  row.Epoch = "kept";
  auto req = Request();
  req.IsRecall = true;
  ASSERT_EQ(ConvertCreateTierRequestToDbFormat(row, req), nullptr);
  EXPECT_EQ(row.ID, 0u);
  EXPECT_EQ(row.AgentID, "8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10");
  EXPECT_EQ(row.CloudAccountID, 7u);
  EXPECT_EQ(row.PolicyID, 9u);
  EXPECT_EQ(row.Encryption, 0);
  EXPECT_EQ(row.Active, 1);
  // The request's true becomes the number 1.
  EXPECT_EQ(row.IsRecall, 1);
  EXPECT_EQ(row.Schedule, req.Schedule);  // as given, not re-encoded
  EXPECT_EQ(row.ShadowVolume, "SV:");
  EXPECT_EQ(row.Epoch, "kept");
}

TEST(TierConversionsTest, TheFirstBadFieldFailsTheRequest) {
  struct Case {
    const char* name;
    void (*change)(qalmsg::CreateTierRequestT&);
    const char* want;
  };
  // Limits are tested in pairs, the largest accepted size and one more: 16 and 17 bytes for
  // volumes, 64 and 65 characters for bucket and region, 256 and 257 for the shadow volume. For
  // the settings, "2" is readable but too high, while "x" and "256" are unreadable.
  const std::vector<Case> cases = {
      {"16-byte volumes",
       [](auto& r) { r.PrimaryVolume = r.SecondaryVolume = std::string(16, 'v'); }, "ok"},
      {"17-byte primary", [](auto& r) { r.PrimaryVolume = std::string(17, 'p'); },
       "ErrVolumeNameTooBig|Primary volume name too big to fit: Name: ppppppppppppppppp"},
      {"17-byte secondary", [](auto& r) { r.SecondaryVolume = std::string(17, 's'); },
       "ErrVolumeNameTooBig|Secondary volume name too big to fit: Name: sssssssssssssssss"},
      {"not an agent id", [](auto& r) { r.AgentID = "agent-1"; },
       "ErrUnknownAgent|Incorrect input format for AgentID"},
      {"bad account", [](auto& r) { r.CloudAccountID = "x"; },
       "ErrUnknownClAccount|Incorrect input for cloud account ID: x"},
      {"encryption 1", [](auto& r) { r.Encryption = "1"; }, "ok"},
      {"encryption 2", [](auto& r) { r.Encryption = "2"; },
       "ErrInputError|Invalid input for encryption level: 2"},
      {"encryption x", [](auto& r) { r.Encryption = "x"; },
       "ErrInputError|Invalid input data for encryption setting: x"},
      {"active 0", [](auto& r) { r.Active = "0"; }, "ok"},
      {"active 2", [](auto& r) { r.Active = "2"; },
       "ErrInputError|Invalid input for cloud tier active setting: 2"},
      {"active 256", [](auto& r) { r.Active = "256"; },
       "ErrInputError|Invalid input data for cloud tier active setting: 256"},
      {"bad policy", [](auto& r) { r.PolicyID = "-1"; },
       "ErrUnknownPolicy|Incorrect input for policyID: -1"},
      {"bad schedule", [](auto& r) { r.Schedule = R"({"type":"hourly"})"; },
       "ErrInputError|Error decoding schedule from JSON format for tier create request: "
       "8C5E1D1E-5A5B-4C1E-9A51-0C3D2A1B4F10/P:"},
      {"empty schedule", [](auto& r) { r.Schedule = ""; },
       "ErrInputError|Error decoding schedule from JSON format for tier create request: "
       "8C5E1D1E-5A5B-4C1E-9A51-0C3D2A1B4F10/P:"},
      // The stored texts at their columns' widths, and one character more.
      {"64-character bucket", [](auto& r) { r.CloudStorageResrcName = std::string(64, 'b'); },
       "ok"},
      {"65-character bucket", [](auto& r) { r.CloudStorageResrcName = std::string(65, 'b'); },
       "ErrInputError|bucketname is too long: 65 characters, at most 64"},
      {"64-character region", [](auto& r) { r.Region = std::string(64, 'r'); }, "ok"},
      {"65-character region", [](auto& r) { r.Region = std::string(65, 'r'); },
       "ErrInputError|region is too long: 65 characters, at most 64"},
      {"256-character shadow volume", [](auto& r) { r.ShadowVol = std::string(256, 's'); }, "ok"},
      {"257-character shadow volume", [](auto& r) { r.ShadowVol = std::string(257, 's'); },
       "ErrInputError|shadowvolume is too long: 257 characters, at most 256"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new valid request and a new row, so no change carries over to the
    // next.
    auto req = Request();
    c.change(req);
    qalmsg::DbTier row;
    EXPECT_EQ(Describe(ConvertCreateTierRequestToDbFormat(row, req)), c.want) << c.name;
  }
  // Fields before the failing one are filled, the ones after it are not.
  auto req = Request();
  // Active is checked after the region is copied and before the policy id is parsed, so it splits
  // the row into a filled and an unfilled part.
  req.Active = "2";
  qalmsg::DbTier row;
  ASSERT_NE(ConvertCreateTierRequestToDbFormat(row, req), nullptr);
  EXPECT_EQ(row.Region, "r2");
  // The request's policy id is "9", so 0 shows that the conversion returned before reaching it.
  EXPECT_EQ(row.PolicyID, 0u);
}

}  // namespace
}  // namespace policy
