// The running-run look-up on a tier with many runs, against the private
// MariaDB: the server's plan for it reads the tier's running runs by an
// index, not the whole table.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

class RunIndexTest : public test::DatabaseTest {
 protected:
  RunIndexTest() : DatabaseTest("runindex") {}
  void Prepare() override {
    ASSERT_EQ(internal::initCloudAccountJournal(db_), nullptr);
    ASSERT_EQ(internal::initAgentsListJournal(db_), nullptr);
    ASSERT_EQ(internal::initPolicyJournal(db_), nullptr);
    ASSERT_EQ(internal::initTiersJournal(db_), nullptr);
    ASSERT_EQ(internal::initRunHistoryJournal(db_), nullptr);
  }

  struct Plan {
    std::string type;
    std::string key;
    std::int64_t rows = -1;
  };
  // The server's plan of the look-up for `tier`.
  Plan Explain(qalmsg::TierIDT tier) {
    std::string sql = RunHistorySchema(kMySQL).runningOfTier;
    sql.replace(sql.find('?'), 1, std::to_string(tier));
    auto rows = db_.db().Query("EXPLAIN " + sql);
    EXPECT_THAT(rows, wyrtest::IsOk());
    Plan p;
    if (!rows.ok() || !rows->Next()) return p;
    std::optional<std::string> id, select, table, type, keys, key, len, ref, extra;
    std::optional<std::int64_t> n;
    EXPECT_EQ(rows->Scan(&id, &select, &table, &type, &keys, &key, &len, &ref, &n, &extra),
              nullptr);
    p.type = type.value_or("");
    p.key = key.value_or("");
    p.rows = n.value_or(-1);
    return p;
  }
};

TEST_F(RunIndexTest, RunningRunOfABusyTierIsReadByItsIndex) {
  // 200,000 runs on 20 tiers, a tenth of them on tier 7, one of which runs.
  // No tier rows: the keys are left unchecked for the fill.
  auto tx = db_.db().Begin();
  ASSERT_THAT(tx, wyrtest::IsOk());
  ASSERT_THAT(tx->Exec("SET SESSION foreign_key_checks = 0"), wyrtest::IsOk());
  ASSERT_THAT(tx->Exec("INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, "
                       "lastupdatedtime, status, triggersource, datasize) SELECT 1, IF(seq % 10 = "
                       "0, 7, 100 + seq % 19), NOW(), NOW(), NOW(), IF(seq = 199990, 'running', "
                       "'completed'), 'scheduler', 0 FROM seq_1_to_200000"),
              wyrtest::IsOk());
  ASSERT_THAT(tx->Exec("SET SESSION foreign_key_checks = 1"), wyrtest::IsOk());
  ASSERT_EQ(tx->Commit(), nullptr);
  Exec("ANALYZE TABLE policy_runhistory");

  const Plan p = Explain(7);
  EXPECT_EQ(p.type, "ref");
  EXPECT_EQ(p.key, "ic_tierstatus");
  EXPECT_LE(p.rows, 10);
  auto running = FindRunningJobInRunHistory(db_, 7);
  ASSERT_THAT(running, wyrtest::IsOk());
  EXPECT_EQ(running->Status, "running");
  EXPECT_EQ(running->ClTierID, 7u);
}

}  // namespace
}  // namespace wyrsql
