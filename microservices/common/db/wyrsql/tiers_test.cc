/*
 * Exercises the tier journal's writes, its single reads and the list, status and epoch reads
 * against a live database. The fixture creates the journals in the order of their references and
 * seeds agents, an account and two policies; tests then add tiers in committed transactions and
 * use raw SQL to set or inspect what the operations do not expose. Helper reads go through the
 * pool, not through a test's open transaction, so they show committed data only, and the commit
 * and rollback checks depend on that. Later tests replace views, lock a table or kill the
 * connection to see how the reads answer.
 */
#include "microservices/common/db/wyrsql/tiers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tierviews.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::finiCloudTiersJournal;
using internal::initAgentsListJournal;
using internal::initCloudAccountJournal;
using internal::initPolicyJournal;
using internal::initRunHistoryJournal;
using internal::initTiersJournal;
using internal::ToDBTime;

namespace {

using ::testing::StartsWith;
using wyrtest::HasText;
using wyrtest::IsOk;

using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

using namespace std::chrono_literals;
using qalmsg::DbTier;
using qalmsg::ModifyTierRequestT;
using qalmsg::TierIDT;
using test::OpenOn;

// The fraction is zero because the columns are compared to the second.
wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s) {
  return wyrtime::Date(y, mo, d, h, mi, s, 0, wyrtime::Zone::UTC());
}

// A database of its own with the journals a tier needs, an agent pair, a
// cloud account and two policies.
class TiersTest : public test::DatabaseTest {
 protected:
  TiersTest() : DatabaseTest("tiers") {}
  void Prepare() override {
    // Tiers reference accounts, agents and policies, and runs reference tiers, so this order lets
    // each table find its parents.
    for (auto init : {initCloudAccountJournal, initAgentsListJournal, initPolicyJournal,
                      initTiersJournal, initRunHistoryJournal}) {
      ASSERT_EQ(init(db_), nullptr);
    }
    Seed();
  }

  // The two agents differ in name, host, port and cluster flag, so a row joined to the wrong agent
  // shows.
  void Seed() {
    ASSERT_TRUE(
        AddToAgentsListJournal(db_, "agent-id-1", "agent-1", false, "h1:8000", "f1", {}).ok());
    ASSERT_TRUE(AddToAgentsListJournal(db_, "agent-id-2", "agent-2", true, "h2", "f2", {}).ok());
    qalmsg::NewCloudAccountT acct{"acct-1", "AWS", "https://s3:443", "r1", "", "kid", "sk", "", ""};
    auto a = AddToCloudAccount(db_, acct);
    ASSERT_THAT(a, IsOk());
    // The account and policy ids come from the database and are kept for the tests, which do not
    // assume their values.
    account_ = *a;
    for (const char* name : {"pol-1", "pol-2"}) {
      auto p = AddToPoliciesJournalTx(db_, nullptr, {0, name, "d", 1, "{}", 0, 1});
      ASSERT_THAT(p, IsOk());
      // The order of the names fixes the positions: policies_[0] is pol-1 and policies_[1] is
      // pol-2.
      policies_.push_back(p->PolicyID);
    }
  }

  // Builds a tier in memory only. ID stays unset because the insert does not read it, and Epoch
  // stays empty; tests overwrite the fields they are about.
  DbTier Tier(std::string agent, std::string volume, std::string shadow = "") {
    DbTier t;
    t.AgentID = std::move(agent);
    t.PrimaryVolume = std::move(volume);
    // Built from the field, since `volume` was moved from on the line before.
    t.SecondaryVolume = "sec-" + t.PrimaryVolume;
    t.CloudAccountID = account_;
    t.CloudStorageResrcName = "bucket";
    t.Region = "r1";
    t.Encryption = 1;
    t.Active = 1;
    t.PolicyID = policies_[0];
    // A value of 2 cannot be mistaken for Encryption or Active, which are both 1.
    t.IsRecall = 2;
    t.Schedule = R"({"type":"daily","starttime":"3600"})";
    t.NextRun = UTC(2027, 3, 14, 16, 0, 0);
    t.NextStopRun = UTC(2027, 3, 14, 18, 0, 0);
    t.ShadowVolume = std::move(shadow);
    return t;
  }

  // Adds and commits.
  TierIDT Add(const DbTier& t) {
    // EXPECT is used because ASSERT needs a function returning void. A failure therefore returns
    // 0, which is why callers that depend on the row compare the id with 0.
    auto tx = db_.Begin();
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return 0;
    auto got = AddToTiersWithTx(db_, *tx, t);
    EXPECT_THAT(got, IsOk());
    EXPECT_EQ(tx->Commit(), nullptr);
    return got.ok() ? got->ID : 0;
  }

  std::int64_t Count(const std::string& where = "1 = 1") {
    // Starting at -1 keeps a failed scan from looking like an empty table.
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow("SELECT COUNT(*) FROM policy_tiers WHERE " + where).Scan(&n),
              nullptr);
    return n;
  }
  // `expr` goes into the statement as text, so it can be an expression. Times are read as
  // CAST(nextrun AS CHAR), which shows the stored wall clock without a zone conversion in the
  // client.
  std::string Column(TierIDT id, const std::string& expr) {
    std::optional<std::string> v;
    EXPECT_EQ(db_.db().QueryRow("SELECT " + expr + " FROM policy_tiers WHERE id = ?", id).Scan(&v),
              nullptr);
    return v.value_or("NULL");
  }
  // One run of a tier, with a status and the figures derived from `n`.
  void AddRun(TierIDT tier, const std::string& status, int n) {
    // The figures are ten times apart so that swapped columns show. For n = 3 the run starts at
    // 10:03, ends at 11:03 and was updated at 12:03, with 3 files, sizes and counts of 30, 300,
    // 3000 and 30000, a recall flag of 3 % 2 = 1 and the error text "err-3".
    auto r = db_.db().Exec(
        "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
        "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, "
        "datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall, policyid) "
        "VALUES (1, ?, ?, ?, ?, ?, ?, 'scheduler', '', ?, ?, ?, ?, ?, ?, ?)",
        tier, ToDBTime(UTC(2027, 1, 1, 10, n, 0)), ToDBTime(UTC(2027, 1, 1, 11, n, 0)),
        ToDBTime(UTC(2027, 1, 1, 12, n, 0)), status, "err-" + std::to_string(n), n, n * 10, n * 100,
        n * 1000, n * 10000, n % 2, policies_[0]);
    ASSERT_THAT(r, IsOk());
  }

  qalmsg::CloudAccountIDT account_ = 0;
  std::vector<qalmsg::PolicyIDT> policies_;
};

TEST_F(TiersTest, AddedTierReadsBack) {
  DbTier t = Tier("agent-id-1", "vol1", "");
  const TierIDT id = Add(t);
  ASSERT_NE(id, 0u);

  auto byID = FindByIDInTiersJournal(db_, id);
  ASSERT_THAT(byID, IsOk());
  // Add leaves its argument alone, so the expected record is the same tier with the id it
  // returned.
  DbTier want = t;
  want.ID = id;
  EXPECT_EQ(vfmt::Sprintf("%v", *byID), vfmt::Sprintf("%v", want));

  // The read by agent and volume leaves both run times zero.
  auto byPair = FindByTierInTiersJournal(db_, "agent-id-1", "vol1");
  ASSERT_THAT(byPair, IsOk());
  want.NextRun = wyrtime::Time();
  want.NextStopRun = wyrtime::Time();
  EXPECT_EQ(vfmt::Sprintf("%v", *byPair), vfmt::Sprintf("%v", want));

  // NULL columns read as zero and empty.
  Exec(
      "UPDATE policy_tiers SET nextstoprun = NULL, schedule = NULL, epoch = NULL, "
      "shadowvolume = NULL");
  auto nulls = FindByIDInTiersJournal(db_, id);
  ASSERT_THAT(nulls, IsOk());
  EXPECT_TRUE(nulls->NextStopRun.IsZero());
  EXPECT_EQ(nulls->Schedule, "");
  EXPECT_EQ(nulls->ShadowVolume, "");
  // NextRun was not set to NULL, so a value here shows that only the NULL columns turned to zero.
  EXPECT_FALSE(nulls->NextRun.IsZero());
}

TEST_F(TiersTest, FailedInsertsSayWhy) {
  // Committed before the cases run, because the check after a failed insert reads outside the
  // caller's transaction and would not see an open one.
  ASSERT_NE(Add(Tier("agent-id-1", "vol1")), 0u);
  // The server refuses both inserts, and the follow-up check tells them apart. The stored pair
  // becomes ErrDuplicateClTier; the unknown agent matches no stored pair and stays a general
  // failure with the insert's details.
  struct Case {
    const char* what;
    DbTier tier;
    wyrerr::ErrorCodeT code;
    std::string message;
  } cases[] = {
      {"same agent and volume", Tier("agent-id-1", "vol1"), wyrerr::ErrDuplicateClTier,
       "Tier exists with same agent:volume pair, Agent: \"agent-id-1\", PRI: vol1"},
      {"unknown agent", Tier("agent-id-9", "vol1"), wyrerr::ErrDBAccessFailed,
       "Error adding tier to QOR, Agent: \"agent-id-9\", PRI: vol1, SEC: sec-vol1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A transaction per case, so one failed insert cannot influence the next.
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    auto got = AddToTiersWithTx(db_, *tx, c.tier);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.err(), HasCode(c.code));
    EXPECT_THAT(got.err(), HasMessage(c.message));
    EXPECT_THAT(got.err(), HasCauses(SizeIs(1u)));  // the insert's own error
    // The transaction holds no new row.
    std::int64_t n = -1;
    ASSERT_EQ(tx->QueryRow("SELECT COUNT(*) FROM policy_tiers").Scan(&n), nullptr);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(tx->Rollback(), nullptr);
  }
  // The same volume of another agent is another tier.
  EXPECT_NE(Add(Tier("agent-id-2", "vol1")), 0u);
}

TEST_F(TiersTest, ReadsAndDeleteOfMissingTiers) {
  // The table is empty, so no tier can have id 99.
  auto byID = FindByIDInTiersJournal(db_, 99);
  EXPECT_THAT(
      byID.err(),
      HasText("ErrUnknownClTier: Queried tier not found in QOR, No rows found with tier ID: 99"));
  auto byPair = FindByTierInTiersJournal(db_, "agent-id-1", "nope");
  EXPECT_THAT(byPair.err(),
              HasText("ErrUnknownClTier: Queried tier not found in QOR, No rows found with tier "
                      "agent-id-1:nope"));

  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  // No row deleted and no statement error: no underlying error.
  EXPECT_THAT(DeleteFromTiersWithTx(db_, *tx, 99),
              HasText("ErrUnknownClTier: Requested cloud tier not found in QOR"));
  ASSERT_EQ(tx->Rollback(), nullptr);

  // A missing table is a failed read, not an unknown tier.
  Exec("DROP VIEW policy_tiers_view");
  // Renamed rather than dropped, since the server refuses to drop a table that policy_runhistory
  // still references.
  Exec("RENAME TABLE policy_tiers TO gone");
  EXPECT_THAT(FindByIDInTiersJournal(db_, 1).err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(FindByTierInTiersJournal(db_, "a", "v").err(),
              HasCode(wyrerr::ErrInitDBFailed));  // its statement is prepared on each call
}

TEST_F(TiersTest, DeleteInsideTheTransaction) {
  // Two tiers of one agent, so the counts below show that only the named row goes.
  const TierIDT keep = Add(Tier("agent-id-1", "vol1"));
  const TierIDT gone = Add(Tier("agent-id-1", "vol2"));
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_EQ(DeleteFromTiersWithTx(db_, *tx, gone), nullptr);
  EXPECT_EQ(Count(), 2);  // not yet committed
  ASSERT_EQ(tx->Commit(), nullptr);
  // The pool sees the deletion only now, after the commit.
  EXPECT_EQ(Count(), 1);
  EXPECT_THAT(FindByIDInTiersJournal(db_, gone).err(), HasCode(wyrerr::ErrUnknownClTier));

  // A tier that runs still name is kept by the foreign key: a failed
  // delete with the statement's error, not an unknown tier.
  AddRun(keep, "completed", 1);
  auto tx2 = db_.Begin();
  ASSERT_TRUE(tx2.ok());
  wyrerr::Err err = DeleteFromTiersWithTx(db_, *tx2, keep);
  EXPECT_THAT(err, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(err, HasMessage("Error occurred during DB access for delete"));
  // The one cause is the statement's own error; a delete that merely finds no row has none.
  EXPECT_THAT(err, HasCauses(SizeIs(1u)));
  ASSERT_EQ(tx2->Rollback(), nullptr);
}

TEST_F(TiersTest, ModifyOutcomes) {
  const TierIDT id = Add(Tier("agent-id-1", "vol1"));
  // Used three times: once to store "renamed", once on an unknown id and once more on the same
  // tier, when it has nothing left to change.
  ModifyTierRequestT sec;
  sec.SecondaryVolume = "renamed";
  sec.SecondaryVolumeChangeRequired = true;
  ModifyTierRequestT badAccount;
  // No account has id 999, so the foreign key refuses the update and the statement itself fails.
  badAccount.CloudAccountID = 999;
  badAccount.CloudAccountChangeRequired = true;

  // Must come before the cases: the third one expects the values to be stored already.
  ASSERT_EQ(ModifyInTiersJournal(db_, id, sec), nullptr);
  EXPECT_EQ(Column(id, "secondaryvolume"), "renamed");

  // An update that affects no row can mean a missing tier or unchanged values, and the second and
  // third cases show the two being told apart. The first uses the unknown id 77 and still
  // succeeds, which proves that no statement was sent.
  struct Case {
    const char* what;
    TierIDT id;
    ModifyTierRequestT change;
    std::string error;  // "" for success; else the text up to the driver's
  } cases[] = {
      {"no flag, unknown id: nothing sent", 77, {}, ""},
      {"unknown id", 77, sec, "ErrUnknownClTier: Requested tier not found in QOR, tier ID: 77"},
      {"the stored values again change no row", id, sec,
       "ErrDBAccessFailed: Error updating tier in QOR, ID: " + std::to_string(id) +
           ", No rows effected"},
      {"a failed statement", id, badAccount,
       "ErrDBAccessFailed: Error updating tier in QOR, tier ID " + std::to_string(id) +
           " with error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wyrerr::Err err = ModifyInTiersJournal(db_, c.id, c.change);
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      // Only the start is compared, because the text after it comes from the database driver.
      EXPECT_THAT(err, HasText(StartsWith(c.error)));
    }
  }

  // Inside a transaction: seen there, gone with the rollback.
  ModifyTierRequestT bucket;
  bucket.CloudStorageResrcName = "b2";
  bucket.CloudStorageResrcNameChangeRequired = true;
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_EQ(ModifyInTiersWithTx(db_, *tx, id, bucket), nullptr);
  std::string inside;
  ASSERT_EQ(tx->QueryRow("SELECT bucketname FROM policy_tiers WHERE id = ?", id).Scan(&inside),
            nullptr);
  EXPECT_EQ(inside, "b2");
  ASSERT_EQ(tx->Rollback(), nullptr);
  // Read on the pool after the rollback, so it shows the value from before the transaction.
  EXPECT_EQ(Column(id, "bucketname"), "bucket");
}

// Moving only the run times keeps the tier's modify time; any other
// change moves it.
TEST_F(TiersTest, RunTimesLeaveModifyTime) {
  const TierIDT id = Add(Tier("agent-id-1", "vol1"));
  // A date far in the past makes any update of the modify time visible, even one within the same
  // second as the insert.
  Exec("UPDATE policy_tiers SET modifytime = '2020-01-01 00:00:00'");
  ModifyTierRequestT times;
  times.NextRun = UTC(2028, 1, 1, 0, 0, 0);
  times.NextRunChangeRequired = true;
  times.NextStopRun = UTC(2028, 1, 1, 1, 0, 0);
  times.NextStopRunChangeRequired = true;
  ASSERT_EQ(ModifyInTiersJournal(db_, id, times), nullptr);
  EXPECT_EQ(Column(id, "CAST(modifytime AS CHAR)"), "2020-01-01 00:00:00");
  EXPECT_EQ(Column(id, "CAST(nextrun AS CHAR)"), "2028-01-01 00:00:00");

  // The old date is still in place from the first half, so a different value can only come from
  // this change.
  ModifyTierRequestT epoch;
  epoch.Epoch = "e1";
  epoch.EpochChangeRequired = true;
  ASSERT_EQ(ModifyInTiersJournal(db_, id, epoch), nullptr);
  EXPECT_NE(Column(id, "CAST(modifytime AS CHAR)"), "2020-01-01 00:00:00");
}

// Times given in any zone are stored as their UTC wall clock and read back
// as the same instant in the local zone.
class TiersBerlinTest : public TiersTest {
 protected:
  // The zone is set before the base set-up and lifted after its tear-down, so the database handle
  // lives entirely within it. The optional lets both happen at these points.
  void SetUp() override {
    tz_.emplace("Europe/Berlin");
    TiersTest::SetUp();
  }
  void TearDown() override {
    TiersTest::TearDown();
    tz_.reset();
  }
  std::optional<testenv::ScopedTZ> tz_;
};

TEST_F(TiersBerlinTest, TimesRoundTrip) {
  // A fixed offset without summer time, so 04:30 is 09:30 UTC in July and in December.
  const wyrtime::Zone newYork = wyrtime::Zone::Fixed("EST", -5 * 3600);
  DbTier t = Tier("agent-id-1", "vol1");
  t.NextRun = wyrtime::Date(2027, 7, 1, 4, 30, 0, 0, newYork);       // 09:30 UTC
  t.NextStopRun = wyrtime::Date(2027, 12, 1, 4, 30, 0, 0, newYork);  // 09:30 UTC
  const TierIDT id = Add(t);
  EXPECT_EQ(Column(id, "CAST(nextrun AS CHAR)"), "2027-07-01 09:30:00");
  EXPECT_EQ(Column(id, "CAST(nextstoprun AS CHAR)"), "2027-12-01 09:30:00");

  auto got = FindByIDInTiersJournal(db_, id);
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->NextRun.Equal(t.NextRun));
  EXPECT_TRUE(got->NextRun.Location().is_local());
  // The two dates lie on either side of the clock change: 09:30 UTC is 11:30 at +0200 in July and
  // 10:30 at +0100 in December. A single offset applied to both would fail one of these.
  EXPECT_EQ(got->NextRun.String(), "2027-07-01 11:30:00 +0200 CEST");
  EXPECT_EQ(got->NextStopRun.String(), "2027-12-01 10:30:00 +0100 CET");

  ModifyTierRequestT change;
  // 19800 seconds are five and a half hours, so noon becomes 06:30 UTC, which the status read
  // below gives as 08:30 in Berlin.
  change.NextRun = wyrtime::Date(2027, 8, 1, 12, 0, 0, 0, wyrtime::Zone::Fixed("IST", 19800));
  change.NextRunChangeRequired = true;
  ASSERT_EQ(ModifyInTiersJournal(db_, id, change), nullptr);
  EXPECT_EQ(Column(id, "CAST(nextrun AS CHAR)"), "2027-08-01 06:30:00");

  auto status = GetAllInTiersStatusView(db_);
  ASSERT_THAT(status, IsOk());
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].NextRun.String(), "2027-08-01 08:30:00 +0200 CEST");
  // The change did not flag the stop time, so it keeps its first value.
  EXPECT_TRUE((*status)[0].NextStopRun.Equal(t.NextStopRun));
}

// A new policy version takes over the tiers of the old one inside the
// caller's transaction: seen there at once, by others after the commit,
// never after a rollback.
TEST_F(TiersTest, PolicyVersionRepointsTiersInOneTransaction) {
  // Tiers a and b follow pol-1 and should move; c follows pol-2 and must stay where it is.
  const TierIDT a = Add(Tier("agent-id-1", "vol1"));
  const TierIDT b = Add(Tier("agent-id-2", "vol1"));
  DbTier other = Tier("agent-id-2", "vol2");
  other.PolicyID = policies_[1];
  const TierIDT c = Add(other);
  const auto oldID = policies_[0];

  // The rollback comes first because it leaves the old state for the second round. After a commit
  // no tier would be left on oldID to move.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    // The new version is added first, since moving the tiers needs its id. Both steps use the same
    // transaction, so they take effect or vanish together.
    auto version = AddToPoliciesJournalTx(db_, &*tx, {0, "pol-1", "d", 2, "{}", oldID, 1});
    ASSERT_THAT(version, IsOk());
    ASSERT_EQ(UpdatePolicyIDinTier(db_, oldID, version->PolicyID, *tx), nullptr);
    std::int64_t moved = -1;
    ASSERT_EQ(
        tx->QueryRow("SELECT COUNT(*) FROM policy_tiers WHERE policyid = ?", version->PolicyID)
            .Scan(&moved),
        nullptr);
    // Exactly a and b, counted inside the transaction.
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(*IsPolicyUsedByTiers(db_, version->PolicyID), false);  // not yet committed
    ASSERT_EQ(commit ? tx->Commit() : tx->Rollback(), nullptr);
    const auto want = commit ? version->PolicyID : oldID;
    for (TierIDT id : {a, b}) EXPECT_EQ((*FindByIDInTiersJournal(db_, id)).PolicyID, want);
    EXPECT_EQ((*FindByIDInTiersJournal(db_, c)).PolicyID, policies_[1]);
    // The old version is unused only after the commit; the rollback leaves a and b on it.
    EXPECT_EQ(*IsPolicyUsedByTiers(db_, oldID), !commit);
  }
}

TEST_F(TiersTest, StartStepIsRepeatableAndAddsRecall) {
  // A table from before the recall setting existed.
  Exec("DROP VIEW policy_tiers_view");
  // Runs go before tiers, because the foreign key blocks dropping a table that is still
  // referenced.
  Exec("DROP TABLE policy_runhistory");
  Exec("DROP TABLE policy_tiers");
  std::string old = TiersSchema(kMySQL).create;
  // The column text must match the create statement to the letter. If it is not found, replace
  // gets npos and throws, so a changed schema stops the test instead of skipping its point.
  old.replace(old.find("isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, "),
              std::string("isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, ").size(), "");
  Exec(old);
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-id-1', 'v', 's', " +
      std::to_string(account_) + ", 'b', 'r', " + std::to_string(policies_[0]) +
      ", '2027-01-01 00:00:00')");
  // The first round meets the old table and has to add the column; the second meets a table that
  // already has it and must succeed as well.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    finiCloudTiersJournal(db_);
    ASSERT_EQ(initTiersJournal(db_), nullptr);
    auto got = FindByTierInTiersJournal(db_, "agent-id-1", "v");
    ASSERT_THAT(got, IsOk());
    // The row was stored before the column existed, so it takes the column's default.
    EXPECT_EQ(got->IsRecall, 0);
    // The view was dropped above, so a hit here shows that the start step created it again.
    EXPECT_TRUE(FindByIDInTiersView(db_, got->ID).ok());
  }
}

// ---- reads over the view ----

std::vector<TierIDT> IDs(const std::vector<qalmsg::DbTierView>& v) {
  // Keeps the order of the list, which the callers compare.
  std::vector<TierIDT> out;
  for (const auto& t : v) out.push_back(t.ID);
  return out;
}

// With no tiers the lists succeed and are empty and the usage checks say false, while a single
// read of a missing tier is an error.
TEST_F(TiersTest, NothingStored) {
  EXPECT_TRUE(GetAllInTiersView(db_)->empty());
  EXPECT_TRUE(GetCloudInTiersView(db_)->empty());
  EXPECT_TRUE(GetYBRInTiersView(db_)->empty());
  EXPECT_TRUE(GetAllInTiersStatusView(db_)->empty());
  EXPECT_TRUE(GetAllEpochs(db_)->empty());
  EXPECT_FALSE(*IsCloudAccountUsedByTiers(db_, account_));
  EXPECT_FALSE(*IsPolicyUsedByTiers(db_, policies_[0]));
  for (auto err :
       {FindByIDInTiersView(db_, 3).err(), FindByTierNameInTiersView(db_, "agent-1", "v").err()}) {
    EXPECT_THAT(err, HasCode(wyrerr::ErrUnknownClTier));
    EXPECT_THAT(err, HasMessage("Queried tier not found in QOR"));
  }
  EXPECT_THAT(
      FindByTierNameInTiersView(db_, "agent-1", "v").err(),
      HasText(
          "ErrUnknownClTier: Queried tier not found in QOR, No rows found with tier agent-1:v"));
}

// Membership by shadow volume: empty (cloud), set (YBR) and NULL (neither),
// newest creation first.
TEST_F(TiersTest, ListsByShadowVolume) {
  const TierIDT cloud = Add(Tier("agent-id-1", "vol1", ""));
  DbTier y = Tier("agent-id-1", "vol2", "SV1");
  y.Epoch = "ep";
  const TierIDT ybr = Add(y);
  const TierIDT null = Add(Tier("agent-id-2", "vol3", ""));
  // Tier stores an empty text, so plain SQL is needed to get a NULL.
  Exec("UPDATE policy_tiers SET shadowvolume = NULL WHERE id = " + std::to_string(null));
  // Tiers added within the same second would share a creation time. Deriving it from the id makes
  // the times distinct and the last one added the newest, so the expected order is null, ybr,
  // cloud.
  Exec("UPDATE policy_tiers SET createtime = TIMESTAMPADD(SECOND, id, '2024-01-01 00:00:00')");

  auto all = GetAllInTiersView(db_);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(IDs(*all), (std::vector<TierIDT>{null, ybr, cloud}));
  auto cl = GetCloudInTiersView(db_);
  ASSERT_THAT(cl, IsOk());
  EXPECT_EQ(IDs(*cl), std::vector<TierIDT>{cloud});
  auto yb = GetYBRInTiersView(db_);
  ASSERT_THAT(yb, IsOk());
  EXPECT_EQ(IDs(*yb), std::vector<TierIDT>{ybr});

  // Each list reads its own columns; the rest stay empty.
  qalmsg::DbTierView full{ybr, "agent-1", "vol2",  "sec-vol2", "acct-1",   "bucket", "r1",
                          1,   1,         "pol-1", 2,          y.Schedule, "SV1"};
  // Position 1 is the YBR tier, because the list runs from newest to oldest.
  EXPECT_EQ(vfmt::Sprintf("%v", (*all)[1]), vfmt::Sprintf("%v", full));
  qalmsg::DbTierView noSecondary = full;
  // The YBR list does not read the secondary volume, so that field is expected empty although one
  // is stored.
  noSecondary.SecondaryVolume = "";
  EXPECT_EQ(vfmt::Sprintf("%v", (*yb)[0]), vfmt::Sprintf("%v", noSecondary));
  EXPECT_EQ((*cl)[0].SecondaryVolume, "sec-vol1");
  EXPECT_EQ((*cl)[0].ShadowVol, "");

  // Both single reads give the same thirteen fields.
  auto byID = FindByIDInTiersView(db_, ybr);
  auto byName = FindByTierNameInTiersView(db_, "agent-1", "vol2");
  ASSERT_TRUE(byID.ok() && byName.ok());
  EXPECT_EQ(vfmt::Sprintf("%v", *byID), vfmt::Sprintf("%v", full));
  EXPECT_EQ(vfmt::Sprintf("%v", *byName), vfmt::Sprintf("%v", full));

  EXPECT_TRUE(*IsCloudAccountUsedByTiers(db_, account_));
  // The next id belongs to no account, so no tier can name it.
  EXPECT_FALSE(*IsCloudAccountUsedByTiers(db_, account_ + 1));
  EXPECT_FALSE(*IsPolicyUsedByTiers(db_, policies_[1]));
}

TEST_F(TiersTest, StatusShowsEachTiersLatestRun) {
  const TierIDT never = Add(Tier("agent-id-1", "vol1", "SV"));
  const TierIDT ran = Add(Tier("agent-id-2", "vol2"));
  AddRun(ran, "running", 1);    // older, still running
  AddRun(ran, "completed", 3);  // the highest id wins
  auto got = GetAllInTiersStatusView(db_);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  // Keyed by id, so the test does not depend on the order of the status rows.
  std::map<TierIDT, qalmsg::DbTierStatusView> by;
  for (const auto& s : *got) by[s.ID] = s;

  // Fields left unset here, such as the run id and the figures, are expected at their zero values
  // for a tier that has not run. The two texts replace the missing status and error.
  qalmsg::DbTierStatusView want;
  want.ID = never;
  want.AgentName = "agent-1";
  want.PrimaryVolume = "vol1";
  want.Active = 1;
  want.NextRun = UTC(2027, 3, 14, 16, 0, 0);
  want.NextStopRun = UTC(2027, 3, 14, 18, 0, 0);
  want.LastRunStatus = "Yet to Start";
  want.LastErrorDetails = "None";
  // The shadow volume is never read; times compare as instants.
  EXPECT_EQ(vfmt::Sprintf("%v", by[never]), vfmt::Sprintf("%v", [&] {
              // The read returns local times, so the expected ones are converted before their
              // texts are compared.
              auto w = want;
              w.NextRun = w.NextRun.Local();
              w.NextStopRun = w.NextStopRun.Local();
              return w;
            }()));

  const qalmsg::DbTierStatusView& r = by[ran];
  EXPECT_EQ(r.LastRunStatus, "completed");
  // The run added with n = 3 has the higher id, so this text and the figures below come from it
  // and none from the run that still says "running".
  EXPECT_EQ(r.LastErrorDetails, "err-3");
  EXPECT_NE(r.LastRunID, 0u);
  EXPECT_TRUE(r.StartTime.Equal(UTC(2027, 1, 1, 10, 3, 0)));
  EXPECT_TRUE(r.EndTime.Equal(UTC(2027, 1, 1, 11, 3, 0)));
  EXPECT_TRUE(r.LastUpdateTime.Equal(UTC(2027, 1, 1, 12, 3, 0)));
  EXPECT_EQ(std::vector<std::uint64_t>(
                {r.FilesMigrated, r.DataSize, r.FilesDeleted, r.DataSizeDeleted, r.EstimatedSpace}),
            std::vector<std::uint64_t>({3, 30, 300, 3000, 30000}));
  EXPECT_EQ(r.EstimateForRecall, 1);
  EXPECT_EQ(r.ShadowVolume, "");
}

// The latest-run view as it first landed: a filter on each tier's highest id.
constexpr char kLandedLatestRunView[] =
    "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN "
    "(SELECT MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)";

TEST_F(TiersTest, LatestRunViewAnswersAsTheLandedViewDid) {
  std::vector<TierIDT> tiers;
  for (int i = 0; i < 6; ++i) {
    tiers.push_back(Add(Tier(i % 2 == 0 ? "agent-id-1" : "agent-id-2", "vol" + std::to_string(i))));
  }
  // Runs of five tiers interleaved (the sixth has none), so a tier's newest
  // run is neither the table's last row nor its tier's first.
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (int t : {3, 0, 4, 1, 2}) {
      // Tier t gets t % 3 + 1 runs, the last one completed. Round 0 adds a run to all five, round
      // 1 to tiers 4, 1 and 2, and round 2 to tier 2 alone, nine in all. Tier 3's newest run is
      // thus the first inserted and tier 2's the ninth.
      if (round <= t % 3) AddRun(tiers[t], round == t % 3 ? "completed" : "running", ++n);
    }
  }
  // The newest run of a tier with every nullable column NULL.
  Exec(
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, datasize) VALUES "
      "(" +
      std::to_string(tiers[4]) + ", '2027-02-01 00:00:00', '2027-02-01 00:00:00', 0)");

  // Every row as text, NULL as "NULL", in the order the server sends it.
  auto lines = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_.db().Query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << wyrtest::Describe(rows.err());
    if (!rows.ok()) return out;
    // The columns are known before the first row, so the buffers are set up once and the targets
    // keep pointing at them.
    std::vector<std::optional<std::string>> cols(rows->Columns().size());
    std::vector<sqlclient::ScanTarget> targets;
    for (auto& c : cols) targets.emplace_back(&c);
    while (rows->Next()) {
      EXPECT_EQ(rows->ScanInto(targets), nullptr);
      std::string line;
      for (const auto& c : cols) line += c.value_or("NULL") + "|";
      out.push_back(line);
    }
    EXPECT_EQ(rows->Err(), nullptr);
    return out;
  };
  // Four ways of looking at the view: its column definitions, its rows, the raw status result and
  // the decoded status records as JSON. Comparing the raw and the decoded forms covers both the
  // SQL and the scan.
  struct Answers {
    std::vector<std::string> columns, rows, status;
    std::string records;
  };
  auto answers = [&] {
    Answers a;
    a.columns = lines(
        "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.COLUMNS WHERE "
        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'policy_runinfo_latest' ORDER BY "
        "ORDINAL_POSITION");
    // The view itself promises no order.
    a.rows = lines("SELECT * FROM policy_runinfo_latest");
    // Sorted so that only the content counts. The status lines below stay as the server sent them,
    // so their order is compared too.
    std::sort(a.rows.begin(), a.rows.end());
    a.status = lines(TierStatusViewSQL(kMySQL));
    auto got = GetAllInTiersStatusView(db_);
    EXPECT_TRUE(got.ok()) << wyrtest::Describe(got.err());
    if (got.ok()) a.records = jsoncodec::Encode(*got);
    return a;
  };
  auto expectSame = [](const Answers& got, const Answers& want) {
    EXPECT_EQ(got.columns, want.columns);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.records, want.records);
  };

  // Taken before the next line replaces the view, since both forms use the same name.
  const Answers current = answers();
  Exec(kLandedLatestRunView);
  const Answers landed = answers();
  expectSame(current, landed);
  // These sizes keep two empty answers from passing as equal: 17 columns, one latest run for each
  // of the five tiers that ran, and six status rows because the tier without runs is listed too.
  EXPECT_EQ(landed.columns.size(), 17u);
  EXPECT_EQ(landed.rows.size(), 5u);
  EXPECT_EQ(landed.status.size(), 6u);

  // A database holding the landed view gets the join at its next start.
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  std::int64_t joined = 0;
  // Equal answers cannot show which form is in place, so the stored definition is examined: it
  // must contain a join and no IN list.
  ASSERT_EQ(db_.db()
                .QueryRow("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
                          "DATABASE() AND TABLE_NAME = 'policy_runinfo_latest' AND "
                          "VIEW_DEFINITION LIKE '%join%' AND VIEW_DEFINITION NOT LIKE '% in (%'")
                .Scan(&joined),
            nullptr);
  EXPECT_EQ(joined, 1);
  expectSame(answers(), landed);
}

// A second session holds the run table: the read gives up at its deadline
// with ErrDBAccessFailed and the handle keeps working.
TEST_F(TiersTest, StatusReadEndsAtItsDeadline) {
  Add(Tier("agent-id-1", "vol1"));
  // A pool of its own makes the lock belong to a different session from the one that reads.
  sqlclient::DB other = OpenOn(*env_, scoped_->name());
  // LOCK TABLES belongs to one session. The transaction pins a single connection, so the lock and
  // the UNLOCK TABLES below are sent over the same one.
  auto holder = other.Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("LOCK TABLES policy_runhistory WRITE").ok());
  const auto start = std::chrono::steady_clock::now();
  auto got = GetAllInTiersStatusView(db_, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(got.err(), HasMessage("Error occurred during query DB for tiers view"));
  // The lower bound shows that the read waited for its one-second deadline instead of failing at
  // once. The upper one shows that the deadline ended it, as the lock is still held at this point.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(holder->Exec("UNLOCK TABLES").ok());
  ASSERT_EQ(holder->Rollback(), nullptr);
  other.Close();
  // Uses the same handle as the read that timed out, now that the table is free.
  auto again = GetAllInTiersStatusView(db_, 5s);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->size(), 1u);
}

// The connection dies while the rows are produced: the reader gets
// ErrDBAccessFailed, never the rows read so far as if they were all.
TEST_F(TiersTest, ConnectionLostMidwayIsAnError) {
  // Each of the 40 tiers gets one run, so the status read passes through the slowed view for every
  // tier.
  for (int i = 0; i < 40; ++i) AddRun(Add(Tier("agent-id-1", "vol" + std::to_string(i))), "x", 1);
  // From the 11th tier on, each row takes 0.2 s or more.
  Exec(
      "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory "
      "WHERE cloudtierid <= 10 OR SLEEP(0.2) = 0");
  // SLEEP returns 0 when it finishes, so the condition keeps the row and only delays it. The first
  // ten rows come at once and the other thirty take at least 6 seconds, so a connection killed
  // after 700 ms is lost midway. Columns the tiers table lacks are filled with constants to keep
  // the view's shape.
  Exec(
      "CREATE OR REPLACE VIEW policy_tiers_view AS SELECT id, '' AS agentname, "
      "primaryvolume, secondaryvolume, shadowvolume, '' AS cloudaccountname, bucketname, "
      "region, encryption, active, '' AS policyname, isrecall, schedule, 0 AS createtime "
      "FROM policy_tiers WHERE id <= 10 OR SLEEP(0.2) = 0");
  struct Case {
    const char* what;
    std::function<wyrerr::Err()> read;
  } cases[] = {
      {"status", [&] { return GetAllInTiersStatusView(db_).err(); }},
      {"all tiers", [&] { return GetAllInTiersView(db_).err(); }},
      {"cloud tiers", [&] { return GetCloudInTiersView(db_).err(); }},
  };
  sqlclient::DB pool = db_.db();  // copies share the pool
  // With at most one connection open, the reader's is the only one in the pool. The cases share
  // the pool, so the later ones also need it to replace the connection that was killed.
  pool.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wyrerr::Err err = test::KillDuring(db_, scoped_->admin(), 700ms, c.read);
    EXPECT_THAT(err, HasCode(wyrerr::ErrDBAccessFailed));
  }
}

TEST_F(TiersTest, EpochsOfYBRTiers) {
  struct Seed {
    const char* agent;
    const char* volume;
    std::optional<std::string> shadow, epoch;
  } seeds[] = {
      {"agent-id-1", "v1", "SV1", "e1"},
      {"agent-id-1", "v2", "SV2", "e2"},          // a second epoch of the same agent
      {"agent-id-2", "v3", "SV3", ""},            // empty: left out
      {"agent-id-2", "v4", "SV4", std::nullopt},  // NULL: left out
      {"agent-id-2", "v5", std::nullopt, "e5"},   // NULL volume: it and the epoch stay empty
  };
  for (const Seed& s : seeds) {
    TierIDT id = Add(Tier(s.agent, s.volume));
    // Writes both columns directly because a tier built by Tier cannot carry a NULL; an empty
    // optional is sent as one.
    auto r = db_.db().Exec("UPDATE policy_tiers SET shadowvolume = ?, epoch = ? WHERE id = ?",
                           s.shadow, s.epoch, id);
    ASSERT_THAT(r, IsOk());
  }
  auto got = GetAllEpochs(db_);
  ASSERT_THAT(got, IsOk());
  std::vector<std::string> rows;
  for (const auto& e : *got) rows.push_back(vfmt::Sprintf("%v", e));
  // The read's order is not part of what is tested, so the lines are sorted first.
  std::sort(rows.begin(), rows.end());
  // Five tiers give three rows, with both epochs of the first agent kept apart. The last row ends
  // in two blanks because its shadow volume and epoch are both empty, although "e5" is stored.
  EXPECT_EQ(rows, (std::vector<std::string>{"{agent-id-1 agent-1 h1:8000 SV1 e1}",
                                            "{agent-id-1 agent-1 h1:8000 SV2 e2}",
                                            "{agent-id-2 agent-2 h2  }"}));
}

}  // namespace
}  // namespace wyrsql
