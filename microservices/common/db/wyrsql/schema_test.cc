/*
 * Runs the layout helpers against a live MySQL/MariaDB server, with databases created for each
 * test. The first tests check the catalogue conditions and that a change is sent only while its
 * condition is false. Two more check behaviour under a lock held by another session and the
 * separate layout pool. The last one drives StartJournal through a failure at each stage. Whether
 * a statement was sent is told from the captured log, from its effect, or from an error it would
 * have caused.
 */
#include "microservices/common/db/wyrsql/internal/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "microservices/common/db/wyrsql/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::AddColumnIfMissingSQL;
using internal::ApplySchemaChange;
using internal::ColumnIs;
using internal::ColumnsExist;
using internal::CreateTableIfMissingSQL;
using internal::IndexExists;
using internal::JournalStart;
using internal::managePolicyAgentTriggers;
using internal::ReplaceViewSQL;
using internal::RunSchema;
using internal::StartJournal;
using internal::StartPrep;
using internal::StartStep;
using internal::TableExists;
using internal::ViewIs;

namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;
using wyrtest::LogCapture;

// Logged by ApplySchemaChange just before it sends a change, so counting it counts the changes
// sent.
constexpr char kChanging[] = "Changing the database layout";

class SchemaRules : public test::DatabaseTest {
 protected:
  SchemaRules() : DatabaseTest("schema") {}

  // What the condition answers on the handle's database.
  bool Holds(const std::string& condition) {
    std::optional<std::int64_t> v;
    wyrerr::Err err = db_.db().QueryRow("SELECT " + condition).Scan(&v);
    // The streamed message is evaluated only when the check fails, so err is not dereferenced
    // while it is null.
    EXPECT_EQ(err, nullptr) << condition << ": " << err->Error();
    return v.value_or(0) != 0;
  }
};

// Each condition against the server's catalogue, before and after the
// change it stands for; a same-named table of another database does not
// count.
TEST_F(SchemaRules, CatalogueConditions) {
  // Holds a t1 before the handle's own database has one, so a lookup not limited to the current
  // database would answer true below.
  test::ScopedDatabase other(*env_, "schemaother");
  ASSERT_TRUE(other.Create());
  ASSERT_TRUE(other.admin().Exec("CREATE TABLE " + other.name() + ".t1 (id INT)").ok());
  EXPECT_FALSE(Holds(TableExists("t1")));

  Exec("CREATE TABLE t1 (id INT NOT NULL, note VARCHAR(8) NOT NULL, PRIMARY KEY (id))");
  EXPECT_TRUE(Holds(TableExists("t1")));
  EXPECT_FALSE(Holds(TableExists("t2")));
  // The upper-case NOTE is found as well, since the catalogue compares column names without regard
  // to case.
  EXPECT_TRUE(Holds(ColumnsExist("t1", {"id", "NOTE"})));
  EXPECT_FALSE(Holds(ColumnsExist("t1", {"id", "extra"})));
  // Shows that NOT applies to the whole comparison of the count.
  EXPECT_FALSE(Holds("NOT " + ColumnsExist("t1", {"note"})));
  EXPECT_TRUE(Holds(ColumnIs("t1", "note", "CHARACTER_MAXIMUM_LENGTH = 8")));
  EXPECT_FALSE(Holds(ColumnIs("t1", "note", "IS_NULLABLE = 'YES'")));
  // The condition itself is true, but there is no such column for it to hold on.
  EXPECT_FALSE(Holds(ColumnIs("t1", "extra", "1 = 1")));
  EXPECT_FALSE(Holds(IndexExists("t1", "i_note")));
  Exec("CREATE INDEX i_note ON t1 (note)");
  EXPECT_TRUE(Holds(IndexExists("t1", "i_note")));

  EXPECT_FALSE(Holds(ViewIs("v1", "id,note", "")));
  Exec("CREATE VIEW v1 AS SELECT t1.id, t1.note FROM t1");
  EXPECT_TRUE(Holds(ViewIs("v1", "id,note", "")));
  // The server stores the view's text with names in backticks, so a mark has to be written that
  // way.
  EXPECT_TRUE(Holds(ViewIs("v1", "id,note", "`t1`")));
  EXPECT_FALSE(Holds(ViewIs("v1", "id,note", "`newest`"))) << "its mark is missing";
  EXPECT_FALSE(Holds(ViewIs("v1", "note,id", ""))) << "columns in another order";
  EXPECT_FALSE(Holds(ViewIs("v1", "id", ""))) << "a column more";
}

// A change whose condition holds sends nothing (a statement that would
// fail shows it); one whose condition fails runs, once, and its failure
// comes back wrapped.
TEST_F(SchemaRules, ChangeRunsOnlyWhenNotMade) {
  const std::string create =
      CreateTableIfMissingSQL(kMySQL, "t1", "id INT NOT NULL, PRIMARY KEY (id)");
  const std::string migrate =
      AddColumnIfMissingSQL(kMySQL, "t1", "note", "VARCHAR(16) DEFAULT 'x' NOT NULL");
  const std::string view = ReplaceViewSQL(kMySQL, "v1", "SELECT id, note FROM t1");
  LogCapture log;
  // The first round sends three changes and the second none, so the count is 3 after both. The
  // create and migrate texts would also succeed if sent again, so only the log can show that they
  // were not.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(RunSchema(db_, {TableExists("t1"), create}, "create t1"), nullptr);
    ASSERT_EQ(RunSchema(db_, {ColumnsExist("t1", {"note"}), migrate}, "migrate t1"), nullptr);
    ASSERT_EQ(RunSchema(db_, {ViewIs("v1", "id,note", ""), view}, "view v1"), nullptr);
    EXPECT_EQ(managePolicyAgentTriggers(db_), nullptr);  // no statement on MySQL/MariaDB
    EXPECT_EQ(log.Count(kChanging), 3) << log.Text();
  }
  // Reads the default back through the view, which shows that all three changes took effect.
  Exec("INSERT INTO t1 (id) VALUES (1)");
  std::string note;
  ASSERT_EQ(db_.db().QueryRow("SELECT note FROM v1 WHERE id = 1").Scan(&note), nullptr);
  EXPECT_EQ(note, "x");

  // The same CREATE TABLE twice: with a condition that holds it is not sent and nothing fails;
  // with an empty one it is sent and fails because t1 exists.
  EXPECT_EQ(RunSchema(db_, {TableExists("t1"), "CREATE TABLE t1 (id INT)"}, "not sent"), nullptr);
  wyrerr::Err err = RunSchema(db_, {"", "CREATE TABLE t1 (id INT)"}, "create t1 again");
  EXPECT_THAT(err, HasCode(wyrerr::ErrInitDBFailed));
  EXPECT_THAT(err, HasMessage("create t1 again"));
  EXPECT_THAT(err, HasCauses(SizeIs(1u)));
}

// Another session's open transaction holds the table's metadata lock. The
// change waits for it only briefly each time, so a reader of the table
// that queues behind it gets its answer soon; after its tries the change
// fails with the lock time-out, and once the lock is gone it runs. A
// cancelled Init ends the tries early.
TEST_F(SchemaRules, HeldLockBoundsTheChange) {
  Exec("CREATE TABLE t1 (id INT NOT NULL, PRIMARY KEY (id))");
  Exec("INSERT INTO t1 VALUES (1)");
  sqlclient::DB holderPool = test::OpenOn(*env_, scoped_->name());
  auto holder = holderPool.Begin();
  ASSERT_TRUE(holder.ok());
  // A read inside an open transaction keeps a shared metadata lock on t1 until the commit, and
  // ALTER TABLE needs that lock exclusively.
  ASSERT_TRUE(holder->Query("SELECT id FROM t1").ok());
  sqlclient::DB reader = test::OpenOn(*env_, scoped_->name());
  // Connects the reader beforehand, so that setting up a connection does not count in the time
  // measured below.
  ASSERT_EQ(reader.Ping(), nullptr);

  // Two tries of 1 s with 300 ms between them come to about 2.3 s, within the bounds of 2 s and 10
  // s checked below.
  db_.SetSchemaLockWait({.wait = 1s, .tries = 2, .pause = 300ms});
  const internal::SchemaChange add{ColumnsExist("t1", {"c"}), "ALTER TABLE t1 ADD c INT"};
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto change = std::async(std::launch::async, [&] { return ApplySchemaChange(db_, add); });
  std::this_thread::sleep_for(300ms);  // the ALTER waits for the lock now
  const auto readAt = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  EXPECT_EQ(reader.QueryRow("SELECT COUNT(*) FROM t1").Scan(&n), nullptr);
  EXPECT_EQ(n, 1);
  // The read starts about 0.3 s into the first try and is let through when that try gives up at 1
  // s, so it should take well under a second; 3 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - readAt, 3s) << "the reader waited behind it";
  wyrerr::Err err = change.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(err, nullptr);
  const sqlclient::DbError* dbe = sqlclient::AsDbError(err);
  ASSERT_NE(dbe, nullptr) << err->Error();
  // The server's own lock time-out must come through unwrapped, since ApplySchemaChange adds no
  // code or message.
  EXPECT_EQ(dbe->native(), 1205) << err->Error();
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(log.Count("warning", "waits for a lock that another session holds, try 1 of 2"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("error", "Gave up changing the database layout"), 1) << log.Text();

  // A thousand tries would last over a quarter of an hour, so an end within 3 s can only come from
  // the cancel. A try already waiting may run out its 1 s first, as the loop looks for the cancel
  // in the pause after it.
  db_.SetSchemaLockWait({.wait = 1s, .tries = 1000, .pause = 100ms});
  auto cancelled = std::async(std::launch::async, [&] { return ApplySchemaChange(db_, add); });
  std::this_thread::sleep_for(500ms);
  const auto cancelAt = std::chrono::steady_clock::now();
  db_.CancelInit();
  err = cancelled.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, 3s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), internal::InitCancelledErr()->Error());

  // Ends the holder's transaction and with it the lock on t1.
  ASSERT_EQ(holder->Commit(), nullptr);
  // db_ stays cancelled and would refuse each further change at once, so a new handle on the same
  // pool makes the last attempt.
  SqlDB fresh;
  fresh.SetForTest(kMySQL, db_.db(), scoped_->name());
  fresh.SetSchemaLockWait({.wait = 1s, .tries = 1, .pause = 0ms});
  EXPECT_EQ(ApplySchemaChange(fresh, add), nullptr);
  EXPECT_TRUE(Holds(ColumnsExist("t1", {"c"})));
  holderPool.Close();
  reader.Close();
}

// The layout pool of SQL Server's Init keeps no connection: the one that
// ran a change, failed or not, is closed, and with it whatever the change
// left set on it. The catalogue is read on the handle's pool.
TEST_F(SchemaRules, LayoutPoolKeepsNoConnection) {
  // A second database behind the layout pool, so that the place where t1 appears tells which pool
  // ran the change.
  test::ScopedDatabase other(*env_, "schemalayout");
  ASSERT_TRUE(other.Create());
  sqlclient::DB layout = test::OpenOn(*env_, other.name());
  layout.SetLimits(internal::LayoutPoolLimits(5s));
  db_.SetLayoutDBForTest(layout);
  db_.SetSchemaLockWait({.wait = 1s, .tries = 1, .pause = 0ms});

  ASSERT_EQ(ApplySchemaChange(db_, {TableExists("t1"), "CREATE TABLE t1 (id INT)"}), nullptr);
  // With max_idle 0 the connection is closed as soon as the change returns it.
  EXPECT_EQ(layout.Stats().open, 0);
  std::int64_t n = 0;
  ASSERT_EQ(other.admin()
                .QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                          "AND TABLE_NAME = 't1'",
                          other.name())
                .Scan(&n),
            nullptr);
  EXPECT_EQ(n, 1) << "the change ran on the layout pool";
  EXPECT_FALSE(Holds(TableExists("t1"))) << "the change ran on the handle's pool";

  // t1 now exists in the layout database, so this CREATE fails there; the connection must be gone
  // after a failure too.
  EXPECT_NE(ApplySchemaChange(db_, {"", "CREATE TABLE t1 (id INT)"}), nullptr);
  EXPECT_EQ(layout.Stats().open, 0);
  // Taken off the handle before the pool is closed.
  db_.SetLayoutDBForTest(std::nullopt);
  layout.Close();
}

// Counts the steps StartJournal called, failing ones included; each case sets it back to 0.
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
  // The middle step fails without a message, so all three run. In `broken` the failing step has a
  // message and the count stops at 1.
  const StartStep fine[] = {{StepOK, "step one failed"}, {StepFails, ""}, {StepOK, "step three"}};
  const StartStep broken[] = {{StepFails, "step one failed"}, {StepOK, "step two"}};
  // The second query reads the column that the migration adds, so it can be prepared only after
  // that stage.
  const StartPrep good[] = {{first, "SELECT id FROM t1", "first failed, query: %s", {}},
                            {second, "SELECT note FROM t1", "second failed, query: %s", {}}};
  // The first query names an unknown column, so preparation stops there and the second slot stays
  // empty.
  const StartPrep bad[] = {{first, "SELECT nope FROM t1", "first failed, query: %s", {}},
                           {second, "SELECT note FROM t1", "second failed, query: %s", {}}};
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
    // Empties the slot, so that the check at the end sees only what this case prepared.
    db.CloseStmt(second);
    wyrerr::Err err = StartJournal(db, c.start);
    if (c.message == nullptr) {
      EXPECT_THAT(err, wyrtest::IsOk());
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(err, HasCode(wyrerr::ErrInitDBFailed));
      EXPECT_THAT(err, HasMessage(c.message));
      EXPECT_THAT(err, HasCauses(SizeIs(1u)));
    }
    EXPECT_EQ(g_stepsRun, c.stepsRun);
    // A query on a slot that was not prepared fails, which shows whether the last stage was
    // reached and completed.
    EXPECT_EQ(db.Stmt(second).Query().ok(), c.secondPrepared);
  }
  db.Fini();
}

}  // namespace
}  // namespace wyrsql
