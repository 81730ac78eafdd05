/*
 * Checks the conversion of a row to texts without a database, then the two queries on a test
 * database through the engine. Rows are added with AddTier and AddRun and adjusted with SQL for
 * the columns those helpers do not set here.
 */
#include "microservices/common/policy/runqueries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/policy/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using test::At;
using test::Describe;

TEST(RunDetailsView, TimesAndNumbersAsTexts) {
  qalmsg::DbRunHistory row;
  row.ID = 7;
  row.ClTierID = 3;
  // 120 ms prints as ".12", because trailing zeros of the fraction are dropped.
  row.StartTime = At(14, 0, 0).Add(std::chrono::milliseconds(120));
  row.Status = "running";
  row.FilesMigrated = 17;
  row.EstimatedSpace = 4096;
  row.EstimateForRecall = 2;
  RunDetailsView v = ConvertRunHistoryFromDbFormat(row);
  EXPECT_EQ(v.ID, "7");
  EXPECT_EQ(v.TierID, "3");
  EXPECT_EQ(v.StartTime, "2027-03-10 14:00:00.12 +0000 UTC");
  EXPECT_EQ(v.EndTime, "0001-01-01 00:00:00 +0000 UTC");  // not ended
  EXPECT_EQ(v.Status, "running");
  EXPECT_EQ(v.FilesMigrated, "17");
  EXPECT_EQ(v.EstimatedSpace, 4096u);
  EXPECT_EQ(v.EstimatedType, 2);
  // In() changes the zone and not the instant: 14:00 UTC prints as 15:00 +0100.
  row.StartTime = At(14, 0, 0).In(wyrtime::Zone::Fixed("CET", 3600));
  row.ID = 0;
  row.FilesMigrated = 0;
  v = ConvertRunHistoryFromDbFormat(row);
  EXPECT_EQ(v.StartTime, "2027-03-10 15:00:00 +0100 CET");
  EXPECT_EQ(v.ID, "0");
  EXPECT_EQ(v.FilesMigrated, "0");
}

class RunQueriesTest : public test::RunDBTest {};

TEST_F(RunQueriesTest, RunDetails) {
  const qalmsg::TierIDT t = AddTier("{}");
  const qalmsg::RunIDT run = AddRun(t, "running", 1, At(13, 0, 0));
  // A NULL end time must read back as the zero time, not as an error.
  Exec(
      "UPDATE policy_runhistory SET endtime = NULL, filesmigrated = 12, estimatedspace = 9, "
      "estimateforrecall = 1 WHERE id = " +
      std::to_string(run));
  auto got = GetRunDetails(*engine_, std::to_string(run));
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(got->ID, std::to_string(run));
  EXPECT_EQ(got->TierID, std::to_string(t));
  EXPECT_EQ(got->StartTime, "2027-03-10 13:00:00 +0000 UTC");
  EXPECT_EQ(got->EndTime, "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(got->FilesMigrated, "12");
  EXPECT_EQ(got->EstimatedSpace, 9u);
  EXPECT_EQ(got->EstimatedType, 1);
  // Describe gives the code and the message joined by "|". Signs and blanks are refused.
  // 18446744073709551616 is 2^64 and overflows, while one less still parses and fails only because
  // there is no such run, hence its other message.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "ErrUnknownRunInfo|Incorrect input for run ID: "},
      {"+1", "ErrUnknownRunInfo|Incorrect input for run ID: +1"},
      {" 1", "ErrUnknownRunInfo|Incorrect input for run ID:  1"},
      {"18446744073709551616",
       "ErrUnknownRunInfo|Incorrect input for run ID: 18446744073709551616"},
      {"18446744073709551615", "ErrUnknownRunInfo|Queried run details not found in WYR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Describe(GetRunDetails(*engine_, c.text).err()), c.want);
  }
}

TEST_F(RunQueriesTest, Pages) {
  const qalmsg::TierIDT t = AddTier("{}"), empty = AddTier("{}");
  // Runs get ids 1 to 12 in this order, so i = 0 makes run 1 "completed" and odd ids are the
  // completed ones.
  for (int i = 0; i < 12; ++i) AddRun(t, i % 2 == 0 ? "completed" : "failed");
  // Figures derived from the id let each returned row be checked by itself: run 3 has 3 files and
  // 300 bytes. The deletion columns are set to non-zero values so that the zeros expected below
  // show they are not passed on.
  Exec(
      "UPDATE policy_runhistory SET filesdeleted = 4, datasizedeleted = 5, filesmigrated = id, "
      "datasize = 100 * id");
  auto ids = [](const RunListPage& p) {
    std::vector<qalmsg::RunIDT> out;
    for (const auto& r : p.Runs) out.push_back(r.ID);
    return out;
  };
  struct Case {
    const char* name;
    // Tier, last run seen, ascending order, most entries. Tier 0 and last run 0 set no limit here:
    // the first case still finds the runs of `t` from the start.
    qalmsg::GetRunListRequestT q;
    std::vector<qalmsg::RunIDT> want;
    // Asking for 0 entries gives an empty page either way, but the end is reached only when no run
    // matches: false with runs present, true for the empty tier.
    bool eof;
  } cases[] = {
      {"first five", {0, 0, true, 5}, {1, 2, 3, 4, 5}, false},
      {"after run 10", {0, 10, true, 5}, {11, 12}, true},
      {"newest first", {t, 0, false, 3}, {12, 11, 10}, false},
      {"before run 3", {t, 3, false, 5}, {2, 1}, true},
      {"tier without runs", {empty, 0, true, 5}, {}, true},
      {"no entries asked", {0, 0, true, 0}, {}, false},
      {"no entries of none", {empty, 0, true, 0}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetPartlyFromRunHistory(*engine_, c.q);
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(ids(*got), c.want);
    EXPECT_EQ(got->EOFReached, c.eof);
    for (const qalmsg::RunDetailsT& r : got->Runs) {
      EXPECT_EQ(r.ClTierID, t);
      EXPECT_EQ(r.MigratedFileCount, r.ID);
      EXPECT_EQ(r.MigratedDataSize, 100 * r.ID);
      EXPECT_EQ(r.DeletedFileCount, 0u);
      EXPECT_EQ(r.DeletedDataSize, 0u);
      EXPECT_EQ(r.Status, r.ID % 2 == 1 ? "completed" : "failed");
      // AddRun was called without a start time, and the runs are expected to start at the tests'
      // fixed Now().
      EXPECT_TRUE(r.StartTime.Equal(test::Now()));
    }
  }
}

}  // namespace
}  // namespace policy
