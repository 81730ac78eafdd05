// The journal operations of the SQL Server dialect through FreeTDS's ODBC
// driver, against the loopback stand-in (testing/tdsfake), on a handle
// started on a current layout: what the wire carries for each kind. The
// stand-in answers from the scripts below and evaluates no SQL, so what a
// real server would refuse is not seen here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/internal/connect.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/db/wyrsql/testing_mssql.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/tdsfake/tdsfake.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

using namespace std::chrono_literals;
using tdsfake::Answer;
using tdsfake::Kind;
using tdsfake::ProcIs;
using tdsfake::Request;
using tdsfake::SqlHas;
using tdsfake::Type;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;
using wyrtest::HasText;
using wyrtest::IsOk;
using wyrtest::LogCapture;

using namespace test;  // NOLINT

// The layout helpers stay callable after the start, and their batches
// (each with its lock time-out) still go on connections of their own that
// run nothing else and never serve the handle's pool.
TEST_F(MssqlJournals, LayoutChangesAfterTheStartStayOffThePool) {
  db_.On(SqlHas("SELECT CASE WHEN "), Answer().Rows({{"", Type::kInt}}, {{1}}));
  for (int i = 0; i < 3; ++i) (void)FindByRunIDInRunHistory(handle_, 5);
  for (auto helper : {manageFileIndexes, manageObjectIndexes, managePolicyRunHistoryView}) {
    EXPECT_THAT(helper(handle_), IsOk());
    (void)FindByRunIDInRunHistory(handle_, 5);
  }
  {
    auto tx = handle_.Begin();
    ASSERT_THAT(tx, IsOk());
    EXPECT_THAT(tx->Commit(), IsOk());
  }
  std::map<int, int> changes;  // by connection
  std::set<int> others;
  for (const Request& r : db_.Requests()) {
    if (IsLayoutChange(r)) {
      ++changes[r.connection];
    } else if (r.kind != Kind::kAttention) {
      others.insert(r.connection);
    }
  }
  EXPECT_THAT(changes, SizeIs(kFiles.fileIndexes.size() + kFiles.objectIndexes.size() + 1));
  for (const auto& [connection, n] : changes) {
    EXPECT_EQ(n, 1) << "connection " << connection;
    EXPECT_EQ(others.count(connection), 0u) << "connection " << connection;
  }
  EXPECT_THAT(others, ::testing::Not(IsEmpty()));
}

const std::vector<tdsfake::Column> kPageColumns = {
    {"id", Type::kBigInt},
    {"instance", Type::kInt},
    {"cloudtierid", Type::kInt},
    {"starttime", Type::kDateTime},
    {"endtime", Type::kDateTime},
    {"lastupdatedtime", Type::kDateTime},
    {"status", Type::kNVarChar, 32},
    {"errordetails", Type::kNVarChar, 200},
    {"triggersource", Type::kNVarChar, 32},
    {"filesmigrated", Type::kBigInt},
    {"datasize", Type::kBigInt},
    {"filesdeleted", Type::kBigInt},
    {"datasizedeleted", Type::kBigInt},
};

// The new id comes from the SCOPE_IDENTITY the prepared insert ends with;
// the run is given back with it and its times as given, while the table
// gets them cut to seconds. A refused insert is the journal's failure with
// the server's error beneath, though its batch goes on to a NULL id.
TEST_F(MssqlJournals, InsertReadsItsNewID) {
  qalmsg::DbRunHistory in;
  in.Instance = 1;
  in.ClTierID = 3;
  in.StartTime = UTC(2024, 5, 1, 10, 0, 0, 700'000'000);
  in.EndTime = in.StartTime;
  in.LastUpdateTime = UTC(2024, 6, 1, 0, 0, 0);
  in.Status = "running";
  in.ErrorDetails = "none yet";
  in.TriggerSource = "scheduler";
  in.FilesMigrated = 5;
  in.DataSize = 4096;
  in.FilesDeleted = 2;
  in.DataSizeDeleted = 100;
  in.EstimatedSpace = 77;
  in.EstimateForRecall = 1;
  in.PolicyID = 8;

  db_.On(SqlHas("INSERT INTO policy_runhistory"),
         Answer().Count(1).Rows({{"", Type::kBigInt}}, {{41}}), 1);
  auto out = AddToRunHistoryJournal(handle_, in);
  ASSERT_THAT(out, IsOk());
  qalmsg::DbRunHistory want = in;
  want.ID = 41;
  EXPECT_EQ(jsoncodec::Encode(*out), jsoncodec::Encode(want));
  const std::vector<Request> ran = Ran("INSERT INTO policy_runhistory");
  ASSERT_THAT(ran, SizeIs(1));
  EXPECT_EQ(ran[0].sql, Markers(RunHistorySchema(kMSSQL).insert));
  const tdsfake::DateTime start{2024, 5, 1, 10, 0, 0, 0};
  EXPECT_THAT(Values(ran[0]), ElementsAre(1, 3, start, start, start, "running", "none yet",
                                          "scheduler", "", 5, 4096, 2, 100, 77, 1, 8));

  db_.On(SqlHas("INSERT INTO policy_runhistory"),
         Answer()
             .Error(547, "The INSERT statement conflicted with the FOREIGN KEY constraint.")
             .Rows({{"", Type::kBigInt}}, {{tdsfake::kNull}}));
  auto refused = AddToRunHistoryJournal(handle_, in);
  EXPECT_THAT(refused.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(refused.err(), HasMessage("Error adding new run details to WYR, cloud-tier: 3"));
  EXPECT_THAT(refused.err(), HasCauses(ElementsAre(HasText(HasSubstr("native 547")))));
  EXPECT_TRUE(
      log_.Has("error", "Error while inserting data in mssql and getting the last insert id"));
}

// The answer's row count decides: SQL Server counts the rows the update
// matched, changed or not, so a change that writes the stored values again
// is a success there; no row sends the read by id, which tells a missing
// tier from a failure.
TEST_F(MssqlJournals, UpdateReadsItsCount) {
  qalmsg::ModifyTierRequestT sec;
  sec.SecondaryVolume = "renamed";
  sec.SecondaryVolumeChangeRequired = true;
  const std::vector<tdsfake::Column> tierColumns = {
      {"id", Type::kInt},
      {"agentid", Type::kVarChar, 36},
      {"primaryvolume", Type::kNVarChar, 16},
      {"secondaryvolume", Type::kNVarChar, 16},
      {"cloudaccountid", Type::kInt},
      {"bucketname", Type::kNVarChar, 64},
      {"region", Type::kNVarChar, 64},
      {"encryption", Type::kTinyInt},
      {"active", Type::kTinyInt},
      {"policyid", Type::kInt},
      {"isrecall", Type::kTinyInt},
      {"schedule", Type::kVarChar, 256},
      {"nextrun", Type::kDateTime},
      {"nextstoprun", Type::kDateTime},
      {"shadowvolume", Type::kNVarChar, 256},
      {"epoch", Type::kVarChar, 256},
  };
  const std::vector<tdsfake::Value> tier = {77,
                                            "agent-id-1",
                                            "vol1",
                                            "renamed",
                                            2,
                                            "bucket",
                                            "r1",
                                            1,
                                            1,
                                            4,
                                            0,
                                            "{}",
                                            tdsfake::DateTime{2027, 3, 14, 16, 0, 0, 0},
                                            tdsfake::kNull,
                                            tdsfake::kNull,
                                            tdsfake::kNull};
  struct Case {
    const char* what;
    Answer update;
    Answer found;       // the read by id's
    std::string error;  // "" for success; else the text up to the driver's
    bool read;          // the read by id was sent
  } cases[] = {
      {"one row changed", Answer().Count(1), Answer(), "", false},
      {"a count-less result (the trigger's) before the count", Answer().Done().Count(1), Answer(),
       "", false},
      {"the stored values again: the row matched", Answer().Count(1), Answer(), "", false},
      {"unknown id", Answer().Count(0), Answer().Rows(tierColumns),
       "ErrUnknownClTier: Requested tier not found in QOR, tier ID: 77", true},
      {"no row matched and the read fails", Answer().Count(0),
       Answer().Error(1205, "Transaction (Process ID 52) was deadlocked.", 13),
       "ErrDBAccessFailed: Error updating tier in QOR, ID: 77, No rows effected", true},
      {"a failed statement", Answer().Error(547, "The UPDATE statement conflicted."), Answer(),
       "ErrDBAccessFailed: Error updating tier in QOR, tier ID 77 with error ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.ClearScript();
    db_.ClearRecords();
    db_.On(SqlHas("UPDATE policy_tiers"), c.update);
    db_.On(SqlHas("FROM policy_tiers WHERE id"), c.found);
    wyrerr::Err err = ModifyInTiersJournal(handle_, 77, sec);
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, HasText(::testing::StartsWith(c.error)));
    }
    const std::vector<Request> ran = Ran("UPDATE policy_tiers");
    ASSERT_THAT(ran, SizeIs(1));
    EXPECT_EQ(ran[0].sql, Markers(BuildTierModify(77, sec).sql));
    EXPECT_THAT(Values(ran[0]), ElementsAre("renamed", 77));
    EXPECT_THAT(Ran("FROM policy_tiers WHERE id"), SizeIs(c.read ? 1 : 0));
  }
}

// The other operations that test a count take SQL Server's matched rows
// as their Parts say: a change that writes the stored values again and a
// soft delete of a policy already deleted both match their row and succeed,
// without the read that looks for a missing one; no row matched reads it.
TEST_F(MssqlJournals, MatchedRowsDecideTheOtherChanges) {
  qalmsg::PolicyModifyRequestT policy;
  policy.Name = "same";
  policy.NameChangeRequired = true;
  qalmsg::CloudAccountModifyRequestT account;
  account.Region = "same";
  account.RegionChangeRequired = true;
  struct Case {
    const char* what;
    const char* statement;
    const char* read;
    std::function<wyrerr::Err()> run;
  } cases[] = {
      {"policy change", "UPDATE policy_policies SET name", "FROM policy_policies",
       [&] { return ModifyInPolicyListJournal(handle_, 4, nullptr, policy); }},
      {"policy soft delete", "UPDATE policy_policies SET status = 3", "FROM policy_policies",
       [&] { return DeleteFromPolicyListJournal(handle_, 4); }},
      {"cloud account change", "UPDATE policy_cloudaccounts SET", "FROM policy_cloudaccounts",
       [&] { return ModifyInCloudAccount(handle_, 4, account); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int matched : {1, 0}) {
      db_.ClearScript();
      db_.ClearRecords();
      db_.On(SqlHas(c.statement), Answer().Count(matched));
      wyrerr::Err err = c.run();
      if (matched == 1) {
        EXPECT_THAT(err, IsOk());
      } else {
        EXPECT_NE(err, nullptr) << "no row is there to change";
      }
      EXPECT_THAT(Ran(c.statement), SizeIs(1));
      EXPECT_THAT(Ran(c.read), SizeIs(matched == 1 ? 0 : 1));
    }
  }
}

// A page of runs: TOP takes one row past the page, which says whether the
// page is the last and is not returned; the rows decode as on MariaDB
// (the page columns only, times in the local zone, NULL as zero).
TEST_F(MssqlJournals, PageOfRuns) {
  testenv::ScopedTZ tz("Europe/Berlin");
  auto row = [](std::int64_t id) -> std::vector<tdsfake::Value> {
    return {id,
            1,
            3,
            tdsfake::DateTime{2024, 5, 1, 10, 0, 0, 0},
            tdsfake::kNull,
            tdsfake::DateTime{2024, 5, 1, 11, 30, 0, 0},
            "stopped",
            "e",
            "manual",
            3,
            4,
            tdsfake::kNull,
            6};
  };
  auto run = [](qalmsg::RunIDT id) {
    qalmsg::DbRunHistory r;
    r.ID = id;
    r.Instance = 1;
    r.ClTierID = 3;
    r.StartTime = UTC(2024, 5, 1, 10, 0, 0).Local();
    r.LastUpdateTime = UTC(2024, 5, 1, 11, 30, 0).Local();
    r.Status = "stopped";
    r.ErrorDetails = "e";
    r.TriggerSource = "manual";
    r.FilesMigrated = 3;
    r.DataSize = 4;
    r.DataSizeDeleted = 6;
    return jsoncodec::Encode(r);
  };
  struct Case {
    const char* what;
    qalmsg::TierIDT tier;
    qalmsg::RunIDT after;
    bool ascending;
    std::vector<std::int64_t> answered;
    std::vector<tdsfake::Value> args;
    std::vector<std::string> want;
    bool last;
  } cases[] = {
      {"a full page and more", 3, 0, true, {11, 12, 13}, {3, 3}, {run(11), run(12)}, false},
      {"the last page", 3, 12, true, {13}, {3, 3, 12}, {run(13)}, true},
      {"all tiers, descending, nothing", 0, 11, false, {}, {3, 11}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.ClearScript();
    db_.ClearRecords();
    std::vector<std::vector<tdsfake::Value>> rows;
    for (std::int64_t id : c.answered) rows.push_back(row(id));
    db_.On(SqlHas("FROM policy_runhistory"), Answer().Rows(kPageColumns, rows));
    auto page = GetPartlyFromRunHistory(handle_, c.tier, c.after, c.ascending, 2);
    ASSERT_THAT(page, IsOk());
    std::vector<std::string> got;
    for (const qalmsg::DbRunHistory& r : page->Runs) got.push_back(jsoncodec::Encode(r));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page->LastPage, c.last);
    const std::vector<Request> ran = Ran("FROM policy_runhistory");
    ASSERT_THAT(ran, SizeIs(1));
    EXPECT_EQ(ran[0].sql, Markers(RunPageSQL(kMSSQL, c.tier, c.after, c.ascending, 2).sql));
    EXPECT_EQ(Values(ran[0]), c.args);
  }
}

// The read of one run by id: no row is the journal's own "not found", a
// row decodes to what MariaDB's read of the same stored run gives (with a
// size within SQL Server's signed BIGINT, the column's type there).
TEST_F(MssqlJournals, OneRunByID) {
  testenv::ScopedTZ tz("Europe/Berlin");
  std::vector<tdsfake::Column> columns = kPageColumns;
  columns.insert(columns.begin() + 9, {"stopsource", Type::kNVarChar, 32});
  columns.push_back({"estimatedspace", Type::kBigInt});
  columns.push_back({"estimateforrecall", Type::kTinyInt});
  db_.On(SqlHas("WHERE id = @P1"), Answer().Rows(columns), 1);
  auto none = FindByRunIDInRunHistory(handle_, 424242);
  EXPECT_THAT(none.err(), HasText("ErrUnknownRunInfo: Queried run details not found in WYR, No "
                                  "rows found with run ID: 424242"));

  db_.On(SqlHas("WHERE id = @P1"),
         Answer().Rows(columns,
                       {{5, 1, 3, tdsfake::DateTime{2024, 5, 1, 10, 0, 0, 0}, tdsfake::kNull,
                         tdsfake::DateTime{2024, 5, 1, 10, 0, 0, 0}, "running", "say \"hi\" <&>",
                         "scheduler", "", 0, std::int64_t{9007199254740993}, 0, 0, 0, 2}}));
  auto got = FindByRunIDInRunHistory(handle_, 5);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(
      jsoncodec::Encode(*got),
      "{\"ID\":5,\"Instance\":1,\"ClTierID\":3,\"StartTime\":\"2024-05-01T12:00:00+02:00\","
      "\"EndTime\":\"0001-01-01T00:00:00Z\",\"Status\":\"running\",\"ErrorDetails\":\"say "
      "\\\"hi\\\" \\u003c\\u0026\\u003e\",\"TriggerSource\":\"scheduler\",\"StopSource\":\"\","
      "\"FilesMigrated\":0,\"DataSize\":9007199254740993,\"FilesDeleted\":0,"
      "\"DataSizeDeleted\":0,\"LastUpdateTime\":\"2024-05-01T12:00:00+02:00\","
      "\"EstimatedSpace\":0,\"EstimateForRecall\":2,\"PolicyID\":0}");
  for (const Request& r : Ran("WHERE id = @P1")) {
    EXPECT_EQ(r.sql, Markers(RunHistorySchema(kMSSQL).byID));
  }
}

// A transaction's statements go on its own connection between the begin
// and its end: a tier added and committed (its new id read inside), a
// pool key added and rolled back.
TEST_F(MssqlJournals, TransactionsCommittedAndRolledBack) {
  db_.On(SqlHas("INSERT INTO policy_tiers"), Answer().Count(1).Rows({{"", Type::kBigInt}}, {{9}}));
  db_.On(SqlHas("INSERT INTO encrypt_pool"), Answer().Count(1));
  qalmsg::DbTier t;
  t.AgentID = "agent-id-1";
  t.PrimaryVolume = "vol1";
  t.SecondaryVolume = "sec-vol1";
  t.CloudAccountID = 2;
  t.CloudStorageResrcName = "bucket";
  t.Region = "r1";
  t.Encryption = 1;
  t.Active = 1;
  t.PolicyID = 4;
  t.IsRecall = 2;
  t.Schedule = "{}";
  t.NextRun = UTC(2027, 3, 14, 16, 0, 0);
  {
    auto tx = handle_.Begin();
    ASSERT_THAT(tx, IsOk());
    auto added = AddToTiersWithTx(handle_, *tx, t);
    ASSERT_THAT(added, IsOk());
    EXPECT_EQ(added->ID, 9u);
    ASSERT_THAT(tx->Commit(), IsOk());
  }
  const sqlclient::Bytes key(32, 0xa5);
  {
    auto tx = handle_.Begin();
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(AddtoEncryptPoolwithTx(handle_, 7, key, *tx), IsOk());
    ASSERT_THAT(tx->Rollback(), IsOk());
  }

  std::vector<std::string> seen;
  int connection = 0;  // the open transaction's
  for (const Request& r : db_.Requests()) {
    if (r.proc == "sp_prepare" || r.proc == "sp_unprepare" || r.kind == Kind::kAttention ||
        r.sql == "SELECT 1") {
      continue;
    }
    if (connection == 0) connection = r.connection;
    EXPECT_EQ(r.connection, connection) << r.proc << " " << r.sql;
    if (r.kind == Kind::kTransaction) {
      seen.push_back(r.proc + (r.begins_next ? "+begin" : ""));
      if (r.proc != "begin" && !r.begins_next) connection = 0;
    } else {
      seen.push_back(r.sql.substr(0, r.sql.find(" (")));
      if (r.sql.starts_with("INSERT INTO encrypt_pool")) {
        EXPECT_THAT(Values(r), ElementsAre(7, tdsfake::Bytes(key.begin(), key.end())));
      }
    }
  }
  EXPECT_THAT(seen, ElementsAre("begin", "INSERT INTO policy_tiers", "commit+begin", "rollback",
                                "begin", "INSERT INTO encrypt_pool", "rollback+begin", "rollback"));
}
}  // namespace
}  // namespace wyrsql
