#include "microservices/common/db/wyrsql/internal/schema.h"

#include <gtest/gtest.h>

#include "microservices/common/db/wyrsql/testutil.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::AddColumnIfMissingSQL;
using internal::CreateTableIfMissingSQL;
using internal::CreateTriggerSQL;
using internal::DropTriggerSQL;
using internal::JournalStart;
using internal::kAgentTrigger;
using internal::kChunkTrigger;
using internal::kMetadataTrigger;
using internal::managePolicyAgentTriggers;
using internal::ReplaceViewSQL;
using internal::RunSchema;
using internal::StartJournal;
using internal::StartPrep;
using internal::StartStep;

namespace {

using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

// The MySQL/MariaDB forms run twice against the server: the second run of
// each rule changes nothing and does not fail.
TEST(SchemaRules, IdempotentOnMariaDB) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  test::ScopedDatabase scoped(e, "schema");
  ASSERT_TRUE(scoped.Create());
  sqlclient::ConnString cs;
  cs.Set("DRIVER", sqlclient::kMariaDBDriver)
      .Set("SERVER", e.MariadbHost())
      .Set("PORT", std::to_string(e.MariadbPort()))
      .Set("UID", e.MariadbUser())
      .Set("PWD", e.MariadbPass())
      .Set("DATABASE", scoped.name());
  SqlDB db;
  db.SetForTest(kMySQL, *sqlclient::DB::Open(*cs.Build()));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(
        RunSchema(db, CreateTableIfMissingSQL(kMySQL, "t1", "id INT NOT NULL, PRIMARY KEY (id)"),
                  "create t1"),
        nullptr);
    ASSERT_EQ(
        RunSchema(db,
                  AddColumnIfMissingSQL(kMySQL, "t1", "note", "VARCHAR(16) DEFAULT 'x' NOT NULL"),
                  "migrate t1"),
        nullptr);
    ASSERT_EQ(RunSchema(db, ReplaceViewSQL(kMySQL, "v1", "SELECT id, note FROM t1"), "view v1"),
              nullptr);
    EXPECT_EQ(managePolicyAgentTriggers(db), nullptr);  // no statement on MySQL/MariaDB
  }
  ASSERT_TRUE(db.db().Exec("INSERT INTO t1 (id) VALUES (1)").ok());
  std::string note;
  ASSERT_EQ(db.db().QueryRow("SELECT note FROM v1 WHERE id = 1").Scan(&note), nullptr);
  EXPECT_EQ(note, "x");

  wyrerr::Err err = RunSchema(db, "CREATE TABLE t1 (id INT)", "create t1 again");
  ASSERT_NE(err, nullptr);
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), wyrerr::ErrInitDBFailed);
  EXPECT_EQ(coded->Message(), "create t1 again");
  ASSERT_EQ(coded->OrigErrs().size(), 1u);
  db.Fini();
}

int g_stepsRun = 0;
wyrerr::Err StepOK(const SqlDB&) {
  ++g_stepsRun;
  return nullptr;
}
wyrerr::Err StepFails(const SqlDB&) {
  ++g_stepsRun;
  return wyrerr::Plain("step broke");
}

// Each stage of a start step fails with its own message and ends the step
// there; a step without a message may fail.
TEST(StartJournalTest, EachStageFailsInItsPlace) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  test::ScopedDatabase scoped(e, "start");
  ASSERT_TRUE(scoped.Create());
  SqlDB db;
  db.SetForTest(kMySQL, test::OpenOn(e, scoped.name()), scoped.name());
  const std::string create = CreateTableIfMissingSQL(kMySQL, "t1", "id INT NOT NULL");
  const std::string migrate = AddColumnIfMissingSQL(kMySQL, "t1", "note", "VARCHAR(8)");
  const StmtSlot first("start first"), second("start second");
  const StartStep fine[] = {{StepOK, "step one failed"}, {StepFails, ""}, {StepOK, "step three"}};
  const StartStep broken[] = {{StepFails, "step one failed"}, {StepOK, "step two"}};
  const StartPrep good[] = {{first, "SELECT id FROM t1", "first failed, query: %s"},
                            {second, "SELECT note FROM t1", "second failed, query: %s"}};
  const StartPrep bad[] = {{first, "SELECT nope FROM t1", "first failed, query: %s"},
                           {second, "SELECT note FROM t1", "second failed, query: %s"}};
  struct Case {
    const char* what;
    JournalStart start;
    const char* message;  // nullptr: success
    int stepsRun;
    bool secondPrepared;
  } cases[] = {
      {"create",
       {"CREATE TABLE", "create failed", migrate, "m", fine, good, "x"},
       "create failed",
       0,
       false},
      {"migrate",
       {create, "c", "ALTER TABLE t1 ADD", "migrate failed", fine, good, "x"},
       "migrate failed",
       0,
       false},
      {"step", {create, "c", migrate, "m", broken, good, "x"}, "step one failed", 1, false},
      {"prepare",
       {create, "c", migrate, "m", fine, bad, "x"},
       "first failed, query: SELECT nope FROM t1",
       3,
       false},
      {"all", {create, "c", migrate, "m", fine, good, "x"}, nullptr, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_stepsRun = 0;
    db.CloseStmt(second);
    wyrerr::Err err = StartJournal(db, c.start);
    if (c.message == nullptr) {
      EXPECT_EQ(err, nullptr) << err->Error();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(err, HasCode(wyrerr::ErrInitDBFailed));
      EXPECT_THAT(err, HasMessage(c.message));
      EXPECT_THAT(err, HasCauses(SizeIs(1u)));
    }
    EXPECT_EQ(g_stepsRun, c.stepsRun);
    EXPECT_EQ(db.Stmt(second).Query().ok(), c.secondPrepared);
  }
  db.Fini();
}

}  // namespace
}  // namespace wyrsql
