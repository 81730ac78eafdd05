// Run history against the private MariaDB: the table, its migration and
// view, the row reads and writes, the list reads and the changes of a run.
#include "microservices/common/db/wyrsql/runhistory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::initAgentsListJournal;
using internal::initCloudAccountJournal;
using internal::initPolicyJournal;
using internal::initRunHistoryJournal;
using internal::initTiersJournal;

namespace {

using wyrtest::HasCode;

using qalmsg::DbRunHistory;
using qalmsg::RunIDT;
using qalmsg::TierIDT;
using test::OpenOn;

wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(y, mo, d, h, mi, s, ns, wyrtime::Zone::UTC());
}

sqlclient::DateTime Wall(int y, int mo, int d, int h, int mi, int s) {
  return sqlclient::DateTime{y, mo, d, h, mi, s, 0};
}

using testenv::ScopedTZ;

// A database of its own with the journals up to the run history started,
// one policy and one cloud account, and tiers made on demand.
class RunHistoryTest : public test::DatabaseTest {
 protected:
  RunHistoryTest() : DatabaseTest("runs") {}
  void Prepare() override {
    ASSERT_EQ(initCloudAccountJournal(db_), nullptr);
    ASSERT_EQ(initAgentsListJournal(db_), nullptr);
    ASSERT_EQ(initPolicyJournal(db_), nullptr);
    ASSERT_EQ(initTiersJournal(db_), nullptr);
    EnsureTiers();
    ASSERT_EQ(initRunHistoryJournal(db_), nullptr);

    qalmsg::NewCloudAccountT acct{"acct", "S3",  "https://s3", "us-east-1", "",
                                  "kid",  "key", "",           ""};
    auto a = AddToCloudAccount(db_, acct);
    ASSERT_THAT(a, wyrtest::IsOk());
    account_ = *a;
    qalmsg::DbPolicy p;
    p.PolicyName = "p1";
    p.Version = 1;
    p.PolicyRules = "{}";
    p.Status = qalmsg::kPolicyCurrent;
    auto pol = AddToPoliciesJournalTx(db_, nullptr, p);
    ASSERT_THAT(pol, wyrtest::IsOk());
    policy_ = pol->PolicyID;
  }

  // The tiers journal may still be a stand-in in this tree: the columns
  // that the reads here need, under their real names.
  void EnsureTiers() {
    std::int64_t n = 0;
    ASSERT_EQ(db_.db()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                            "DATABASE() AND TABLE_NAME = 'policy_tiers'")
                  .Scan(&n),
              nullptr);
    if (n != 0) return;
    for (const char* sql :
         {"CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid "
          "VARCHAR(36) NOT NULL, primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) "
          "NOT NULL, cloudaccountid INT UNSIGNED NOT NULL, bucketname VARCHAR(64) NOT NULL, "
          "region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, policyid "
          "INT UNSIGNED NOT NULL, nextrun DATETIME NOT NULL, PRIMARY KEY (id))",
          "CREATE VIEW policy_tiers_view AS SELECT policy_tiers.id AS id, policy_agents.name AS "
          "agentname FROM policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = "
          "policy_agents.id"}) {
      auto r = db_.db().Exec(sql);
      ASSERT_THAT(r, wyrtest::IsOk());
    }
  }

  TierIDT MakeTier(const std::string& agent, const std::string& volume = "vol1", int encryption = 0,
                   const std::string& bucket = "bucket-a") {
    auto ag = AddToAgentsListJournal(db_, "id-" + agent, agent, false, "h:8000", "fdn", {});
    EXPECT_TRUE(ag.ok());
    auto r = db_.db().Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, encryption, policyid, nextrun) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        ag.ok() ? ag->AgentID : std::string(), volume, volume + "-s", account_, bucket, "us-east-1",
        encryption, policy_, Wall(2030, 1, 1, 0, 0, 0));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.err()->Error());
    return r.ok() ? static_cast<TierIDT>(r->last_insert_id) : 0;
  }

  DbRunHistory NewRun(TierIDT tier, std::string status = "running") {
    DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier;
    r.StartTime = UTC(2024, 5, 1, 10, 0, 0);
    r.EndTime = r.StartTime;
    r.Status = std::move(status);
    r.TriggerSource = "scheduler";
    r.PolicyID = policy_;
    return r;
  }
  RunIDT AddRun(TierIDT tier, std::string status = "running", int estimateKind = 0) {
    DbRunHistory r = NewRun(tier, std::move(status));
    r.EstimateForRecall = static_cast<std::uint8_t>(estimateKind);
    auto got = AddToRunHistoryJournal(db_, r);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.err()->Error());
    return got.ok() ? got->ID : 0;
  }

  template <class T>
  T Column(const std::string& column, RunIDT id) {
    T v{};
    wyrerr::Err err =
        db_.db().QueryRow("SELECT " + column + " FROM policy_runhistory WHERE id = ?", id).Scan(&v);
    EXPECT_EQ(err, nullptr) << column;
    return v;
  }

  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow(sql).Scan(&n), nullptr) << sql;
    return n;
  }

  qalmsg::CloudAccountIDT account_ = 0;
  qalmsg::PolicyIDT policy_ = 0;
};

// ---- table, migration, view ----

constexpr char kPolicyFKs[] =
    "SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND REFERENCED_TABLE_NAME = "
    "'policy_policies'";

TEST_F(RunHistoryTest, SecondStartKeepsOnePolicyForeignKey) {
  ASSERT_EQ(Count(kPolicyFKs), 1);
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(Count(kPolicyFKs), 1);
}

// A table from before the estimate and policy columns gains them, and the
// key on policyid, once.
TEST_F(RunHistoryTest, MigratesAnOlderTable) {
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
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(Count(kPolicyFKs), 1);
  EXPECT_EQ(Count("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE "
                  "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'policy_runhistory' AND "
                  "COLUMN_NAME = 'errordetails'"),
            200);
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
  wyrtest::LogCapture log;
  constexpr char kReplaced[] = "Changing the database layout: CREATE OR REPLACE VIEW";
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(log.Count(kReplaced), 1) << log.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'policy_runinfo_latest' AND VIEW_DEFINITION LIKE "
                  "'%`newest`%'"),
            1);
  ASSERT_EQ(initRunHistoryJournal(db_), nullptr);
  EXPECT_EQ(log.Count("Changing the database layout"), 1) << log.Text();
}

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
  in.StartTime = UTC(2024, 5, 1, 10, 0, 0, 700'000'000);
  in.EndTime = in.StartTime;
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
  ScopedTZ tz("Europe/Berlin");
  TierIDT tier = MakeTier("agent-a");
  DbRunHistory in = NewRun(tier);
  in.StartTime = UTC(2024, 5, 1, 10, 0, 0, 250'000'000).Local();
  in.EndTime = wyrtime::Time();
  in.ErrorDetails = "say \"hi\" <&>";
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
  for (auto [status, kind] : std::vector<std::pair<const char*, int>>{
           {"completed", 0}, {"running", 0}, {"completed", 0}, {"completed", 1}, {"stopped", 0}}) {
    RunIDT id = AddRun(tier, status, kind);
    if (std::string(status) == "completed" && kind == 0) want = id;
  }
  AddRun(none, "running");
  auto got = FindLastCompletedJobInRunHistory(db_, tier);
  ASSERT_THAT(got, wyrtest::IsOk());
  EXPECT_EQ(got->ID, want);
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
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ(DeletefromRunHistoryForTierIDwithTx(db_, *tx, tier), nullptr);
    ASSERT_EQ(tx->Rollback(), nullptr);
  }
  EXPECT_EQ(Count(ofTier), 2);
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_EQ(DeletefromRunHistoryForTierIDwithTx(db_, *tx, tier), nullptr);
  ASSERT_EQ(DeletefromRunHistoryForTierIDwithTx(db_, *tx, none), nullptr);
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_EQ(Count(ofTier), 0);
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
  auto other = CheckForPolicyIDInRHist(db_, policy_ + 1);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

// ---- pages ----

std::vector<RunIDT> IDs(const std::vector<DbRunHistory>& runs) {
  std::vector<RunIDT> out;
  for (const auto& r : runs) out.push_back(r.ID);
  return out;
}

TEST_F(RunHistoryTest, PagesOverOneTierOrAll) {
  TierIDT a = MakeTier("agent-a"), b = MakeTier("agent-b"), none = MakeTier("agent-c");
  std::vector<RunIDT> as, bs, all;
  for (char t : std::string("AABAABAAA")) {
    RunIDT id = AddRun(t == 'A' ? a : b);
    (t == 'A' ? as : bs).push_back(id);
    all.push_back(id);
  }
  ASSERT_EQ(as.size(), 7u);
  using V = std::vector<RunIDT>;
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
  EXPECT_THAT(GetSourceAndTargetDetails(db_, r2 + 100).err(), HasCode(wyrerr::ErrUnknownRunInfo));
}

TEST_F(RunHistoryTest, TiersWhoseLatestRunHasAStatus) {
  TierIDT a = MakeTier("agent-a"), b = MakeTier("agent-b"), a2 = MakeTier("agent-a", "vol2");
  TierIDT done = MakeTier("agent-a", "vol3");
  RunIDT ra = AddRun(a, "running");
  AddRun(done, "running");
  RunIDT rb = AddRun(b, "volume offline");
  AddRun(done, "completed");  // its older run still reads "running"
  RunIDT ra2 = AddRun(a2, "stopped");
  ASSERT_EQ(IncrementInstanceInRunHistory(db_, ra), nullptr);
  const std::vector<std::string> statuses{"volume offline", "running"};

  auto forA = GetCloudTiersListForAgentWithStatus(db_, "agent-a", statuses);
  ASSERT_THAT(forA.Err, wyrtest::IsOk());
  ASSERT_EQ(forA.Pairs.size(), 1u);
  EXPECT_EQ(forA.Pairs[0].RunID, ra);
  EXPECT_EQ(forA.Pairs[0].TierID, a);
  auto forB = GetCloudTiersListForAgentWithStatus(db_, "agent-b", statuses);
  ASSERT_EQ(forB.Err, nullptr);
  ASSERT_EQ(forB.Pairs.size(), 1u);
  EXPECT_EQ(forB.Pairs[0].RunID, rb);
  // A quote in a status is data, not SQL.
  auto odd = GetCloudTiersListForAgentWithStatus(db_, "agent-a", {"x' OR '1'='1"});
  ASSERT_THAT(odd.Err, wyrtest::IsOk());
  EXPECT_TRUE(odd.Pairs.empty());

  auto all = GetCloudTiersListWithStatus(db_, statuses);
  ASSERT_THAT(all.Err, wyrtest::IsOk());
  std::vector<std::string> got;
  for (const auto& t : all.Tiers) got.push_back(vfmt::Sprintf("%v", t));
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{vfmt::Sprintf("{%d agent-a {%d 2 running}}", a, ra),
                                vfmt::Sprintf("{%d agent-b {%d 1 volume offline}}", b, rb)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  (void)ra2;

  EXPECT_THAT(GetCloudTiersListWithStatus(db_, {}).Err, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(GetCloudTiersListForAgentWithStatus(db_, "agent-a", {}).Err,
              HasCode(wyrerr::ErrDBAccessFailed));
}

// ---- changes ----

TEST_F(RunHistoryTest, ChangeWithoutFlagsSendsNothing) {
  SqlDB closed;  // any statement would fail on it
  EXPECT_EQ(ModifyInRunHistory(closed, 1, {}), nullptr);
  qalmsg::RunHistoryModifyRequestT one;
  one.StatusChangeRequired = true;
  one.Status = "x";
  EXPECT_THAT(ModifyInRunHistory(closed, 1, one), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_EQ(ModifyInRunHistory(db_, 999999, one), nullptr);  // no such run: nothing changes
}

TEST_F(RunHistoryTest, CountersAddUpFromConcurrentReports) {
  RunIDT id = AddRun(MakeTier("agent-a"));
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        qalmsg::RunHistoryModifyRequestT req;
        req.FilesMigratedChangeRequired = true;
        req.FilesMigrated = 10;
        req.DataSizeChangeRequired = true;
        req.DataSize = 1000;
        req.FilesDeletedChangeRequired = true;
        req.FilesDeleted = 1;
        req.DataSizeDeletedChangeRequired = true;
        req.DataSizeDeleted = 2;
        req.InstanceChangeRequired = true;
        req.Instance = 1;
        if (ModifyInRunHistory(db_, id, req) != nullptr) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  auto got = FindByRunIDInRunHistory(db_, id);
  ASSERT_TRUE(got.ok());
  constexpr int n = kThreads * kEach;
  EXPECT_EQ(got->FilesMigrated, 10u * n);
  EXPECT_EQ(got->DataSize, 1000u * n);
  EXPECT_EQ(got->FilesDeleted, 1u * n);
  EXPECT_EQ(got->DataSizeDeleted, 2u * n);
  EXPECT_EQ(got->Instance, 1u + n);
}

// Signed deltas on stored counters: additions, subtractions that stay
// above 0 and ones that would go below it, on the unsigned columns.
TEST_F(RunHistoryTest, SignedMigrationDeltasStopAtZero) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::uint64_t files, size;
    std::int64_t filesDelta, sizeDelta;
    std::uint64_t wantFiles, wantSize;
  } cases[] = {
      {10, 1000, 7, 4096, 17, 5096}, {10, 1000, -3, -1000, 7, 0}, {5, 1000, -9, 0, 0, 1000},
      {0, 5, kMin, kMin, 0, 0},      {3, 0, 0, 0, 3, 0},
  };
  TierIDT tier = MakeTier("agent-a");
  for (const Case& c : cases) {
    SCOPED_TRACE(vfmt::Sprintf("%d%+d, %d%+d", c.files, c.filesDelta, c.size, c.sizeDelta));
    RunIDT id = AddRun(tier);
    ASSERT_TRUE(db_.db()
                    .Exec("UPDATE policy_runhistory SET filesmigrated = ?, datasize = ? WHERE id "
                          "= ?",
                          c.files, c.size, id)
                    .ok());
    ASSERT_EQ(AddMigrationStatsInRunHistory(db_, id, c.filesDelta, c.sizeDelta,
                                            UTC(2024, 5, 1, 11, 0, 0)),
              nullptr);
    auto got = FindByRunIDInRunHistory(db_, id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->FilesMigrated, c.wantFiles);
    EXPECT_EQ(got->DataSize, c.wantSize);
    EXPECT_EQ(got->LastUpdateTime, UTC(2024, 5, 1, 11, 0, 0));
  }
}

TEST_F(RunHistoryTest, CompleteKeepsAZeroEstimate) {
  TierIDT tier = MakeTier("agent-a");
  struct Case {
    std::uint64_t space;
    std::uint8_t kind;
    std::uint64_t wantSpace;
    std::uint8_t wantKind;
  } cases[] = {{0, 0, 50, 1}, {0, 2, 50, 2}, {70, 0, 70, 1}, {80, 3, 80, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vfmt::Sprintf("%d %d", c.space, c.kind));
    RunIDT id = AddRun(tier, "running", 1);
    ASSERT_TRUE(
        db_.db().Exec("UPDATE policy_runhistory SET estimatedspace = 50 WHERE id = ?", id).ok());
    ASSERT_EQ(CompleteJobInRunHistory(db_, id, UTC(2024, 5, 1, 12, 0, 0), c.space, c.kind),
              nullptr);
    auto got = FindByRunIDInRunHistory(db_, id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Status, "completed");
    EXPECT_EQ(got->EndTime, UTC(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(got->LastUpdateTime, UTC(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(got->EstimatedSpace, c.wantSpace);
    EXPECT_EQ(got->EstimateForRecall, c.wantKind);
  }
}

TEST_F(RunHistoryTest, StatusReportsAndFailures) {
  TierIDT tier = MakeTier("agent-a");
  const wyrtime::Time start = UTC(2024, 5, 1, 10, 0, 0), at = UTC(2024, 5, 1, 11, 30, 0);
  struct Case {
    const char* status;
    const char* details;
    const char* stopSource;
    bool failure;
    bool endSet;
    const char* wantStop;
  } cases[] = {
      {"running", "", "system", false, false, "system"},
      {"Yet to Start", "", "", false, false, "orig"},
      {"stopped", "", "manual", false, true, "manual"},
      {"volume offline", "disk gone", "", false, true, "orig"},
      {"failed", "Failed to connect to agent", "", true, false, "orig"},
      {"unknown", "No update", "", true, false, "orig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RunIDT id = AddRun(tier);
    ASSERT_TRUE(db_.db()
                    .Exec("UPDATE policy_runhistory SET errordetails = 'old', stopsource = "
                          "'orig' WHERE id = ?",
                          id)
                    .ok());
    wyrerr::Err err =
        c.failure ? UpdateJobFailureInRunHistory(db_, id, c.status, c.details, at)
                  : UpdateJobStatusInRunHistory(db_, id, c.status, c.details, c.stopSource, at);
    ASSERT_EQ(err, nullptr);
    auto got = FindByRunIDInRunHistory(db_, id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->ErrorDetails, c.details);  // an empty text clears the column
    EXPECT_EQ(got->StopSource, c.wantStop);
    EXPECT_EQ(got->LastUpdateTime, at);
    EXPECT_EQ(got->EndTime, c.endSet ? at : start);
  }
}

TEST_F(RunHistoryTest, IncrementInstanceAtTheClocksTime) {
  wyrtime::FakeClock clock(UTC(2024, 7, 1, 8, 0, 0));
  SetRunClock(&clock);
  RunIDT id = AddRun(MakeTier("agent-a"));
  ASSERT_TRUE(db_.db().Exec("UPDATE policy_runhistory SET instance = 3 WHERE id = ?", id).ok());
  wyrerr::Err err = IncrementInstanceInRunHistory(db_, id);
  SetRunClock(nullptr);
  ASSERT_EQ(err, nullptr);
  auto got = FindByRunIDInRunHistory(db_, id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Instance, 4u);
  EXPECT_EQ(got->LastUpdateTime, UTC(2024, 7, 1, 8, 0, 0));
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
    sqlclient::DB pool = test::OneConnectionOn(e, scoped.name());
    db.SetForTest(kMySQL, pool, scoped.name());
    wyrerr::Err err = test::KillDuring(db, scoped.admin(), 500ms, c.call);
    EXPECT_THAT(err, HasCode(wyrerr::ErrDBAccessFailed));
    pool.Close();
  }
}

// Forwards loopback connections to a port. Orphan() cuts the clients off
// and keeps the server's side open, as when an answer is lost on the way;
// CloseServers() then ends the server's side too.
class SplitProxy {
 public:
  explicit SplitProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy listen";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SplitProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    Orphan();
    CloseServers();
    for (std::thread& t : pumps_) t.join();
    for (int fd : clients_) ::close(fd);
    for (int fd : servers_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  void Orphan() {
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  void CloseServers() {
    std::lock_guard lock(mu_);
    for (int fd : servers_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void Accept() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = Loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      clients_.push_back(client);
      servers_.push_back(server);
      // Client to server: stops when the client is gone, leaving the server's
      // side open. Server to client: drains the server until it is closed.
      pumps_.emplace_back([client, server] { Pump(client, server); });
      pumps_.emplace_back([client, server] { Pump(server, client); });
    }
  }
  static void Pump(int from, int to) {
    char buf[16384];
    bool deliver = true;
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
      if (deliver && ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) deliver = false;
    }
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> clients_, servers_;  // guarded by mu_
  std::vector<std::thread> pumps_;      // guarded by mu_
};

// The connection drops while the counter change waits for the row in the
// server; the server then runs it. A change the caller was told had failed
// must not count.
TEST_F(RunHistoryTest, CounterChangeWhoseAnswerIsLostIsNotCounted) {
  const RunIDT id = AddRun(MakeTier("agent-a"));
  Exec("UPDATE policy_runhistory SET filesmigrated = 5, datasize = 50 WHERE id = " +
       std::to_string(id));
  SplitProxy proxy(env_->MariadbPort());
  sqlclient::ConnString cs = test::ServerConnString(*env_);
  cs.Set("DATABASE", scoped_->name()).Set("PORT", std::to_string(proxy.port()));
  auto pool = sqlclient::DB::Open(*cs.Build());
  ASSERT_THAT(pool, wyrtest::IsOk());
  pool->SetLimits({.max_lifetime = std::chrono::seconds(0), .max_idle = 1, .max_open = 1});
  SqlDB through;
  through.SetForTest(kMySQL, std::move(*pool), scoped_->name());
  std::int64_t conn = 0;
  ASSERT_EQ(through.db().QueryRow("SELECT CONNECTION_ID()").Scan(&conn), nullptr);

  // Whether the proxied connection exists, and runs a statement like `sql`
  // (not while it prepares one: that passes before the statement waits).
  auto running = [&](const std::string& sql) {
    std::int64_t n = 0;
    EXPECT_EQ(db_.db()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND "
                            "COALESCE(INFO, '') LIKE ? AND COMMAND <> 'Prepare'",
                            conn, sql)
                  .Scan(&n),
              nullptr);
    return n != 0;
  };
  auto await = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  const std::string update = "UPDATE policy_runhistory SET filesmigrated%";

  auto holder = db_.db().Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("SELECT id FROM policy_runhistory WHERE id = ? FOR UPDATE", id).ok());
  wyrerr::Err err;
  std::thread change(
      [&] { err = AddMigrationStatsInRunHistory(through, id, 1, 10, UTC(2024, 5, 1, 11, 0, 0)); });
  ASSERT_TRUE(await([&] { return running(update); })) << "the change never waited for the row";
  proxy.Orphan();
  change.join();
  EXPECT_NE(err, nullptr);
  ASSERT_EQ(holder->Commit(), nullptr);
  // The server runs the statement, then the connection goes.
  ASSERT_TRUE(await([&] { return !running(update); }));
  proxy.CloseServers();
  ASSERT_TRUE(await([&] { return !running("%"); }));

  EXPECT_EQ(Column<std::int64_t>("filesmigrated", id), 5);
  EXPECT_EQ(Column<std::int64_t>("datasize", id), 50);
}

// ---- statement texts of both dialects ----

}  // namespace
}  // namespace wyrsql
