// The change statement of a run and the change records of the helpers
// (their effect on stored rows is tested in runhistory_test.cc).
#include "microservices/common/db/wyrsql/runchanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace wyrsql {
namespace {

using qalmsg::RunHistoryModifyRequestT;

// Fixes the date at 1 May 2024, so each test states just the time of day, with nanoseconds last.
wyrtime::Time UTC(int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(2024, 5, 1, h, mi, s, ns, wyrtime::Zone::UTC());
}

// Compares the exact text, so the order of the SET pairs counts as well as their presence. Each
// case also checks the number of arguments: one per flagged pair plus the run id.
TEST(RunHistoryModifySQL, FlaggedPairsInTableOrder) {
  RunHistoryModifyRequestT none;
  RunHistoryModifyRequestT kindOnly;
  kindOnly.EstimateForRecallChangeRequired = true;
  kindOnly.EstimateForRecall = 2;
  RunHistoryModifyRequestT instanceAndLast;
  instanceAndLast.InstanceChangeRequired = true;
  instanceAndLast.Instance = 1;
  instanceAndLast.LastUpdateTimeChangeRequired = true;
  RunHistoryModifyRequestT every;
  // Sets all twelve flags and leaves the values at their defaults, since this case checks the text
  // and the count: twelve pairs and the id make 13 arguments.
  every.InstanceChangeRequired = every.EndTimeChangeRequired = every.LastUpdateTimeChangeRequired =
      every.StatusChangeRequired = every.ErrorDetailsChangeRequired =
          every.FilesMigratedChangeRequired = every.DataSizeChangeRequired =
              every.FilesDeletedChangeRequired = every.DataSizeDeletedChangeRequired =
                  every.StopSourceChangeRequired = every.EstimatedSpaceChangeRequired =
                      every.EstimateForRecallChangeRequired = true;
  // Values set without their flags must not reach the statement: the flag alone decides, so a
  // caller can't change a column by filling in a field.
  RunHistoryModifyRequestT valuesWithoutFlags;
  valuesWithoutFlags.Status = "x";
  valuesWithoutFlags.FilesMigrated = 9;
  struct Case {
    const char* what;
    RunHistoryModifyRequestT req;
    std::string sql;
    std::size_t args;
  } cases[] = {
      {"nothing flagged", none, "", 0},
      {"values without flags", valuesWithoutFlags, "", 0},
      {"estimate kind only", kindOnly,
       "UPDATE policy_runhistory SET estimateforrecall = ? WHERE id = ?", 2},
      {"instance and last update", instanceAndLast,
       "UPDATE policy_runhistory SET instance = instance + ?, lastupdatedtime = ? WHERE id = ?", 3},
      {"every pair", every,
       "UPDATE policy_runhistory SET instance = instance + ?, endtime = ?, lastupdatedtime = ?, "
       "status = ?, errordetails = ?, filesmigrated = filesmigrated + ?, datasize = datasize + "
       "?, filesdeleted = filesdeleted + ?, datasizedeleted = datasizedeleted + ?, stopsource = "
       "?, estimatedspace = ?, estimateforrecall = ? WHERE id = ?",
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunModifySQL q = BuildRunHistoryModify(77, c.req);
    EXPECT_EQ(q.sql, c.sql);
    ASSERT_EQ(q.args.size(), c.args);
    // With nothing flagged the argument list is empty, and back() on an empty vector is undefined.
    if (c.args != 0) {
      EXPECT_EQ(std::get<std::uint64_t>(q.args.back().data()), 77u);  // the run id last
    }
  }
}

// Both dialects take the same text; a negative delta's magnitude goes in
// twice.
TEST(RunHistoryModifySQL, SignedMigrationDeltas) {
  const wyrtime::Time at = UTC(10, 0, 0);
  struct Case {
    std::int64_t files, size;
    std::string sql;
    // A positive delta binds one count, a zero delta none and a negative one two: first for the
    // comparison, then for the subtraction. So -3 files gives {3, 3}, and a stored count of 3 or
    // less ends at 0 instead of going below it.
    std::vector<std::uint64_t> counts;  // the arguments before the time
  } cases[] = {
      {0, 0, "UPDATE policy_runhistory SET lastupdatedtime = ? WHERE id = ?", {}},
      {7,
       4096,
       "UPDATE policy_runhistory SET filesmigrated = filesmigrated + ?, datasize = datasize + ?, "
       "lastupdatedtime = ? WHERE id = ?",
       {7, 4096}},
      {-3,
       0,
       "UPDATE policy_runhistory SET filesmigrated = CASE WHEN filesmigrated > ? THEN "
       "filesmigrated - ? ELSE 0 END, lastupdatedtime = ? WHERE id = ?",
       {3, 3}},
      {1,
       std::numeric_limits<std::int64_t>::min(),
       "UPDATE policy_runhistory SET filesmigrated = filesmigrated + ?, datasize = CASE WHEN "
       "datasize > ? THEN datasize - ? ELSE 0 END, lastupdatedtime = ? WHERE id = ?",
       {1, 9223372036854775808u, 9223372036854775808u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RunModifySQL q = BuildMigrationStatsChange(77, c.files, c.size, at);
    EXPECT_EQ(q.sql, c.sql);
    // The two extra arguments are the time and the run id. For -3 files that makes 2 + 2 = 4. This
    // is an ASSERT because the loop below indexes by the expected counts.
    ASSERT_EQ(q.args.size(), c.counts.size() + 2);
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      // The counts are read as unsigned because the magnitude of the smallest int64,
      // 9223372036854775808, is one more than an int64 can hold.
      EXPECT_EQ(std::get<std::uint64_t>(q.args[i].data()), c.counts[i]);
    }
    EXPECT_EQ(std::get<std::uint64_t>(q.args.back().data()), 77u);
  }
}

// Only the failure helper cuts its time to the second; every helper
// writes UTC.
TEST(RunHistoryChanges, HelperRecords) {
  const wyrtime::Zone berlin = wyrtime::Zone::Fixed("CEST", 2 * 3600);
  // The same instant as 12:00:00.9 in the +2 h zone, so a helper that kept the caller's zone or
  // wall clock would show up below.
  const wyrtime::Time at = UTC(10, 0, 0, 900'000'000).In(berlin);

  RunHistoryModifyRequestT failure = JobFailureChange("failed", "Failed to connect to agent", at);
  EXPECT_TRUE(failure.StatusChangeRequired && failure.ErrorDetailsChangeRequired &&
              failure.LastUpdateTimeChangeRequired);
  EXPECT_FALSE(failure.EndTimeChangeRequired);
  // The 0.9 s is dropped, not rounded up to 10:00:01.
  EXPECT_TRUE(failure.LastUpdateTime.Identical(UTC(10, 0, 0)));

  RunHistoryModifyRequestT status = JobStatusChange("stopped", "", "manual", at);
  EXPECT_TRUE(status.LastUpdateTime.Identical(UTC(10, 0, 0, 900'000'000)));
  // A status such as "stopped" ends the run, so the end time and the stop source are written along
  // with it.
  EXPECT_TRUE(status.EndTimeChangeRequired);
  EXPECT_TRUE(status.EndTime.Identical(UTC(10, 0, 0, 900'000'000)));
  EXPECT_TRUE(status.ErrorDetailsChangeRequired);
  EXPECT_TRUE(status.StopSourceChangeRequired);
  // These two statuses mean the run has not ended, so its end time and stop source must stay
  // untouched.
  for (const char* goesOn : {"running", "Yet to Start"}) {
    RunHistoryModifyRequestT r = JobStatusChange(goesOn, "", "", at);
    EXPECT_FALSE(r.EndTimeChangeRequired) << goesOn;
    EXPECT_FALSE(r.StopSourceChangeRequired) << goesOn;
  }

  RunHistoryModifyRequestT done = CompleteJobChange(at, 0, 0);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_TRUE(done.EndTime.Identical(UTC(10, 0, 0, 900'000'000)));
  // Zero for both estimate arguments leaves the estimate columns out of the update.
  EXPECT_FALSE(done.EstimatedSpaceChangeRequired || done.EstimateForRecallChangeRequired);

  // The bound time is the UTC wall clock, fraction kept.
  RunModifySQL q = BuildRunHistoryModify(1, status);
  // The end time is the first argument here: in column order just instance comes before it, and
  // this change doesn't flag that. std::get throws if the argument holds another type.
  const auto& bound = std::get<sqlclient::DateTime>(q.args[0].data());
  EXPECT_EQ(bound, (sqlclient::DateTime{2024, 5, 1, 10, 0, 0, 900'000'000}));
}

}  // namespace
}  // namespace wyrsql
