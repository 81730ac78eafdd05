// Run history against the private MariaDB: the table, its migration and
// view, and the row reads and writes. The pages and lists of runs are in
// runpages_test.cc, the changes of a run in runchanges_test.cc.
#include "microservices/common/db/wyrsql/runhistory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing_runhistory.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::initRunHistoryJournal;

namespace {

using wyrtest::HasCode;

using qalmsg::DbRunHistory;
using qalmsg::RunIDT;
using qalmsg::TierIDT;
using test::RunHistoryTest;
using test::UTC;
using test::Wall;
using testenv::ScopedTZ;

// ---- table, migration, view ----

constexpr char kPolicyFKs[] =
    "SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND REFERENCED_TABLE_NAME = "
    "'policy_policies'";

// The key already counts one before the first call here, because the fixture has run the start
// step. Each further start must find that key on policyid and leave it; a start that added the key
// without looking would raise the count to 2 or fail.
TEST_F(RunHistoryTest, SecondStartKeepsOnePolicyForeignKey) {
  ASSERT_EQ(Count(kPolicyFKs), 1);
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(Count(kPolicyFKs), 1);
}

// A table from before the estimate and policy columns gains them, and the
// key on policyid, once.
TEST_F(RunHistoryTest, MigratesAnOlderTable) {
  // This older layout lacks estimatedspace, estimateforrecall and policyid, and its errordetails
  // holds only 100 characters. The view goes too, so the start step has to build it again on the
  // migrated table.
  for (const char* sql :
       {"DROP VIEW policy_runinfo_latest", "DROP TABLE policy_runhistory",
        "CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT "
        "UNSIGNED, cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime "
        "DATETIME, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32), errordetails "
        "VARCHAR(100), triggersource VARCHAR(32), stopsource VARCHAR(32), filesmigrated BIGINT "
        "UNSIGNED, datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, "
        "datasizedeleted BIGINT UNSIGNED, PRIMARY KEY (id))"}) {
    ASSERT_TRUE(db_.db().Exec(sql).ok()) << sql;
  }
  // The first start does the migration. The second runs against the migrated table and must
  // neither fail on columns that are already there nor add a second key.
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(Count(kPolicyFKs), 1);
  // An existing column is changed as well as new ones added: errordetails grows from 100 to 200
  // characters.
  EXPECT_EQ(Count("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE "
                  "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'policy_runhistory' AND "
                  "COLUMN_NAME = 'errordetails'"),
            200);
  // A run written through the normal insert shows that the migrated table takes the new columns.
  // policyid is read straight from its column, since FindByRunIDInRunHistory leaves PolicyID at 0.
  TierIDT tier = MakeTier("agent-m");
  RunIDT id = AddRun(tier);
  auto got = FindByRunIDInRunHistory(db_, id);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(Column<std::int64_t>("policyid", id), policy_);
}

// The view of an older start (the same columns, filtered with IN) is
// replaced by the current one, once; a current view is left alone.
TEST_F(RunHistoryTest, ReplacesAnOlderLatestRunViewOnce) {
  ASSERT_TRUE(db_.db()
                  .Exec("CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM "
                        "policy_runhistory WHERE id IN (SELECT MAX(id) FROM policy_runhistory "
                        "GROUP BY cloudtierid DESC)")
                  .ok());
  // The capture starts after the old view is made by hand, so it holds only what the two starts
  // below log.
  wyrtest::LogCapture log;
  constexpr char kReplaced[] = "Changing the database layout: CREATE OR REPLACE VIEW";
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(log.Count(kReplaced), 1) << log.Text();
  // The server keeps a view's text in its own form, with names in backticks, so the pattern looks
  // for the quoted name `newest`. The older view has no such name, which is what tells the two
  // apart.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'policy_runinfo_latest' AND VIEW_DEFINITION LIKE "
                  "'%`newest`%'"),
            1);
  // The capture is still the same one, so the count covers both starts. The shorter text matches a
  // layout change of another kind too: the replaced view must be the only change logged, and the
  // second start must log none.
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(log.Count("Changing the database layout"), 1) << log.Text();
}

// Runs go in as a1, b1, a2, so IDs rise in that order. Tier a must show a2 and not a1, and sorting
// by ID puts b1 first. A tier that never ran has no row at all, not a row of NULLs, so readers of
// the view must expect it to be missing.
TEST_F(RunHistoryTest, LatestRunViewHasEachTiersNewestRun) {
  TierIDT a = MakeTier("agent-a"), b = MakeTier("agent-b"), never = MakeTier("agent-c");
  RunIDT a1 = AddRun(a), b1 = AddRun(b), a2 = AddRun(a, "completed");
  (void)a1;
  auto rows = db_.db().Query("SELECT id, cloudtierid FROM policy_runinfo_latest ORDER BY id");
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<RunIDT, TierIDT>> got;
  while (rows->Next()) {
    RunIDT id = 0;
    TierIDT tier = 0;
    ASSERT_EQ(rows->Scan(&id, &tier), nullptr);
    got.emplace_back(id, tier);
  }
  // Next() also ends the loop when a read fails, so without this check a broken read could pass
  // for a short result.
  EXPECT_EQ(rows->Err(), nullptr);
  EXPECT_EQ(got, (std::vector<std::pair<RunIDT, TierIDT>>{{b1, b}, {a2, a}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_runinfo_latest WHERE cloudtierid = " +
                  std::to_string(never)),
            0);
}

// ---- new runs and the row reads ----

TEST_F(RunHistoryTest, NewRunTimesCutToSecondsInTheTableOnly) {
  TierIDT tier = MakeTier("agent-a");
  DbRunHistory in = NewRun(tier);
  // The 0.7 s tells cutting from rounding: a rounded start would be stored as 10:00:01.
  in.StartTime = UTC(2024, 5, 1, 10, 0, 0, 700'000'000);
  in.EndTime = in.StartTime;
  // A month after the start, so that the stored value shows which one was used: the insert ignores
  // this field and writes the start time, 2024-05-01 10:00:00.
  in.LastUpdateTime = UTC(2024, 6, 1, 0, 0, 0);
  in.ErrorDetails = "none yet";
  in.StopSource = "";
  in.FilesMigrated = 5;
  in.DataSize = 4096;
  in.FilesDeleted = 2;
  in.DataSizeDeleted = 100;
  in.EstimatedSpace = 77;
  in.EstimateForRecall = 1;

  auto out = AddToRunHistoryJournal(db_, in);
  ASSERT_THAT(out, wyrtest::IsOk());
  EXPECT_NE(out->ID, 0u);
  DbRunHistory want = in;
  want.ID = out->ID;
  // Comparing the JSON bodies checks all the encoded fields at once. The new ID is the only
  // difference allowed between the caller's record and the returned one.
  EXPECT_EQ(jsoncodec::Encode(*out), jsoncodec::Encode(want));  // times not cut

  for (const char* col : {"starttime", "endtime", "lastupdatedtime"}) {
    EXPECT_EQ(Column<sqlclient::DateTime>(col, out->ID), Wall(2024, 5, 1, 10, 0, 0)) << col;
  }

  auto got = FindByRunIDInRunHistory(db_, out->ID);
  ASSERT_THAT(got, wyrtest::IsOk());
  DbRunHistory stored = want;
  stored.StartTime = UTC(2024, 5, 1, 10, 0, 0);
  stored.EndTime = stored.StartTime;
  stored.LastUpdateTime = stored.StartTime;
  stored.PolicyID = 0;  // not read back
  EXPECT_EQ(jsoncodec::Encode(*got), jsoncodec::Encode(stored));
  EXPECT_TRUE(got->StartTime.Location().is_local());
}

// The "ReportingEvents" body of a new run and of the same run read back.
TEST_F(RunHistoryTest, JsonBodyOfAStoredRun) {
  // The body carries the zone offset, so the zone must be fixed: Berlin is at +02:00 on 1 May,
  // which makes 10:00 UTC read 12:00.
  ScopedTZ tz("Europe/Berlin");
  TierIDT tier = MakeTier("agent-a");
  DbRunHistory in = NewRun(tier);
  in.StartTime = UTC(2024, 5, 1, 10, 0, 0, 250'000'000).Local();
  in.EndTime = wyrtime::Time();
  in.ErrorDetails = "say \"hi\" <&>";
  // The largest unsigned 64-bit value, 2^64 - 1. It would come back changed if any step on the way
  // went through a signed integer or a double.
  in.DataSize = 18446744073709551615ull;
  in.EstimateForRecall = 2;
  auto out = AddToRunHistoryJournal(db_, in);
  ASSERT_THAT(out, wyrtest::IsOk());
  const std::string id = std::to_string(out->ID), t = std::to_string(tier),
                    p = std::to_string(policy_);
  EXPECT_EQ(jsoncodec::Encode(*out),
            "{\"ID\":" + id + ",\"Instance\":1,\"ClTierID\":" + t +
                ",\"StartTime\":\"2024-05-01T12:00:00.25+02:00\",\"EndTime\":\"0001-01-01T00:00:"
                "00Z\",\"Status\":\"running\",\"ErrorDetails\":\"say \\\"hi\\\" "
                "\\u003c\\u0026\\u003e\",\"TriggerSource\":\"scheduler\",\"StopSource\":\"\","
                "\"FilesMigrated\":0,\"DataSize\":18446744073709551615,\"FilesDeleted\":0,"
                "\"DataSizeDeleted\":0,\"LastUpdateTime\":\"0001-01-01T00:00:00Z\","
                "\"EstimatedSpace\":0,\"EstimateForRecall\":2,\"PolicyID\":" +
                p + "}");
  auto got = FindByRunIDInRunHistory(db_, out->ID);
  ASSERT_THAT(got, wyrtest::IsOk());
  // Three fields differ from the body above: StartTime has lost its .25, LastUpdateTime is the
  // stored start instead of the caller's zero time, and PolicyID is 0 because it is not read back.
  // The zero EndTime survives the trip unchanged.
  EXPECT_EQ(jsoncodec::Encode(*got),
            "{\"ID\":" + id + ",\"Instance\":1,\"ClTierID\":" + t +
                ",\"StartTime\":\"2024-05-01T12:00:00+02:00\",\"EndTime\":\"0001-01-01T00:00:"
                "00Z\",\"Status\":\"running\",\"ErrorDetails\":\"say \\\"hi\\\" "
                "\\u003c\\u0026\\u003e\",\"TriggerSource\":\"scheduler\",\"StopSource\":\"\","
                "\"FilesMigrated\":0,\"DataSize\":18446744073709551615,\"FilesDeleted\":0,"
                "\"DataSizeDeleted\":0,\"LastUpdateTime\":\"2024-05-01T12:00:00+02:00\","
                "\"EstimatedSpace\":0,\"EstimateForRecall\":2,\"PolicyID\":0}");
}

TEST_F(RunHistoryTest, ReadFailures) {
  EXPECT_THAT(FindByRunIDInRunHistory(db_, 424242).err(), HasCode(wyrerr::ErrUnknownRunInfo));
  TierIDT tier = MakeTier("agent-a");
  EXPECT_THAT(FindRunningJobInRunHistory(db_, tier).err(), HasCode(wyrerr::ErrNoRunningJobs));
  auto insert = AddToRunHistoryJournal(db_, NewRun(tier + 100));  // no such tier
  EXPECT_THAT(insert.err(), HasCode(wyrerr::ErrDBAccessFailed));
}

// After the read a NULL can't be told from a stored 0 or empty string, and a NULL endtime looks
// like a run with no end yet.
TEST_F(RunHistoryTest, NullColumnsReadAsZero) {
  TierIDT tier = MakeTier("agent-a");
  RunIDT id = AddRun(tier);
  ASSERT_TRUE(db_.db()
                  .Exec("UPDATE policy_runhistory SET endtime = NULL, instance = NULL, status = "
                        "NULL, filesmigrated = NULL, estimatedspace = NULL WHERE id = ?",
                        id)
                  .ok());
  auto got = FindByRunIDInRunHistory(db_, id);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_TRUE(got->EndTime.IsZero());
  EXPECT_EQ(got->Instance, 0u);
  EXPECT_EQ(got->Status, "");
  EXPECT_EQ(got->FilesMigrated, 0u);
  EXPECT_EQ(got->EstimatedSpace, 0u);
}

// The running run has estimate kind 1 and is still found: unlike the look-up of the last completed
// run, this one does not filter on the kind. The other tier's running run is newer and must not be
// picked.
TEST_F(RunHistoryTest, RunningJobOfATier) {
  TierIDT tier = MakeTier("agent-a"), other = MakeTier("agent-b");
  AddRun(tier, "completed");
  RunIDT running = AddRun(tier, "running", 1);
  AddRun(other, "running");
  auto got = FindRunningJobInRunHistory(db_, tier);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(got->ID, running);
  EXPECT_EQ(got->ClTierID, tier);
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->LastUpdateTime, UTC(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(got->EstimateForRecall, 0);  // not read
}

// Only "running" in that letter case is a running run, although the
// column compares without regard to case.
TEST_F(RunHistoryTest, RunningJobIsExactlyLowerCase) {
  TierIDT tier = MakeTier("agent-a");
  // The trailing space matters as much as the case: under collations that pad with spaces,
  // "running " equals "running" in a plain comparison.
  for (const char* status : {"Running", "RUNNING", "running "}) AddRun(tier, status);
  EXPECT_THAT(FindRunningJobInRunHistory(db_, tier).err(), HasCode(wyrerr::ErrNoRunningJobs));
  RunIDT running = AddRun(tier, "running");
  auto got = FindRunningJobInRunHistory(db_, tier);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(got->ID, running);
}

TEST_F(RunHistoryTest, LastCompletedJob) {
  TierIDT tier = MakeTier("agent-a"), none = MakeTier("agent-b");
  RunIDT want = 0;
  // The third run is the one wanted. The first is completed but older, the fourth is newer but has
  // kind 1, and the fifth is newer but only stopped.
  for (auto [status, kind] : std::vector<std::pair<const char*, int>>{
           {"completed", 0}, {"running", 0}, {"completed", 0}, {"completed", 1}, {"stopped", 0}}) {
    RunIDT id = AddRun(tier, status, kind);
    if (std::string(status) == "completed" && kind == 0) want = id;
  }
  AddRun(none, "running");
  auto got = FindLastCompletedJobInRunHistory(db_, tier);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(got->ID, want);
  // A tier without a completed run is a success with ID 0, not an error as in
  // FindRunningJobInRunHistory, so callers have to test the ID.
  auto empty = FindLastCompletedJobInRunHistory(db_, none);
  ASSERT_THAT(empty, wyrtest::IsOk());
  EXPECT_EQ(empty->ID, 0u);
}

TEST_F(RunHistoryTest, DeleteTheRunsOfATierInsideATransaction) {
  TierIDT tier = MakeTier("agent-a"), other = MakeTier("agent-b"), none = MakeTier("agent-c");
  AddRun(tier);
  AddRun(tier, "completed");
  AddRun(other);
  const std::string ofTier =
      "SELECT COUNT(*) FROM policy_runhistory WHERE cloudtierid = " + std::to_string(tier);
  {
    // The rollback brings both runs back only if the delete went through `tx`; sent over another
    // connection of `db_` it would have stayed.
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ(DeletefromRunHistoryForTierIDwithTx(db_, *tx, tier), nullptr);
    ASSERT_EQ(tx->Rollback(), nullptr);
  }
  EXPECT_EQ(Count(ofTier), 2);
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_EQ(DeletefromRunHistoryForTierIDwithTx(db_, *tx, tier), nullptr);
  // Deleting for a tier without runs removes no rows and is not an error.
  ASSERT_EQ(DeletefromRunHistoryForTierIDwithTx(db_, *tx, none), nullptr);
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_EQ(Count(ofTier), 0);
  // The one run left is the other tier's, so the delete kept to its own tier.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_runhistory"), 1);
}

TEST_F(RunHistoryTest, PolicyNamedByARun) {
  auto before = CheckForPolicyIDInRHist(db_, policy_);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(*before);
  AddRun(MakeTier("agent-a"));
  auto after = CheckForPolicyIDInRHist(db_, policy_);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(*after);
  // A policy ID that no run names gives false, not an error.
  auto other = CheckForPolicyIDInRHist(db_, policy_ + 1);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace wyrsql
