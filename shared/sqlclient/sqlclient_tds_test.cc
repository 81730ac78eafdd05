// Through FreeTDS's ODBC driver against the loopback SQL Server stand-in:
// what reaches the wire, and how the driver's answers come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "shared/sqlclient/sqlclient.h"
#include "testing/tdsfake/tdsfake.h"
#include "testing/wyrtest/wyrtest.h"

namespace sqlclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tdsfake::Answer;
using tdsfake::SqlHas;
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

// A statement that cannot be compiled still fails: without "?" at Prepare,
// with "?" at its first run.
TEST(FreeTDSPrepare, AStatementThatCannotBeCompiledFails) {
  tdsfake::Server server;
  server.On(SqlHas("no_such_table"), Answer().Error(208, "Invalid object name 'no_such_table'."));
  DB db = Open(server);
  auto plain = db.Prepare("SELECT a FROM no_such_table");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(AsDbError(plain.err())->native(), 208);
  auto marked = db.Prepare("SELECT a FROM no_such_table WHERE id = ?");
  ASSERT_THAT(marked, IsOk());
  std::int32_t a = 0;
  wyrerr::Err err = marked->QueryRow(1).Scan(&a);
  ASSERT_NE(AsDbError(err), nullptr) << (err ? err->Error() : "no error");
  EXPECT_EQ(AsDbError(err)->native(), 208);
  std::vector<std::string> procs;
  for (const tdsfake::Request& r : server.Statements()) procs.push_back(r.proc);
  EXPECT_THAT(procs, ElementsAre("sp_prepare", "sp_prepexec"));
}

}  // namespace
}  // namespace sqlclient
