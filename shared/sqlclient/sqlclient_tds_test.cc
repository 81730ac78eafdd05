// Through FreeTDS's ODBC driver against the loopback SQL Server stand-in:
// what reaches the wire, and how the driver's answers come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "shared/sqlclient/sqlclient.h"
#include "testing/tdsfake/tdsfake.h"
#include "testing/wyrtest/wyrtest.h"

namespace sqlclient {
namespace {

using tdsfake::Answer;
using tdsfake::SqlHas;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wyrtest::IsOk;

DB Open(const tdsfake::Server& server) {
  auto db = DB::Open(server.ConnectionString("QORCore"));
  EXPECT_TRUE(db.ok());
  return db.ok() ? std::move(*db) : DB();
}

bool DeclaresVarchar(const tdsfake::Request& r) {
  std::string d = r.declared;
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
  return d.find("varchar") != std::string::npos && d.find("nvarchar") == std::string::npos;
}

// SQL Server compiles a statement at sp_prepare, with the declared types.
Answer CompileError257() {
  return Answer().Error(257,
                        "Implicit conversion from data type varchar to varbinary is not allowed. "
                        "Use the CONVERT function to run this query.",
                        16, 3);
}

TEST(FreeTDSPrepare, ArgumentsReachTheServerDeclaredAsTheyAreBound) {
  tdsfake::Server server;
  server.On(DeclaresVarchar, CompileError257());
  server.On(SqlHas("INSERT INTO encrypt_pool"), Answer().Count(1));
  DB db = Open(server);
  auto st = db.Prepare(
      "INSERT INTO encrypt_pool (encryptid, encryptKey, created, n) VALUES (?, ?, ?, ?)");
  ASSERT_THAT(st, IsOk());
  for (int run = 0; run < 2; ++run) {
    auto r = st->Exec(Bytes(32, 7), "k", DateTime{2024, 5, 1, 10, 0, 0, 0}, run);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->rows_affected, 1);
  }
  int declarations = 0;
  for (const tdsfake::Request& r : server.Statements()) {
    if (r.declared.empty()) continue;
    ++declarations;
    EXPECT_THAT(r.DeclaredTypes(), ElementsAre("VARBINARY(32)", "NVARCHAR(1)", "DATETIME2", "INT"))
        << r.proc;
  }
  EXPECT_GE(declarations, 2);
}

// A statement that cannot be compiled fails at Prepare when it has no "?"
// or is given its arguments' types, with the server's error; a statement
// with "?" prepared without them fails only at its first run.
TEST(FreeTDSPrepare, AStatementThatCannotBeCompiledFails) {
  const auto like = PackArgs(std::int64_t{0}, std::string(), Bytes(), DateTime{2024, 1, 1});
  struct Case {
    const char* what;
    std::string sql;
    std::span<const Value> like;
    bool given;
    std::vector<std::string> sent;  // what Prepare sends, then the run
  } cases[] = {
      {"no marker", "SELECT a FROM no_such_table", {}, false, {"sp_prepare"}},
      {"markers, their types given",
       "SELECT a FROM t WHERE no_such_column = ? AND b = ? AND c = ? AND d = ?",
       like,
       true,
       {"sp_prepare"}},
      {"markers, no types", "SELECT a FROM t WHERE no_such_column = ?", {}, false, {"sp_prepexec"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tdsfake::Server server;
    server.On(SqlHas("no_such"), Answer().Error(207, "Invalid column name 'no_such_column'."));
    DB db = Open(server);
    auto st = c.given ? db.Prepare(c.sql, c.like) : db.Prepare(c.sql);
    wyrerr::Err err = st.err();
    if (c.sent[0] == "sp_prepexec") {
      ASSERT_THAT(st, IsOk());
      std::int32_t a = 0;
      err = st->QueryRow(1).Scan(&a);
    }
    ASSERT_NE(AsDbError(err), nullptr) << (err ? err->Error() : "no error");
    EXPECT_EQ(AsDbError(err)->native(), 207);
    EXPECT_THAT(err->Error(), HasSubstr("Invalid column name 'no_such_column'."));
    std::vector<std::string> procs;
    for (const tdsfake::Request& r : server.Statements()) {
      procs.push_back(r.proc);
      if (c.given) {
        EXPECT_THAT(r.DeclaredTypes(),
                    ElementsAre("BIGINT", "NVARCHAR(1)", "VARBINARY(1)", "DATETIME2"));
      }
    }
    EXPECT_EQ(procs, c.sent);
  }
}

// The types given to Prepare are checked against the markers on every
// driver; a compiled statement then runs as one prepared without them.
TEST(FreeTDSPrepare, TheTypesGivenArePerMarkerAndTheRunsDeclareTheirOwn) {
  tdsfake::Server server;
  server.On(SqlHas("UPDATE runs"), Answer().Count(1));
  DB db = Open(server);
  const std::string sql = "UPDATE runs SET status = ? WHERE id = ?";
  for (std::vector<Value> like : {std::vector<Value>{""}, std::vector<Value>{"", 0, 0}}) {
    auto st = db.Prepare(sql, like);
    ASSERT_FALSE(st.ok());
    ASSERT_NE(AsDbError(st.err()), nullptr);
    EXPECT_EQ(AsDbError(st.err())->kind(), ErrorKind::kUsage);
    EXPECT_THAT(st.err()->Error(),
                HasSubstr("takes 2 arguments, not " + std::to_string(like.size())));
  }
  EXPECT_TRUE(server.Statements().empty());
  auto st = db.Prepare(sql, PackArgs(std::string(), std::int32_t{0}));
  ASSERT_THAT(st, IsOk());
  for (int run = 0; run < 2; ++run) {
    auto r = st->Exec("running", std::int64_t{run});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->rows_affected, 1);
  }
  std::vector<std::string> sent;
  for (const tdsfake::Request& r : server.Statements()) {
    std::string types;
    for (const std::string& t : r.DeclaredTypes()) types += " " + t;
    sent.push_back(r.proc == "sp_unprepare" ? r.proc : r.proc + types);
  }
  EXPECT_THAT(sent, ElementsAre("sp_prepare NVARCHAR(1) INT", "sp_unprepare",
                                "sp_prepexec NVARCHAR(7) BIGINT", "sp_unprepare",
                                "sp_prepexec NVARCHAR(7) BIGINT"));
}

// ---- kept statements ----

// FreeTDS prepares a statement again at every run once its arguments are
// bound again, and unprepares it after: a kept text goes as one call there.
TEST(Kept, FreeTDSSendsTheTextAsItIs) {
  tdsfake::Server server;
  server.On(SqlHas("UPDATE runs"), Answer().Count(1));
  DB db = Open(server);
  db.SetLimits({.max_idle = 1, .max_open = 1});
  const std::string sql = "UPDATE runs SET status = ? WHERE id = ?";
  for (int run = 0; run < 3; ++run) {
    std::optional<Stmt> st = db.Kept(sql);
    ASSERT_TRUE(st.has_value());
    auto r = st->Exec("running", run);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto tx = db.Begin();
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT(tx->Exec(*db.Kept(sql), "done", 3), IsOk());
  ASSERT_EQ(tx->Commit(), nullptr);
  std::vector<std::string> procs;
  for (const tdsfake::Request& r : server.Statements()) procs.push_back(r.proc);
  EXPECT_THAT(procs,
              ElementsAre("sp_executesql", "sp_executesql", "sp_executesql", "sp_executesql"));
}

TEST(Kept, BoundedAndClosedWithThePool) {
  tdsfake::Server server;
  server.On(SqlHas("SELECT"), Answer().Count(0));
  DB db = Open(server);
  std::optional<Stmt> first = db.Kept("SELECT 0");
  ASSERT_TRUE(first.has_value());
  for (std::size_t i = 1; i < DB::kMaxKept; ++i) {
    EXPECT_TRUE(db.Kept("SELECT " + std::to_string(i)).has_value()) << i;
  }
  EXPECT_FALSE(db.Kept("SELECT 100000").has_value()) << "beyond the bound";
  ASSERT_TRUE(db.Kept("SELECT 0").has_value()) << "a kept text stays";
  EXPECT_EQ(db.Kept("SELECT 0")->sql(), "SELECT 0");
  db.Close();
  EXPECT_FALSE(db.Kept("SELECT 0").has_value());
  auto r = first->Exec();
  ASSERT_FALSE(r.ok());
  ASSERT_NE(AsDbError(r.err()), nullptr);
  EXPECT_EQ(AsDbError(r.err())->kind(), ErrorKind::kClosed);
}

// ---- rows ----

// Values on both sides of the first part a value is read in (512 bytes),
// a character whose UTF-8 bytes straddle that edge, empty ones and NULLs
// come back whole from every var type, the (MAX) ones too.
TEST(FreeTDSRows, ValuesLongerThanTheFirstPartComeBackWhole) {
  std::vector<std::string> texts;
  for (std::size_t n : {0, 1, 511, 512, 513, 1024, 1537, 7000}) {
    std::string v(n, 'x');
    for (std::size_t i = 0; i < n; i += 97) v[i] = static_cast<char>('a' + i % 26);
    texts.push_back(v);
  }
  for (std::size_t at : {510, 511, 512}) {  // Latin-1, so varchar keeps it: two bytes in UTF-8
    texts.push_back(std::string(at, 'y') + "\xc3\xa9" + std::string(600, 'z'));
  }
  const std::string wide = std::string(511, 'w') + "\xe4\xb8\x96" + std::string(600, 'v');
  std::vector<std::vector<tdsfake::Value>> cells;
  std::vector<Bytes> bins;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Bytes bin(texts[i].size());
    for (std::size_t k = 0; k < bin.size(); ++k) bin[k] = static_cast<std::uint8_t>(k * 7 + i);
    bins.push_back(bin);
    cells.push_back({texts[i], texts[i],
                     i % 2 == 0 ? tdsfake::Value(wide) : tdsfake::Value(texts[i]), bin, bin});
  }
  cells.push_back({tdsfake::kNull, tdsfake::kNull, tdsfake::kNull, tdsfake::kNull, tdsfake::kNull});
  tdsfake::Server server;
  server.On(SqlHas("FROM t"), Answer().Rows({{"vc", tdsfake::Type::kVarChar},
                                             {"vcmax", tdsfake::Type::kVarChar, tdsfake::kMax},
                                             {"nvcmax", tdsfake::Type::kNVarChar, tdsfake::kMax},
                                             {"vb", tdsfake::Type::kVarBinary},
                                             {"vbmax", tdsfake::Type::kVarBinary, tdsfake::kMax}},
                                            cells));
  DB db = Open(server);
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    auto st = db.Prepare("SELECT vc, vcmax, nvcmax, vb, vbmax FROM t WHERE id > ?");
    ASSERT_THAT(st, IsOk());
    auto rows = prepared ? st->Query(0)
                         : db.Query("SELECT vc, vcmax, nvcmax, vb, vbmax FROM t WHERE id > ?", 0);
    ASSERT_THAT(rows, IsOk());
    std::size_t n = 0;
    while (rows->Next()) {
      std::optional<std::string> vc, vcmax, nvcmax;
      std::optional<Bytes> vb, vbmax;
      ASSERT_THAT(rows->Scan(&vc, &vcmax, &nvcmax, &vb, &vbmax), IsOk());
      if (n == texts.size()) {
        EXPECT_FALSE(vc || vcmax || nvcmax || vb || vbmax);
      } else {
        const std::string& w = n % 2 == 0 ? wide : texts[n];
        EXPECT_EQ(vc, texts[n]) << texts[n].size();
        EXPECT_EQ(vcmax, texts[n]) << texts[n].size();
        EXPECT_EQ(nvcmax, w) << w.size();
        EXPECT_EQ(vb, bins[n]) << bins[n].size();
        EXPECT_EQ(vbmax, bins[n]) << bins[n].size();
      }
      ++n;
    }
    EXPECT_THAT(rows->Err(), IsOk());
    EXPECT_EQ(n, cells.size());
    st->Close();
  }
}

// ---- batches ----

// Closing a cursor before its batch ends sends an attention, which
// cancels the statements the server has not run yet.
bool Attended(const tdsfake::Server& s) {
  auto reqs = s.Requests();
  return std::any_of(reqs.begin(), reqs.end(),
                     [](const tdsfake::Request& r) { return r.kind == tdsfake::Kind::kAttention; });
}

TEST(FreeTDSBatch, ExecReadsTheWholeBatch) {
  struct Case {
    const char* name;
    Answer answer;  // of the layout change between its SETs
    std::int64_t count;
    std::int32_t error;  // the call fails with it; 0: it succeeds with `count`
    bool read_whole;
  } cases[] = {
      {"one counted statement", Answer().Count(5), 5, 0, true},
      {"a count between the SETs", Answer().Done().Count(4).Done(), 4, 0, true},
      {"two counts: the first", Answer().Count(2).Count(3), 2, 0, true},
      {"no count", Answer().Done().Done().Done(), 0, 0, true},
      {"a count, then a lock time-out",
       Answer()
           .Done()
           .Count(1)
           .Error(1222, "Lock request time out period exceeded.", 16, 56)
           .Done(),
       0, 1222, true},
      // The driver returns at the failed statement, and unixODBC reads no
      // further after a failed call: closing cancels the rest.
      {"a lock time-out first",
       Answer().Done().Error(1222, "Lock request time out period exceeded.", 16, 56).Done(), 0,
       1222, false},
  };
  tdsfake::Server server;
  DB db = Open(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearScript();
    server.ClearRecords();
    server.On(SqlHas("ALTER TABLE"), c.answer);
    auto r = db.Exec("SET LOCK_TIMEOUT 2000; ALTER TABLE t ADD c INT; SET LOCK_TIMEOUT -1");
    if (c.error == 0) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->rows_affected, c.count);
    } else {
      ASSERT_FALSE(r.ok());
      const DbError* e = AsDbError(r.err());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind(), ErrorKind::kDriver);
      EXPECT_EQ(e->native(), c.error);
      EXPECT_THAT(e->Error(), HasSubstr("Lock request time out period exceeded."));
    }
    EXPECT_EQ(Attended(server), !c.read_whole);
  }
}

// With arguments the driver sends the batch as one sp_executesql and reads
// all of it in the call.
TEST(FreeTDSBatch, ABatchWithArgumentsIsOneCall) {
  tdsfake::Server server;
  server.On(SqlHas("SET a = 1"), Answer().Count(2).Count(3));
  server.On(SqlHas("SET a = 2"), Answer().Count(1).Error(547, "The UPDATE statement conflicted."));
  DB db = Open(server);
  auto counted = db.Exec("UPDATE t SET a = 1 WHERE id = ?; UPDATE u SET b = 1", 7);
  ASSERT_THAT(counted, IsOk());
  EXPECT_EQ(counted->rows_affected, 3);
  auto failed = db.Exec("UPDATE t SET a = 2 WHERE id = ?; UPDATE u SET b = 1", 7);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(AsDbError(failed.err())->native(), 547);
  EXPECT_FALSE(Attended(server));
}

TEST(FreeTDSBatch, QueriesReportALaterError) {
  tdsfake::Server server;
  server.On(SqlHas("FROM t"),
            Answer()
                .Rows({{"id", tdsfake::Type::kInt}}, {{1}, {2}})
                .Error(8152, "String or binary data would be truncated.", 16, 14));
  server.On(SqlHas("SCOPE_IDENTITY"),
            Answer().Count(1).Rows({{"", tdsfake::Type::kBigInt}}, {{42}}));
  DB db = Open(server);
  for (bool with_arg : {false, true}) {
    SCOPED_TRACE(with_arg ? "sp_executesql" : "batch");
    const std::string sql = with_arg ? "SELECT id FROM t WHERE id > ?; UPDATE u SET s = 'long'"
                                     : "SELECT id FROM t; UPDATE u SET s = 'long'";
    auto rows = with_arg ? db.Query(sql, 0) : db.Query(sql);
    ASSERT_THAT(rows, IsOk());
    std::vector<std::int32_t> ids;
    while (rows->Next()) {
      std::int32_t id = 0;
      ASSERT_THAT(rows->Scan(&id), IsOk());
      ids.push_back(id);
    }
    EXPECT_THAT(ids, ElementsAre(1, 2));
    ASSERT_NE(AsDbError(rows->Err()), nullptr);
    EXPECT_EQ(AsDbError(rows->Err())->native(), 8152);
    std::int32_t first = 0;
    wyrerr::Err err = with_arg ? db.QueryRow(sql, 0).Scan(&first) : db.QueryRow(sql).Scan(&first);
    EXPECT_EQ(first, 1);
    ASSERT_NE(AsDbError(err), nullptr);
    EXPECT_EQ(AsDbError(err)->native(), 8152);
  }
  // The insert's count before its id is skipped, what follows the id read.
  std::int64_t id = 0;
  ASSERT_THAT(db.QueryRow("INSERT INTO t VALUES (1); select SCOPE_IDENTITY()").Scan(&id), IsOk());
  EXPECT_EQ(id, 42);
  EXPECT_FALSE(Attended(server));
}

// A deadlock victim's transaction is rolled back by the server at once.
// Whatever the caller runs next must fail rather than run outside any
// transaction, the commit too (never reported as stored), and a roll-back
// ends it quietly; the connection then serves the next transaction.
TEST(FreeTDSTx, DeadlockVictimEndsTheTransaction) {
  tdsfake::Server server;
  server.On(SqlHas("UPDATE b"),
            Answer().Error(1205,
                           "Transaction (Process ID 52) was deadlocked on lock resources with "
                           "another process and has been chosen as the deadlock victim. Rerun "
                           "the transaction.",
                           13, 51),
            1);
  server.On(SqlHas("UPDATE"), Answer().Count(1));
  DB db = Open(server);
  db.SetLimits({.max_idle = 1, .max_open = 1});
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    server.ClearRecords();
    auto tx = db.Begin();
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(tx->Exec("UPDATE a SET n = 1"), IsOk());
    auto victim = tx->Exec("UPDATE b SET n = 2");
    ASSERT_FALSE(victim.ok());
    const DbError* dbe = AsDbError(victim.err());
    ASSERT_NE(dbe, nullptr);
    EXPECT_EQ(dbe->native(), 1205);
    auto later = tx->Exec("UPDATE c SET n = 3");
    EXPECT_FALSE(later.ok());
    EXPECT_THAT(later.err()->Error(), HasSubstr("rolled the transaction back"));
    if (commit) {
      wyrerr::Err err = tx->Commit();
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(err->Error(), HasSubstr("nothing of it is stored"));
    } else {
      EXPECT_THAT(tx->Rollback(), IsOk());
    }
    std::vector<std::string> seen;
    for (const tdsfake::Request& r : server.Requests()) {
      seen.push_back(r.kind == tdsfake::Kind::kTransaction ? r.proc : r.sql);
    }
    // Nothing after the victim reached the server but the roll-backs.
    EXPECT_THAT(seen, ElementsAre("begin", "UPDATE a SET n = 1", "UPDATE b SET n = 2", "rollback",
                                  "rollback"));
    server.ClearScript();
    server.On(SqlHas("UPDATE b"), Answer().Error(1205, "deadlock victim", 13, 51), 1);
    server.On(SqlHas("UPDATE"), Answer().Count(1));
  }
  auto tx = db.Begin();
  ASSERT_THAT(tx, IsOk());
  EXPECT_THAT(tx->Exec("UPDATE a SET n = 1"), IsOk());
  EXPECT_THAT(tx->Commit(), IsOk());
}

}  // namespace
}  // namespace sqlclient
