// Run history against the private MariaDB: the table, its migration and
// view, the row reads and writes, the list reads and the changes of a run.
#include "microservices/common/db/wyrsql/runhistory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/journals.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/testutil.h"
#include "shared/jsoncodec/jsoncodec.h"

namespace wyrsql {
namespace {

using qalmsg::DbRunHistory;
using qalmsg::RunIDT;
using qalmsg::TierIDT;

sqlclient::DB OpenOn(const testenv::Env& e, const std::string& database) {
  sqlclient::ConnString cs;
  cs.Set("DRIVER", sqlclient::kMariaDBDriver)
      .Set("SERVER", e.MariadbHost())
      .Set("PORT", std::to_string(e.MariadbPort()))
      .Set("UID", e.MariadbUser())
      .Set("PWD", e.MariadbPass())
      .Set("DATABASE", database);
  return *sqlclient::DB::Open(*cs.Build());
}

std::string CodeOf(const wyrerr::Err& err) {
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e != nullptr ? e->Code().String() : std::string(err ? "uncoded" : "none");
}

wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(y, mo, d, h, mi, s, ns, wyrtime::Zone::UTC());
}

sqlclient::DateTime Wall(int y, int mo, int d, int h, int mi, int s) {
  return sqlclient::DateTime{y, mo, d, h, mi, s, 0};
}

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A database of its own with the journals up to the run history started,
// one policy and one cloud account, and tiers made on demand.
class RunHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    env_ = testenv::Get();
    scoped_.emplace(*env_, "runs");
    ASSERT_TRUE(scoped_->admin().Exec("CREATE DATABASE " + scoped_->name()).ok());
    db_.SetForTest(kMySQL, OpenOn(*env_, scoped_->name()), scoped_->name());
    ASSERT_EQ(initCloudAccountJournal(db_), nullptr);
    ASSERT_EQ(initAgentsListJournal(db_), nullptr);
    ASSERT_EQ(initPolicyJournal(db_), nullptr);
    ASSERT_EQ(initTiersJournal(db_), nullptr);
    EnsureTiers();
    ASSERT_EQ(initRunHistoryJournal(db_), nullptr);

    qalmsg::NewCloudAccountT acct{"acct", "S3", "https://s3", "us-east-1", "", "kid", "key", "",
                                  ""};
    auto a = AddToCloudAccount(db_, acct);
    ASSERT_TRUE(a.ok()) << a.err()->Error();
    account_ = *a;
    qalmsg::DbPolicy p;
    p.PolicyName = "p1";
    p.Version = 1;
    p.PolicyRules = "{}";
    p.Status = qalmsg::kPolicyCurrent;
    auto pol = AddToPoliciesJournalTx(db_, nullptr, p);
    ASSERT_TRUE(pol.ok()) << pol.err()->Error();
    policy_ = pol->PolicyID;
  }
  void TearDown() override { db_.Fini(); }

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
      ASSERT_TRUE(r.ok()) << r.err()->Error();
    }
  }

  TierIDT MakeTier(const std::string& agent, const std::string& volume = "vol1",
                   int encryption = 0, const std::string& bucket = "bucket-a") {
    auto ag = AddToAgentsListJournal(db_, "id-" + agent, agent, false, "h:8000", "fdn", {});
    EXPECT_TRUE(ag.ok());
    auto r = db_.db().Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, encryption, policyid, nextrun) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        ag.ok() ? ag->AgentID : std::string(), volume, volume + "-s", account_, bucket,
        "us-east-1", encryption, policy_, Wall(2030, 1, 1, 0, 0, 0));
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

  const testenv::Env* env_ = nullptr;
  std::optional<testing::ScopedDatabase> scoped_;
  SqlDB db_;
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
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(Column<std::int64_t>("policyid", id), policy_);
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
  ASSERT_TRUE(out.ok()) << out.err()->Error();
  EXPECT_NE(out->ID, 0u);
  DbRunHistory want = in;
  want.ID = out->ID;
  EXPECT_EQ(jsoncodec::Encode(*out), jsoncodec::Encode(want));  // times not cut

  for (const char* col : {"starttime", "endtime", "lastupdatedtime"}) {
    EXPECT_EQ(Column<sqlclient::DateTime>(col, out->ID), Wall(2024, 5, 1, 10, 0, 0)) << col;
  }

  auto got = FindByRunIDInRunHistory(db_, out->ID);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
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
  ASSERT_TRUE(out.ok()) << out.err()->Error();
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
  ASSERT_TRUE(got.ok()) << got.err()->Error();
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
  EXPECT_EQ(CodeOf(FindByRunIDInRunHistory(db_, 424242).err()), "ErrUnknownRunInfo");
  TierIDT tier = MakeTier("agent-a");
  EXPECT_EQ(CodeOf(FindRunningJobInRunHistory(db_, tier).err()), "ErrNoRunningJobs");
  auto insert = AddToRunHistoryJournal(db_, NewRun(tier + 100));  // no such tier
  EXPECT_EQ(CodeOf(insert.err()), "ErrDBAccessFailed");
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
  ASSERT_TRUE(got.ok()) << got.err()->Error();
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
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->ID, running);
  EXPECT_EQ(got->ClTierID, tier);
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->LastUpdateTime, UTC(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(got->EstimateForRecall, 0);  // not read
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
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->ID, want);
  auto empty = FindLastCompletedJobInRunHistory(db_, none);
  ASSERT_TRUE(empty.ok()) << empty.err()->Error();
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

}  // namespace
}  // namespace wyrsql
