// The pages and lists of runs against the private MariaDB: pages over one
// tier or all, the source and target of a run, the tiers whose latest run
// has a status, and lists whose connection goes while they read.
#include "microservices/common/db/wyrsql/runpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/testing_runhistory.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

using wyrtest::HasCode;

using qalmsg::DbRunHistory;
using qalmsg::RunIDT;
using qalmsg::TierIDT;
using test::OpenOn;
using test::RunHistoryTest;
using test::UTC;

// Keeps the order of the rows, so comparing the result checks sorting as well as membership.
std::vector<RunIDT> IDs(const std::vector<DbRunHistory>& runs) {
  std::vector<RunIDT> out;
  for (const auto& r : runs) out.push_back(r.ID);
  return out;
}

TEST_F(RunHistoryTest, PagesOverOneTierOrAll) {
  TierIDT a = MakeTier("agent-a"), b = MakeTier("agent-b"), none = MakeTier("agent-c");
  std::vector<RunIDT> as, bs, all;
  // Runs of the two tiers are interleaved so that a tier's neighbours are not neighbours in the
  // table: as[2] is all[3], with a run of the other tier between as[1] and as[2]. A page that
  // ignored the tier would return wrong ids.
  for (char t : std::string("AABAABAAA")) {
    RunIDT id = AddRun(t == 'A' ? a : b);
    (t == 'A' ? as : bs).push_back(id);
    all.push_back(id);
  }
  // The cases below index up to as[6], so a wrong count must stop the test here.
  ASSERT_EQ(as.size(), 7u);
  using V = std::vector<RunIDT>;
  // The `last` column pins the extra row. From the start with a maximum of 3, four rows are
  // fetched and the fourth shows there is more. After as[3] the same query finds exactly three, so
  // a full page is still the last one.
  struct Case {
    const char* what;
    TierIDT tier;
    RunIDT after;
    bool asc;
    std::uint16_t max;
    V want;
    bool last;
  } cases[] = {
      {"tier from the start", a, 0, true, 3, {as[0], as[1], as[2]}, false},
      {"tier after a page", a, as[2], true, 3, {as[3], as[4], as[5]}, false},
      {"tier short last page", a, as[5], true, 3, {as[6]}, true},
      {"tier full last page", a, as[3], true, 3, {as[4], as[5], as[6]}, true},
      {"tier exactly all", a, 0, true, 7, as, true},
      {"tier descending from the end", a, 0, false, 3, {as[6], as[5], as[4]}, false},
      {"tier descending after a page", a, as[4], false, 3, {as[3], as[2], as[1]}, false},
      {"tier descending to the first", a, as[1], false, 3, {as[0]}, true},
      {"maximum 0 with rows", a, 0, true, 0, {}, false},
      {"maximum 0 without rows", none, 0, true, 0, {}, true},
      {"tier without runs", none, 0, false, 5, {}, true},
      {"other tier after a run", b, bs[0], true, 5, {bs[1]}, true},
      {"all tiers from the start", 0, 0, true, 4, {all[0], all[1], all[2], all[3]}, false},
      {"all tiers after a run", 0, all[5], true, 4, {all[6], all[7], all[8]}, true},
      {"all tiers descending after a run", 0, all[2], false, 5, {all[1], all[0]}, true},
      {"all tiers descending, exactly all", 0, 0, false, 9, V(all.rbegin(), all.rend()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = GetPartlyFromRunHistory(db_, c.tier, c.after, c.asc, c.max);
    ASSERT_THAT(page, wyrtest::IsOk());
    EXPECT_EQ(IDs(page->Runs), c.want);
    EXPECT_EQ(page->LastPage, c.last);
  }
}

TEST_F(RunHistoryTest, PageRowsCarryThePageColumnsOnly) {
  TierIDT a = MakeTier("agent-a");
  // The numeric fields get different values, so two swapped columns would show up in the
  // comparison.
  DbRunHistory in = NewRun(a, "stopped");
  in.StartTime = UTC(2024, 5, 1, 10, 0, 0);
  in.EndTime = UTC(2024, 5, 1, 11, 0, 0);
  in.ErrorDetails = "e";
  in.StopSource = "manual";
  in.FilesMigrated = 3;
  in.DataSize = 4;
  in.FilesDeleted = 5;
  in.DataSizeDeleted = 6;
  in.EstimatedSpace = 7;
  in.EstimateForRecall = 1;
  auto added = AddToRunHistoryJournal(db_, in);
  ASSERT_TRUE(added.ok());
  auto page = GetPartlyFromRunHistory(db_, a, 0, true, 10);
  ASSERT_THAT(page, wyrtest::IsOk());
  ASSERT_EQ(page->Runs.size(), 1u);
  // The expected row starts from the input and changes what the read does not carry: the stop
  // source, both estimates and the policy go back to empty. The id comes from the insert, and the
  // last update is expected to equal the start time.
  DbRunHistory want = in;
  want.ID = added->ID;
  want.LastUpdateTime = in.StartTime;
  want.StopSource = "";
  want.EstimatedSpace = 0;
  want.EstimateForRecall = 0;
  want.PolicyID = 0;
  EXPECT_EQ(jsoncodec::Encode(page->Runs[0]), jsoncodec::Encode(want));
}

TEST_F(RunHistoryTest, SourceAndTargetOfARun) {
  // The third argument is the tier's encryption setting: 0 here and 1 for the other tier, read
  // back below as false and true.
  TierIDT plain = MakeTier("agent-a", "vol1", 0, "bucket-a");
  TierIDT sealed = MakeTier("agent-b", "vol2", 1, "bucket-b");
  RunIDT r1 = AddRun(plain), r2 = AddRun(sealed);
  auto a = GetSourceAndTargetDetails(db_, r1);
  ASSERT_THAT(a, wyrtest::IsOk());
  EXPECT_EQ(a->TierID, plain);
  EXPECT_EQ(a->CloudAccountID, account_);
  EXPECT_EQ(a->BucketName, "bucket-a");
  EXPECT_FALSE(a->Encryption);
  auto b = GetSourceAndTargetDetails(db_, r2);
  ASSERT_THAT(b, wyrtest::IsOk());
  EXPECT_EQ(b->TierID, sealed);
  EXPECT_EQ(b->BucketName, "bucket-b");
  EXPECT_TRUE(b->Encryption);
  // An id well past the newest run has no row, which must be told apart from a failed query.
  EXPECT_THAT(GetSourceAndTargetDetails(db_, r2 + 100).err(), HasCode(wyrerr::ErrUnknownRunInfo));
}

TEST_F(RunHistoryTest, TiersWhoseLatestRunHasAStatus) {
  // Three tiers belong to agent-a, but only the first should be listed for it: the newest run of
  // `done` is completed and that of `a2` is stopped.
  TierIDT a = MakeTier("agent-a"), b = MakeTier("agent-b"), a2 = MakeTier("agent-a", "vol2");
  TierIDT done = MakeTier("agent-a", "vol3");
  RunIDT ra = AddRun(a, "running");
  AddRun(done, "running");
  RunIDT rb = AddRun(b, "volume offline");
  AddRun(done, "completed");  // its older run still reads "running"
  RunIDT ra2 = AddRun(a2, "stopped");
  // Moves the run to its second instance, which the list over all agents must show as "2 running"
  // below.
  ASSERT_EQ(IncrementInstanceInRunHistory(db_, ra), nullptr);
  const std::vector<std::string> statuses{"volume offline", "running"};

  auto forA = GetCloudTiersListForAgentWithStatus(db_, "agent-a", statuses);
  ASSERT_THAT(forA.Err, wyrtest::IsOk());
  ASSERT_EQ(forA.Pairs.size(), 1u);
  EXPECT_EQ(forA.Pairs[0].RunID, ra);
  EXPECT_EQ(forA.Pairs[0].TierID, a);
  auto forB = GetCloudTiersListForAgentWithStatus(db_, "agent-b", statuses);
  ASSERT_EQ(forB.Err, nullptr);
  // One pair also proves the grouping of the status tests. Were they not in parentheses, "running"
  // as the second status would bring in agent-a's run as well.
  ASSERT_EQ(forB.Pairs.size(), 1u);
  EXPECT_EQ(forB.Pairs[0].RunID, rb);
  // A quote in a status is data, not SQL.
  auto odd = GetCloudTiersListForAgentWithStatus(db_, "agent-a", {"x' OR '1'='1"});
  ASSERT_THAT(odd.Err, wyrtest::IsOk());
  // Pasted into the statement, this status would make the condition true for every row. As an
  // argument it is a status that no run has.
  EXPECT_TRUE(odd.Pairs.empty());

  auto all = GetCloudTiersListWithStatus(db_, statuses);
  ASSERT_THAT(all.Err, wyrtest::IsOk());
  std::vector<std::string> got;
  for (const auto& t : all.Tiers) got.push_back(vfmt::Sprintf("%v", t));
  // The list has no ORDER BY, so both sides are sorted as text before they are compared.
  std::sort(got.begin(), got.end());
  // The format is tier, agent, then run id, instance and status.
  std::vector<std::string> want{vfmt::Sprintf("{%d agent-a {%d 2 running}}", a, ra),
                                vfmt::Sprintf("{%d agent-b {%d 1 volume offline}}", b, rb)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  (void)ra2;

  // Without statuses the WHERE clause is incomplete and the server rejects the statement, so an
  // empty list yields an error and not an empty answer.
  EXPECT_THAT(GetCloudTiersListWithStatus(db_, {}).Err, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(GetCloudTiersListForAgentWithStatus(db_, "agent-a", {}).Err,
              HasCode(wyrerr::ErrDBAccessFailed));
}

// The lists' connection is killed while the server produces their rows:
// each list fails instead of answering with the rows read so far.
TEST(RunHistoryLists, ConnectionKilledMidwayIsAnError) {
  WYR_REQUIRE_SERVICES();
  using namespace std::chrono_literals;
  const testenv::Env& e = *testenv::Get();
  test::ScopedDatabase scoped(e, "runskill");
  ASSERT_TRUE(scoped.Create());
  SqlDB db;
  {
    // Views take the names the reads expect, so the real functions run unchanged on slow rows.
    // SLEEP returns 0 when it is not interrupted, and both branches of the IF give 'completed'.
    // Here policy_runinfo_latest passes on all 200 runs instead of one per tier, so the two lists
    // have a long result to read as well.
    sqlclient::DB setup = OpenOn(e, scoped.name());
    // 200 runs of one tier that take 20 ms each to produce.
    for (const char* sql :
         {"CREATE VIEW policy_runhistory AS SELECT seq AS id, 1 AS instance, 1 AS cloudtierid, "
          "NOW() AS starttime, NOW() AS endtime, NOW() AS lastupdatedtime, IF(SLEEP(0.02) = 0, "
          "'completed', 'completed') AS status, REPEAT('e', 150) AS errordetails, 'scheduler' AS "
          "triggersource, '' AS stopsource, 0 AS filesmigrated, 0 AS datasize, 0 AS "
          "filesdeleted, 0 AS datasizedeleted, 0 AS estimatedspace, 0 AS estimateforrecall, 1 AS "
          "policyid FROM seq_1_to_200",
          "CREATE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory",
          "CREATE VIEW policy_tiers_view AS SELECT 1 AS id, 'agent-a' AS agentname"}) {
      ASSERT_TRUE(setup.Exec(sql).ok()) << sql;
    }
    setup.Close();
  }
  // The page asks for up to 1000 runs, more than the 200 there are, so its limit does not cut the
  // read short. The other calls filter on 'completed', which every row has.
  struct Case {
    const char* what;
    std::function<wyrerr::Err()> call;
  } cases[] = {
      {"page", [&] { return GetPartlyFromRunHistory(db, 1, 0, true, 1000).err(); }},
      {"last completed", [&] { return FindLastCompletedJobInRunHistory(db, 1).err(); }},
      {"latest runs of an agent",
       [&] { return GetCloudTiersListForAgentWithStatus(db, "agent-a", {"completed"}).Err; }},
      {"latest runs", [&] { return GetCloudTiersListWithStatus(db, {"completed"}).Err; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The kill destroys the connection, so each case gets a new pool of one connection and the
    // handle is pointed at it. At 20 ms a row the full result takes about four seconds, so 500 ms
    // falls well inside the read.
    sqlclient::DB pool = test::OneConnectionOn(e, scoped.name());
    db.SetForTest(kMySQL, pool, scoped.name());
    wyrerr::Err err = test::KillDuring(db, scoped.admin(), 500ms, c.call);
    // The code has to be the database failure. A null error here would mean that a shortened list
    // had passed for a complete one.
    EXPECT_THAT(err, HasCode(wyrerr::ErrDBAccessFailed));
    pool.Close();
  }
}

}  // namespace
}  // namespace wyrsql
