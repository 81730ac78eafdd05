/*
 * Runs ModifyCloudTier against a test database, a fake data service and a cluster that carries the
 * notices. Each test adds its own tiers and then compares up to four results: the stored row, the
 * scheduler's jobs, the validations the data service received and the notices sent. Between them
 * the tests fix the order of the steps, from the data service's verdict through the refusals to
 * the write, the scheduler and the notice. Expected run times rest on a fixed clock and on Berlin
 * local time.
 */
#include "microservices/common/policy/tiermodify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/policy/testing.h"
#include "microservices/common/schedule/schedule.h"

namespace policy {
namespace {

using qalmsg::ModifyTierRequestT;
using test::Describe;
using wyrtime::Time;

// The start is in seconds after local midnight, so 57600 is 16:00, and the duration is in minutes.
constexpr char kDaily[] = R"({"type":"daily","starttime":"57600","duration":"30"})";
constexpr char kNone[] = R"({"type":"none"})";

Time UTC(int y, int mo, int d, int h, int mi) {
  return wyrtime::Date(y, mo, d, h, mi, 0, 0, wyrtime::Zone::UTC());
}
// To the second: the row's columns hold whole seconds.
std::string Text(const Time& t) { return t.UTC().Format("2006-01-02 15:04:05"); }

// Notices are compared as encoded JSON, so a difference in any encoded field shows up and a
// mismatch prints readably.
class TierModifyTest : public test::TierWorldTest {
 protected:
  std::string Notice(qalmsg::CloudAccountIDT account, qalmsg::TierIDT tier) {
    return jsoncodec::Encode(qalmsg::AddModifyCloudAccountRequest{true, account, tier});
  }
  std::vector<std::string> NoticeTexts() {
    std::vector<std::string> out;
    for (const auto& n : Notices()) out.push_back(jsoncodec::Encode(n));
    return out;
  }
};

// Each compared value is flagged but equal to what AddTier stored. The same schedule text clears
// its own flag, and the equal secondary volume passes the check that refuses a different one.
TEST_F(TierModifyTest, NoChangeWritesNothingAndSendsNothing) {
  const qalmsg::TierIDT t = AddTier(kDaily);
  const std::string before = Row(t);
  ModifyTierRequestT req;
  req.Schedule = kDaily;
  req.ScheduleChangeRequired = true;
  req.SecondaryVolume = "sec-vol-1";
  req.SecondaryVolumeChangeRequired = true;
  req.Active = 0;
  req.ActiveChangeRequired = true;
  req.PolicyID = policy_;
  req.PolicyChangeRequired = true;
  // Times and the YBR columns flagged alone are no change either.
  req.NextRunChangeRequired = true;
  req.ShadowVolumeChangeRequired = true;
  req.EpochChangeRequired = true;
  req.Epoch = "e1";
  EXPECT_EQ(Describe(ModifyCloudTier(*engine_, t, req)), "ok");
  EXPECT_EQ(Row(t), before);
  EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
  // Nothing was asked of the data service, because neither the account, the bucket nor the region
  // is flagged.
  EXPECT_TRUE(Validations().empty());
  EXPECT_TRUE(Notices().empty());
}

// The data service judges the account, bucket and region the tier will
// have: each flagged value, else the stored one.
TEST_F(TierModifyTest, ValidatesTheTupleTheTierWillHave) {
  const qalmsg::CloudAccountIDT other = AddAccount("acct-2");
  // A validation is recorded as the account's id and name followed by the bucket and the region,
  // so these prefixes only need the last two added.
  const std::string one = std::to_string(account_) + " acct-1 ";
  const std::string two = std::to_string(other) + " acct-2 ";
  struct Case {
    const char* name;
    bool account, bucket, region;
    const char* sent;  // after the account's id and name
  };
  const std::vector<Case> cases = {
      {"account and bucket", true, true, false, "b2 r1"},
      {"region only", false, false, true, "bucket r5"},
      {"account only", true, false, false, "bucket r1"},
      {"all three", true, true, true, "b2 r5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_.server().ClearRecords();
    // A new tier for each case, so an unflagged value is the one AddTier stores: bucket "bucket"
    // and region "r1".
    const qalmsg::TierIDT t = AddTier(kDaily);
    ModifyTierRequestT req;
    // All three values are set in every case and only the flags vary. An unflagged value that was
    // used anyway would show in the validation or in the row.
    req.CloudAccountID = other;
    req.CloudAccountChangeRequired = c.account;
    req.CloudStorageResrcName = "b2";
    req.CloudStorageResrcNameChangeRequired = c.bucket;
    req.Region = "r5";
    req.RegionNameChangeRequired = c.region;
    ASSERT_EQ(Describe(ModifyCloudTier(*engine_, t, req)), "ok");
    EXPECT_EQ(Validations(), std::vector<std::string>{(c.account ? two : one) + c.sent});
    auto row = wyrsql::FindByIDInTiersJournal(db_, t);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(
        std::to_string(row->CloudAccountID) + " " + row->CloudStorageResrcName + " " + row->Region,
        std::to_string(c.account ? other : account_) + " " + (c.bucket ? "b2" : "bucket") + " " +
            (c.region ? "r5" : "r1"));
  }
}

// One tier takes all the refusals in turn, which works only because none of them changes it; its
// row is compared with the first reading after each.
TEST_F(TierModifyTest, RefusalsWriteNothing) {
  const qalmsg::TierIDT t = AddTier(kDaily);
  const std::string before = Row(t);
  const std::string badSchedule = R"({"type":"hourly"})";
  struct Case {
    const char* name;
    ModifyTierRequestT req;
    std::string want;
  };
  std::vector<Case> cases;
  {
    ModifyTierRequestT r;
    r.CloudAccountID = 999;
    r.CloudAccountChangeRequired = true;
    cases.push_back(
        {"unknown account", r, "ErrUnknownClAccount|Queried cloud account not found in WYR"});
  }
  {
    // Policy 999 differs from the stored one, so the validator reports a change. The refusal comes
    // from the policy lookup, just before the write.
    ModifyTierRequestT r;
    r.PolicyID = 999;
    r.PolicyChangeRequired = true;
    cases.push_back({"unknown policy", r, "ErrUnknownPolicy|Queried policy not found in WYR"});
  }
  {
    // Two faults in one request show which is reported: the secondary volume is checked before the
    // schedule is decoded.
    ModifyTierRequestT r;
    r.SecondaryVolume = "other";
    r.SecondaryVolumeChangeRequired = true;
    r.Schedule = badSchedule;
    r.ScheduleChangeRequired = true;
    cases.push_back({"other secondary and a bad schedule", r,
                     "ErrVolumeModificationNotAllowed|Not allowed to modify Volume for Tier"});
  }
  {
    ModifyTierRequestT r;
    r.Schedule = badSchedule;
    r.ScheduleChangeRequired = true;
    cases.push_back({"bad schedule", r,
                     "ErrInputError|Error decoding schedule from JSON format for tier modify "
                     "request: 8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10/vol-1 with error "
                     "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: hourly"});
  }
  {
    ModifyTierRequestT r;
    // Valid JSON of a known type, but 9 is no day of the week, so it is refused on its range and
    // not on its form.
    r.Schedule = R"({"type":"weekly","startdate":"9","starttime":"0"})";
    r.ScheduleChangeRequired = true;
    cases.push_back({"schedule out of range", r,
                     "ErrInputError|Error decoding schedule from JSON format for tier modify "
                     "request: 8c5e1d1e-5a5b-4c1e-9a51-0c3d2a1b4f10/vol-1 with error "
                     "ErrInvalidSchedule: Error occurred converting schedule start date for "
                     "weekly schedule, Invalid start-date offset(9)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ModifyCloudTier(*engine_, t, c.req)), c.want);
    EXPECT_EQ(Row(t), before);
    EXPECT_EQ(InUse(), 0);
  }
  // Sends the unknown policy to an unknown tier. The tier is reported, since its row is read
  // first.
  EXPECT_EQ(Describe(ModifyCloudTier(*engine_, 999, cases[1].req)),
            "ErrUnknownClTier|Queried tier not found in QOR");

  // The data service's refusal comes back as it answered, before anything
  // else is judged.
  data_.server().Push(std::string(fakepeer::kDataValidateResrcName),
                      fakepeer::Reply::Json(R"({"error":"no such bucket"})", 400));
  // Had the policy been judged first, the error would be ErrUnknownPolicy and not the 400 from the
  // data service.
  ModifyTierRequestT bucket = cases[1].req;  // with the unknown policy
  bucket.CloudStorageResrcName = "b2";
  bucket.CloudStorageResrcNameChangeRequired = true;
  auto err = ModifyCloudTier(*engine_, t, bucket);
  ASSERT_NE(wyrerr::AsPeer(err), nullptr) << Describe(err);
  EXPECT_EQ(wyrerr::AsPeer(err)->GetHTTPError(), 400);
  EXPECT_EQ(Row(t), before);
  EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
  EXPECT_TRUE(Notices().empty());
}

TEST_F(TierModifyTest, AccountAndEncryptionOnlyWhileTheTierHoldsNoData) {
  const qalmsg::CloudAccountIDT other = AddAccount("acct-2");
  const qalmsg::TierIDT full = AddTier(kDaily);
  const qalmsg::TierIDT empty = AddTier(kDaily);
  AddFile(full);
  const std::string before = Row(full);
  // Two separate requests, so that the account and the encryption are each shown to reach the
  // in-use check without the other.
  ModifyTierRequestT enc;
  enc.Encryption = 1;
  enc.EncryptionChangeRequired = true;
  ModifyTierRequestT acct;
  acct.CloudAccountID = other;
  acct.CloudAccountChangeRequired = true;
  for (const ModifyTierRequestT& req : {enc, acct}) {
    EXPECT_EQ(Describe(ModifyCloudTier(*engine_, full, req)),
              "ErrClTierInUse|Cloud tier is in use, can't modify");
    EXPECT_EQ(Row(full), before);
    EXPECT_EQ(InUse(), 0);
    // The same request passes on the tier without data, so the file is what made the difference.
    // Both requests land on this tier, and its row must show both changes afterwards.
    EXPECT_EQ(Describe(ModifyCloudTier(*engine_, empty, req)), "ok");
  }
  auto row = wyrsql::FindByIDInTiersJournal(db_, empty);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Encryption, 1);
  EXPECT_EQ(row->CloudAccountID, other);

  // The bucket may change on a tier that holds data.
  ModifyTierRequestT bucket;
  bucket.CloudStorageResrcName = "b2";
  bucket.CloudStorageResrcNameChangeRequired = true;
  // A new bucket counts as a change without asking whether the tier is in use.
  EXPECT_EQ(Describe(ModifyCloudTier(*engine_, full, bucket)), "ok");
  EXPECT_NE(Row(full), before);
}

TEST_F(TierModifyTest, TheSchedulerFollowsTheStoredSchedule) {
  // 2027-03-10 14:00 UTC is 15:00 in Berlin; 57600 s is 16:00 there.
  const Time daily = UTC(2027, 3, 10, 15, 0);
  const Time dailyStop = UTC(2027, 3, 10, 15, 30);
  struct Case {
    const char* name;
    const char* from;
    bool entry;  // the tier has a scheduler entry before
    const char* to;
    bool entryAfter;
    Time start, stop;  // stored and in the entry
  };
  // The weekly case falls on Thursday 11 March at 01:00 in Berlin (3600 seconds), which is 00:00
  // UTC, and its 60 minutes end at 01:00 UTC. In "none to none" the text differs from the stored
  // one, so it is stored as a change although there is still no entry.
  const std::vector<Case> cases = {
      {"daily to none", kDaily, true, kNone, false, schedule::noTime(), schedule::noTime()},
      {"none to weekly", kNone, false,
       R"({"type":"weekly","startdate":"5","starttime":"3600","duration":"60"})", true,
       UTC(2027, 3, 11, 0, 0), UTC(2027, 3, 11, 1, 0)},
      {"none to none", kNone, false, R"({"type":"none","duration":""})", false, schedule::noTime(),
       schedule::noTime()},
      {"none to daily", kNone, false, kDaily, true, daily, dailyStop},
      {"weekly to daily", R"({"type":"weekly","startdate":"1","starttime":"0"})", true, kDaily,
       true, daily, dailyStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qalmsg::TierIDT t = AddTier(c.from);
    // The entry starts with January times that no case expects, so one that was merely kept would
    // fail the comparison below.
    if (c.entry)
      engine_->tierScheduler().AddNewSchedule(t, UTC(2027, 1, 1, 0, 0), UTC(2027, 1, 1, 1, 0));
    ModifyTierRequestT req;
    req.Schedule = c.to;
    req.ScheduleChangeRequired = true;
    ASSERT_EQ(Describe(ModifyCloudTier(*engine_, t, req)), "ok");
    auto row = wyrsql::FindByIDInTiersJournal(db_, t);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Schedule, c.to);
    // A schedule of "none" must also overwrite the stored times with no time.
    EXPECT_EQ(Text(row->NextRun), Text(c.start));
    EXPECT_EQ(Text(row->NextStopRun), Text(c.stop));
    std::vector<schedule::JobSchedule> entries;
    // The scheduler is shared by all cases and keeps the entries of earlier tiers, so the jobs are
    // filtered by this tier.
    for (const auto& j : engine_->tierScheduler().Jobs()) {
      if (j.clTierID == t) entries.push_back(j);
    }
    ASSERT_EQ(entries.size(), c.entryAfter ? 1u : 0u);
    if (c.entryAfter) {
      // The entry is compared exactly, unlike the row, whose times are compared as text to the
      // second.
      EXPECT_EQ(entries[0].nextTriggerTime, c.start);
      EXPECT_EQ(entries[0].nextStopTime, c.stop);
    }
  }
}

TEST_F(TierModifyTest, TheNoticeNamesTheRequestsAccount) {
  const qalmsg::CloudAccountIDT other = AddAccount("acct-2");
  const qalmsg::PolicyIDT pol = AddPolicy("pol-2");
  const qalmsg::TierIDT t = AddTier(kDaily);
  ModifyTierRequestT policyOnly;
  // CloudAccountID is left unset here, so the first notice names account 0 and not the account
  // stored with the tier.
  policyOnly.PolicyID = pol;
  policyOnly.PolicyChangeRequired = true;
  ASSERT_EQ(Describe(ModifyCloudTier(*engine_, t, policyOnly)), "ok");
  ModifyTierRequestT account;
  account.CloudAccountID = other;
  account.CloudAccountChangeRequired = true;
  ASSERT_EQ(Describe(ModifyCloudTier(*engine_, t, account)), "ok");
  // One notice for each stored change, in the order of the calls.
  EXPECT_EQ(NoticeTexts(), (std::vector<std::string>{Notice(0, t), Notice(other, t)}));
}

TEST_F(TierModifyTest, AFailedNoticeComesAfterTheChange) {
  const qalmsg::PolicyIDT pol = AddPolicy("pol-2");
  // The tier starts with "none" and has no entry, so the single job counted at the end can only
  // come from this modification.
  const qalmsg::TierIDT t = AddTier(kNone);
  cluster_.SetAllDown(true);
  ModifyTierRequestT req;
  req.PolicyID = pol;
  req.PolicyChangeRequired = true;
  req.Schedule = kDaily;
  req.ScheduleChangeRequired = true;
  // With the cluster down the notice fails and its error is returned, yet the new policy must be
  // in the row and the daily schedule in the scheduler.
  auto err = ModifyCloudTier(*engine_, t, req);
  ASSERT_NE(wyrerr::AsErrorT(err), nullptr) << Describe(err);
  EXPECT_EQ(wyrerr::AsErrorT(err)->Code(), wyrerr::ErrInternalError);
  auto row = wyrsql::FindByIDInTiersJournal(db_, t);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->PolicyID, pol);
  EXPECT_EQ(engine_->tierScheduler().Jobs().size(), 1u);
  EXPECT_EQ(InUse(), 0);
  cluster_.SetAllDown(false);
}

}  // namespace
}  // namespace policy
