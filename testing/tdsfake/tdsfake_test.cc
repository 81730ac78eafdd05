// The stand-in through the real driver: FreeTDS's ODBC driver under
// unixODBC, raw and through sqlclient with the connection string's keys of
// the SQL Server dialect; in the clear and under TLS with a certificate of
// the test PKI.
#include "testing/tdsfake/tdsfake.h"

#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/sqlclient/sqlclient.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/tdsfake/internal/conversation.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace tdsfake {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wyrtest::IsOk;

// ---- raw ODBC ----

std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
  // ODBC numbers diagnostic records from 1, so the loop reads upward until SQLGetDiagRec has no
  // further record, and takes nine at the most. Each record becomes a line of SQLSTATE, native
  // number and text, such as "23000 2627 [FreeTDS][SQL Server]Violation of ...". A handle without
  // records gives "", so callers can look for a substring without a special case.
  std::string out;
  for (SQLSMALLINT i = 1; i < 10; ++i) {
    // Five characters of SQLSTATE and the terminating NUL.
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[1024] = {};
    SQLSMALLINT len = 0;
    // A message too long for the buffer is cut and reported as SQL_SUCCESS_WITH_INFO, which
    // SQL_SUCCEEDED accepts, so the record is still kept.
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len))) break;
    out += std::string(reinterpret_cast<char*>(state)) + " " + std::to_string(native) + " " +
           reinterpret_cast<char*>(text) + "\n";
  }
  return out;
}

// One connection and one statement handle.
class Odbc {
 public:
  // The order is ODBC's: the environment must have its version set before a connection handle can
  // be allocated from it. The statement handle has to wait for Connect, since it needs an open
  // connection.
  Odbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  // Releases in the reverse order of allocation. A connection handle can't be freed while
  // connected, hence the disconnect first; st_ and connected_ tell how far Connect came, so an
  // object whose Connect failed or was not called is torn down correctly too.
  ~Odbc() {
    if (st_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, st_);
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  // A copy would free the same handles a second time.
  Odbc(const Odbc&) = delete;
  Odbc& operator=(const Odbc&) = delete;

  // "" on success, else the diagnostics.
  std::string Connect(const std::string& conn) {
    // SQL_DRIVER_NOPROMPT makes an incomplete string fail instead of opening a dialog, which a
    // test run could not answer.
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, Text(conn), SQL_NTS, nullptr, 0, nullptr,
                                    SQL_DRIVER_NOPROMPT);
    // On failure connected_ stays false and st_ stays null, which is what the destructor relies
    // on. The diagnostics must be read here from the connection handle, as there is no statement
    // yet.
    if (!SQL_SUCCEEDED(rc))
      return "connect " + std::to_string(rc) + ": " + Diag(SQL_HANDLE_DBC, dbc_);
    connected_ = true;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st_);
    return "";
  }
  SQLHSTMT st() const { return st_; }
  SQLHDBC dbc() const { return dbc_; }
  std::string StmtDiag() const { return Diag(SQL_HANDLE_STMT, st_); }
  // ODBC declares its input text as non-const, so the const is cast away for calls that just read
  // it. The pointer lasts as long as the string: a literal passed here makes a temporary that
  // lives to the end of the full expression, which covers the ODBC call it is an argument of, but
  // the result must not be stored.
  static SQLCHAR* Text(const std::string& s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT st_ = SQL_NULL_HSTMT;
  bool connected_ = false;
};

// An Err that is null means success, and the assertion messages below are built from Errs that may
// be null, so that case needs a text of its own.
std::string DbText(const wyrerr::Err& err) { return err ? err->Error() : "no error"; }

// ---- login ----

TEST(TdsFakeLogin, RecordsWhatTheConnectionStringSets) {
  ASSERT_FALSE(Server::DriverPath().empty()) << "FreeTDS's ODBC driver (tdsodbc) not found";
  // The password holds ';' and '=', the two characters that structure a connection string. The
  // login below is accepted if it arrives whole, which it would not if the string were cut at the
  // semicolon.
  Server db({.password = "s3cr;et=x"});
  Odbc odbc;
  ASSERT_EQ(odbc.Connect(db.DriverPathConnectionString("QORCore", "APP=wyrtest;")), "");
  auto logins = db.Logins();
  ASSERT_EQ(logins.size(), 1u);
  const Login& l = logins[0];
  EXPECT_EQ(l.connection, 1);
  EXPECT_FALSE(l.refused) << l.refusal;
  EXPECT_EQ(l.encryption, Encryption::kOff);  // FreeTDS's default: "request"
  EXPECT_EQ(l.tds_version, 0x74000004u);
  EXPECT_EQ(l.user, "sa");
  EXPECT_TRUE(l.password_given);
  EXPECT_EQ(l.database, "QORCore");
  EXPECT_EQ(l.app, "wyrtest");
  EXPECT_EQ(l.server, "127.0.0.1");
  EXPECT_EQ(l.packet_size, 4096u);
  EXPECT_TRUE(l.option_flags2 & 0x02) << "the ODBC flag";
  EXPECT_TRUE(l.utf8_feature);
  EXPECT_FALSE(l.read_only_intent);
  // A login on this string sends nothing before the caller's statements.
  EXPECT_THAT(db.Requests(), IsEmpty());
}

TEST(TdsFakeLogin, RefusalsReachTheDriverClearly) {
  Server db({.password = "right"});
  // One way for a login to fail: what the client asks for and whether the server is told to
  // refuse, then the refusal as seen from both ends. asked and refusal are checked against the
  // server's record, driver_says against the diagnostics the client gets.
  struct Case {
    const char* name;
    std::string conn;
    bool refuse_logins;
    Encryption asked;
    const char* refusal;
    const char* driver_says;
  } cases[] = {
      {"encryption required", db.DriverPathConnectionString("", "Encryption=require;"), false,
       Encryption::kOn, "requires encryption", "08001"},
      {"wrong password", db.DriverPathConnectionString("") + "PWD=wrong;", false, Encryption::kOff,
       "password", "Login failed for user 'sa'."},
      {"logins refused", db.DriverPathConnectionString(""), true, Encryption::kOff,
       "logins refused", "18456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so its records are cleared to make the count of one login
    // below hold for this case alone. RefuseLogins is set on each pass, to false as well, so that
    // no case inherits it from the one before.
    db.ClearRecords();
    db.RefuseLogins(c.refuse_logins);
    // A new object each time, since a handle set is used for one connection.
    Odbc odbc;
    EXPECT_THAT(odbc.Connect(c.conn), HasSubstr(c.driver_says));
    auto logins = db.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].encryption, c.asked);
    EXPECT_TRUE(logins[0].refused);
    EXPECT_THAT(logins[0].refusal, HasSubstr(c.refusal));
  }
}

// ---- results ----

// Columns of every type an answer sends, a row of values and a row of NULLs.
Answer EveryType() {
  // The values sit at the edges of their types: 255 is the top of an unsigned TINYINT, and -32768
  // and -2147483648 are the lowest of theirs (the latter written as a subtraction because
  // 2147483648 does not fit an int). -9007199254740993 is -(2^53 + 1), which a double cannot hold,
  // so a detour through floating point would show. 100 ns is the smallest step of DATETIME2, and
  // 9000 characters exceed the 4000 that an NVARCHAR without MAX can declare. The row of NULLs
  // needs one entry for each of the 13 columns.
  return Answer().Rows(
      {{"ti", Type::kTinyInt},
       {"si", Type::kSmallInt},
       {"i", Type::kInt},
       {"bi", Type::kBigInt},
       {"b", Type::kBit},
       {"r", Type::kReal},
       {"f", Type::kFloat},
       {"dt", Type::kDateTime},
       {"dt2", Type::kDateTime2},
       {"vc", Type::kVarChar, 36},
       {"nvc", Type::kNVarChar, 100},
       {"vb", Type::kVarBinary, 32},
       {"nmax", Type::kNVarChar, kMax}},
      {{255, -32768, -2147483647 - 1, std::int64_t{-9007199254740993}, true, 1.5, -2.25e300,
        DateTime{2024, 2, 29, 23, 59, 59, 997000000}, DateTime{1, 1, 1, 0, 0, 0, 100}, "ascii ok",
        "Grüße, 世界 🙂", Bytes{0x00, 0xff, 0x10}, std::string(9000, 'x')},
       std::vector<Value>(13, kNull)});
}

TEST(TdsFakeResults, EveryTypeDecodesThroughTheDriver) {
  Server db;
  db.On(SqlHas("FROM everything"), EveryType());
  auto pool = sqlclient::DB::Open(db.ConnectionString("QORCore"));
  ASSERT_TRUE(pool.ok());
  auto rows = pool->Query("SELECT * FROM everything");
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT(rows->Columns(), ElementsAre("ti", "si", "i", "bi", "b", "r", "f", "dt", "dt2", "vc",
                                           "nvc", "vb", "nmax"));
  // Next returns false for an error as well as for the end of the rows, so the message prints Err
  // to tell the two apart.
  ASSERT_TRUE(rows->Next()) << DbText(rows->Err());
  // The narrower integer columns are read into 32 bits and the REAL into a double. Exact
  // comparison of r is sound because 1.5 has an exact binary form, in single precision too.
  std::int32_t ti = 0, si = 0, i = 0;
  std::int64_t bi = 0;
  bool b = false;
  double r = 0, f = 0;
  sqlclient::DateTime dt, dt2;
  std::string vc, nvc, nmax;
  sqlclient::Bytes vb;
  ASSERT_THAT(rows->Scan(&ti, &si, &i, &bi, &b, &r, &f, &dt, &dt2, &vc, &nvc, &vb, &nmax), IsOk());
  EXPECT_EQ(ti, 255);
  EXPECT_EQ(si, -32768);
  EXPECT_EQ(i, -2147483647 - 1);
  EXPECT_EQ(bi, -9007199254740993);
  EXPECT_TRUE(b);
  EXPECT_EQ(r, 1.5);
  EXPECT_EQ(f, -2.25e300);
  EXPECT_EQ(dt, (sqlclient::DateTime{2024, 2, 29, 23, 59, 59, 997000000}));
  EXPECT_EQ(dt2, (sqlclient::DateTime{1, 1, 1, 0, 0, 0, 100}));
  EXPECT_EQ(vc, "ascii ok");
  EXPECT_EQ(nvc, "Grüße, 世界 🙂");
  EXPECT_EQ(vb, (sqlclient::Bytes{0x00, 0xff, 0x10}));
  EXPECT_EQ(nmax, std::string(9000, 'x'));
  ASSERT_TRUE(rows->Next()) << DbText(rows->Err());
  // A NULL arrives as an empty optional. One variable serves several columns of a kind, and the
  // destinations are still listed in column order.
  std::optional<std::int64_t> n_int;
  std::optional<bool> n_bit;
  std::optional<double> n_float;
  std::optional<sqlclient::DateTime> n_time;
  std::optional<std::string> n_text;
  std::optional<sqlclient::Bytes> n_bytes;
  ASSERT_THAT(rows->Scan(&n_int, &n_int, &n_int, &n_int, &n_bit, &n_float, &n_float, &n_time,
                         &n_time, &n_text, &n_text, &n_bytes, &n_text),
              IsOk());
  EXPECT_FALSE(n_int || n_bit || n_float || n_time || n_text || n_bytes);
  // The false must come from the end of the rows and not from a failure, so Err is checked right
  // after it.
  EXPECT_FALSE(rows->Next());
  EXPECT_THAT(rows->Err(), IsOk());
}

TEST(TdsFakeResults, CountsErrorsAndMessagesAsTheDriverReportsThem) {
  Server db;
  db.On(SqlHas("UPDATE"), Answer().Count(3));
  db.On(SqlHas("PRINT"), Answer().Info(0, "just saying").Done());
  // The last argument limits this rule to one use. The first INSERT gets the error and the second
  // falls through to the rule registered next, so the order of these two registrations matters.
  db.On(SqlHas("INSERT"), Answer().Error(2627, "Violation of PRIMARY KEY constraint 'pk'.", 14, 1),
        1);
  db.On(SqlHas("INSERT"), Answer().Count(1));
  Odbc odbc;
  ASSERT_EQ(odbc.Connect(db.DriverPathConnectionString("QORCore")), "");
  // Expected outcome of one statement. count is compared just where rc counts as success, so its
  // -1 is a filler in the SQL_ERROR and SQL_NO_DATA rows; for PRINT it is a real expectation, as
  // no row count came back. An empty diag matches whatever text there is.
  struct Case {
    std::string sql;
    SQLRETURN rc;
    SQLLEN count;
    const char* diag;
  } cases[] = {
      {"UPDATE t SET a = 1", SQL_SUCCESS, 3, ""},
      {"INSERT INTO t VALUES (1)", SQL_ERROR, -1,
       "23000 2627 [FreeTDS][SQL Server]Violation of PRIMARY KEY constraint 'pk'."},
      {"INSERT INTO t VALUES (1)", SQL_SUCCESS, 1, ""},  // the error rule answered once
      {"PRINT 'x'", SQL_SUCCESS_WITH_INFO, -1, "just saying"},
      {"SELECT nothing scripted", SQL_NO_DATA, -1, ""},  // the default: an empty success
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SQLRETURN rc = SQLExecDirect(odbc.st(), Odbc::Text(c.sql), SQL_NTS);
    EXPECT_EQ(rc, c.rc);
    EXPECT_THAT(odbc.StmtDiag(), HasSubstr(c.diag));
    // SQL_NO_DATA is not a success to this macro, so the unscripted SELECT skips the row count.
    if (SQL_SUCCEEDED(rc)) {
      // Starts at a value that no case expects, so a call that leaves n untouched fails the
      // comparison.
      SQLLEN n = -2;
      SQLRowCount(odbc.st(), &n);
      EXPECT_EQ(n, c.count);
    }
    // Closes what the statement left open, so the next case can execute on the same handle.
    SQLFreeStmt(odbc.st(), SQL_CLOSE);
  }
  auto reqs = db.Requests();
  // The size must match before the loop, which uses one index for both the requests and the cases.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t k = 0; k < reqs.size(); ++k) {
    EXPECT_EQ(reqs[k].kind, Kind::kBatch);
    EXPECT_EQ(reqs[k].sql, cases[k].sql);
  }
}

TEST(TdsFakeResults, ErrorsReachSqlclientWithNumberAndMessage) {
  Server db;
  db.On(SqlHas("t_missing"), Answer().Error(208, "Invalid object name 't_missing'."));
  auto pool = sqlclient::DB::Open(db.ConnectionString("QORCore"));
  ASSERT_TRUE(pool.ok());
  // A batch, a statement with arguments (sp_executesql) and a query.
  std::int32_t a = 0;
  // QueryRow hands its failure on through Scan, so all three calls end in an Err that can be
  // checked alike.
  std::vector<wyrerr::Err> errs = {
      pool->Exec("DELETE FROM t_missing").err(),
      pool->Exec("DELETE FROM t_missing WHERE id = ?", 4).err(),
      pool->QueryRow("SELECT a FROM t_missing WHERE id = ?", 4).Scan(&a),
  };
  for (const wyrerr::Err& err : errs) {
    // The result is dereferenced below, so an error of another type has to stop the test here.
    const sqlclient::DbError* e = sqlclient::AsDbError(err);
    ASSERT_NE(e, nullptr) << DbText(err);
    EXPECT_EQ(e->kind(), sqlclient::ErrorKind::kDriver);
    EXPECT_EQ(e->native(), 208);
    // The scripted answer holds just the number and the message. The SQLSTATE is added on the
    // client's side, from native error 208.
    EXPECT_EQ(e->sqlstate(), "42S02");
    EXPECT_THAT(e->Error(), HasSubstr("Invalid object name 't_missing'."));
  }
}

// ---- statements with arguments ----

TEST(TdsFakeArguments, PreparedStatementRecordsDeclaredTypesAndValues) {
  Server db;
  db.On(SqlHas("INSERT"), Answer().Count(1));
  Odbc odbc;
  ASSERT_EQ(odbc.Connect(db.DriverPathConnectionString("QORCore")), "");
  const std::string sql = "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(odbc.st(), Odbc::Text(sql), SQL_NTS)));
  SQLINTEGER i = -7;
  // 2^40 = 1099511627776 does not fit 32 bits, so a value cut to an INT on the way would be
  // noticed.
  SQLBIGINT bi = 1LL << 40;
  char text[] = "Grüße";
  unsigned char bin[] = {1, 2, 3};
  SQL_TIMESTAMP_STRUCT ts{2024, 5, 1, 10, 11, 12, 123456000};
  unsigned char bit = 1;
  double f = 0.25;
  // SQLBindParameter keeps the addresses of the values and of these entries and reads them at
  // SQLExecute, so they must stay alive through all the executions below. For the text the entry
  // is its length in bytes, 7 for "Grüße" in UTF-8; for the fixed-size types the 0 is not used.
  // SQL_NULL_DATA in the last entry makes parameter 8 a NULL although it points at i.
  SQLLEN lens[8] = {0, 0, static_cast<SQLLEN>(strlen(text)), 3, 0, 0, 0, SQL_NULL_DATA};
  SQLBindParameter(odbc.st(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, &lens[0]);
  SQLBindParameter(odbc.st(), 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &bi, 0,
                   &lens[1]);
  // The column size of 20 counts characters. It comes back below as NVARCHAR(20) in the
  // declaration, and as NVARCHAR(40) on the wire, where the size counts bytes of UTF-16, two for
  // each.
  SQLBindParameter(odbc.st(), 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 20, 0, text, lens[2],
                   &lens[2]);
  SQLBindParameter(odbc.st(), 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 3, 0, bin, 3,
                   &lens[3]);
  // 26 is the width of "2024-05-01 10:11:12.123456" and 6 its fractional digits, so the 123456000
  // ns in ts pass without rounding.
  SQLBindParameter(odbc.st(), 5, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 26, 6,
                   &ts, sizeof ts, &lens[4]);
  SQLBindParameter(odbc.st(), 6, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &bit, 0, &lens[5]);
  SQLBindParameter(odbc.st(), 7, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &f, 0, &lens[6]);
  SQLBindParameter(odbc.st(), 8, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, &lens[7]);
  ASSERT_EQ(SQLExecute(odbc.st()), SQL_SUCCESS) << odbc.StmtDiag();
  SQLLEN n = 0;
  SQLRowCount(odbc.st(), &n);
  EXPECT_EQ(n, 1);
  // SQL_CLOSE ends the result but keeps the prepared statement and the bindings, which the next
  // SQLExecute depends on.
  SQLFreeStmt(odbc.st(), SQL_CLOSE);
  // Run again as bound: sp_execute of the handle; bound anew: prepared anew.
  ASSERT_EQ(SQLExecute(odbc.st()), SQL_SUCCESS) << odbc.StmtDiag();
  SQLFreeStmt(odbc.st(), SQL_CLOSE);
  // The same variable and type as before: the act of binding is enough to make the driver drop its
  // handle and prepare again.
  SQLBindParameter(odbc.st(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, &lens[0]);
  ASSERT_EQ(SQLExecute(odbc.st()), SQL_SUCCESS) << odbc.StmtDiag();

  auto reqs = db.Statements();
  // Three executions make four requests: sp_prepexec for the first, sp_execute for the second,
  // then sp_unprepare and another sp_prepexec for the one after the new binding.
  ASSERT_EQ(reqs.size(), 4u);
  const Request& r = reqs[0];
  EXPECT_EQ(r.kind, Kind::kRpc);
  EXPECT_EQ(r.proc, "sp_prepexec");
  // The driver has replaced each '?' by a numbered name, so a rule or a check on the recorded text
  // must expect @P1 and not the marker.
  EXPECT_EQ(r.sql, "INSERT INTO t VALUES (@P1, @P2, @P3, @P4, @P5, @P6, @P7, @P8)");
  EXPECT_THAT(r.DeclaredTypes(), ElementsAre("INT", "BIGINT", "NVARCHAR(20)", "VARBINARY(3)",
                                             "DATETIME2", "BIT", "FLOAT", "INT"));
  ASSERT_EQ(r.args.size(), 8u);
  // These are the types as sent with the values, apart from the declared ones above. INT and
  // BIGINT both travel as INTN and differ by size, 4 or 8 bytes, which is also the form that can
  // carry the NULL of parameter 8.
  std::vector<std::string> types;
  std::vector<Value> values;
  for (const Param& p : r.args) {
    types.push_back(p.type);
    values.push_back(p.value);
  }
  EXPECT_THAT(types, ElementsAre("INTN(4)", "INTN(8)", "NVARCHAR(40)", "BIGVARBINARY(3)",
                                 "DATETIME2N(7)", "BITN(1)", "FLTN(8)", "INTN(4)"));
  EXPECT_THAT(values,
              ElementsAre(Value(-7), Value(1LL << 40), Value("Grüße"), Value(Bytes{1, 2, 3}),
                          Value(DateTime{2024, 5, 1, 10, 11, 12, 123456000}), Value(true),
                          Value(0.25), Value(kNull)));
  EXPECT_GT(r.handle, 0);
  EXPECT_EQ(reqs[1].proc, "sp_execute");
  EXPECT_EQ(reqs[1].handle, r.handle);
  // sp_execute carries the handle and no statement text, so equal text here shows that the server
  // looked it up from the earlier prepare.
  EXPECT_EQ(reqs[1].sql, r.sql);
  EXPECT_EQ(reqs[1].args.size(), 8u);
  EXPECT_EQ(reqs[2].proc, "sp_unprepare");
  EXPECT_EQ(reqs[2].handle, r.handle);
  EXPECT_EQ(reqs[3].proc, "sp_prepexec");
  // The second prepare gets a number of its own; the handle just released is not given out again.
  EXPECT_NE(reqs[3].handle, r.handle);
}

TEST(TdsFakeArguments, ExecuteFindsTheStatementOfItsHandle) {
  Server db;
  db.On(SqlHas("SELECT v"), Answer().Rows({{"v", Type::kInt}}, {{5}}));
  Odbc odbc;
  ASSERT_EQ(odbc.Connect(db.DriverPathConnectionString("QORCore")), "");
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(odbc.st(), Odbc::Text("SELECT v FROM t"), SQL_NTS)));
  SQLSMALLINT cols = 0;
  // Asking for the columns before any execution forces the driver to prepare at once. Without this
  // call the prepare would be joined to the first execution as sp_prepexec, as in the test above,
  // and no separate sp_prepare would be recorded.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(odbc.st(), &cols)));  // sp_prepare, now
  EXPECT_EQ(cols, 1);
  // Two runs, so that the handle is shown to serve more than one execution.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(odbc.st()))) << odbc.StmtDiag();
    ASSERT_EQ(SQLFetch(odbc.st()), SQL_SUCCESS);
    SQLINTEGER v = 0;
    SQLLEN ind = 0;
    SQLGetData(odbc.st(), 1, SQL_C_SLONG, &v, 0, &ind);
    EXPECT_EQ(v, 5);
    // Reading past the single row proves that the answer ended properly before the statement is
    // closed and run again.
    EXPECT_EQ(SQLFetch(odbc.st()), SQL_NO_DATA);
    SQLFreeStmt(odbc.st(), SQL_CLOSE);
  }
  auto reqs = db.Statements();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].proc, "sp_prepare");
  // Both executions refer to the handle that sp_prepare returned, and the rule on "SELECT v"
  // matched them through the text stored with it.
  for (int k : {1, 2}) {
    EXPECT_EQ(reqs[k].proc, "sp_execute");
    EXPECT_EQ(reqs[k].handle, reqs[0].handle);
    EXPECT_EQ(reqs[k].sql, "SELECT v FROM t");
  }
}

TEST(TdsFakeArguments, SqlclientCallsBecomeTheirRpcs) {
  Server db;
  db.On(SqlHas("SELECT name"), Answer().Rows({{"name", Type::kNVarChar}}, {{"gold"}}));
  auto pool = sqlclient::DB::Open(db.ConnectionString("QORCore"));
  ASSERT_TRUE(pool.ok());
  std::string name;
  ASSERT_THAT(
      pool->QueryRow("SELECT name FROM tiers WHERE id = ? AND owner = ?", 7, "ann").Scan(&name),
      IsOk());
  EXPECT_EQ(name, "gold");
  // The C++ type decides the declaration: this 64-bit 7 becomes BIGINT, while the plain 7 above
  // becomes INT, and "ann" becomes NVARCHAR(3) from its three characters.
  ASSERT_THAT(pool->Exec("DELETE FROM tiers WHERE id = ?", std::int64_t{7}), IsOk());
  // Without arguments there is nothing to declare, so the text goes as a plain batch and not
  // through sp_executesql.
  ASSERT_THAT(pool->Exec("DELETE FROM tiers"), IsOk());
  auto reqs = db.Statements();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].proc, "sp_executesql");
  EXPECT_EQ(reqs[0].declared, "@P1 INT,@P2 NVARCHAR(3)");
  EXPECT_EQ(reqs[1].proc, "sp_executesql");
  EXPECT_EQ(reqs[1].declared, "@P1 BIGINT");
  EXPECT_EQ(reqs[2].kind, Kind::kBatch);
}

// ---- transactions, cancels, connections ----

TEST(TdsFakeSession, TransactionsOfManualCommit) {
  Server db;
  auto pool = sqlclient::DB::Open(db.ConnectionString("QORCore"));
  ASSERT_TRUE(pool.ok());
  // One pass ends in a commit and one in a rollback. Each leaves four entries in the record, so
  // the list below holds eight.
  for (bool commit : {true, false}) {
    auto tx = pool->Begin();
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(tx->Exec("UPDATE t SET a = 1"), IsOk());
    ASSERT_THAT(commit ? tx->Commit() : tx->Rollback(), IsOk());
  }
  std::vector<std::string> seen;
  for (const Request& r : db.Requests()) {
    // A transaction request has no SQL text; its operation is in proc, and begins_next tells that
    // the same request also opens the following transaction. A commit that does so is written
    // "commit+begin".
    seen.push_back(r.kind == Kind::kTransaction ? r.proc + (r.begins_next ? "+begin" : "") : r.sql);
  }
  // Off autocommit: begin; the end of a transaction begins the next one,
  // and autocommit back on rolls that one back.
  EXPECT_THAT(seen, ElementsAre("begin", "UPDATE t SET a = 1", "commit+begin", "rollback", "begin",
                                "UPDATE t SET a = 1", "rollback+begin", "rollback"));
}

// A deadlock victim's transaction is gone on the server: the COMMIT that
// follows is answered as SQL Server answers one without a transaction.
TEST(TdsFakeSession, CommitAfterADeadlockVictimFails) {
  Server db;
  db.On(SqlHas("UPDATE"), Answer().Error(1205, "chosen as the deadlock victim", 13, 51));
  Odbc odbc;
  ASSERT_EQ(odbc.Connect(db.DriverPathConnectionString("QORCore")), "");
  // With autocommit off the driver opens a transaction ahead of the statement, the "begin" in the
  // list below. The deadlock error needs that transaction to end.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(
      odbc.dbc(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
  EXPECT_EQ(SQLExecDirect(odbc.st(), Odbc::Text("UPDATE t SET a = 1"), SQL_NTS), SQL_ERROR);
  EXPECT_THAT(odbc.StmtDiag(), HasSubstr("1205"));
  SQLFreeStmt(odbc.st(), SQL_CLOSE);
  // The driver does not know that the transaction is gone and still sends the commit. The failure
  // belongs to the connection, so its diagnostics are read from the connection handle and not from
  // the statement.
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, odbc.dbc(), SQL_COMMIT), SQL_ERROR);
  EXPECT_THAT(Diag(SQL_HANDLE_DBC, odbc.dbc()),
              HasSubstr("The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."));
  std::vector<std::string> seen;
  for (const Request& r : db.Requests())
    seen.push_back(r.kind == Kind::kTransaction ? r.proc : r.sql);
  EXPECT_THAT(seen, ElementsAre("begin", "UPDATE t SET a = 1", "commit"));
}

TEST(TdsFakeSession, TimeOutSendsAnAttentionThatIsAcknowledged) {
  Server db;
  // Two ways to keep the client waiting: an answer that does not come, and one due after 30
  // seconds, far beyond the time-out of one second. The attention has to interrupt both.
  db.On(SqlHas("WAITFOR"), Answer().Hang());
  db.On(SqlHas("SLOW"), Answer().Delay(std::chrono::seconds(30)).Count(1));
  Odbc odbc;
  ASSERT_EQ(odbc.Connect(db.DriverPathConnectionString("QORCore")), "");
  // The attribute is an integer number of seconds, passed by value in the pointer argument.
  SQLSetStmtAttr(odbc.st(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  for (const char* sql : {"WAITFOR DELAY '01:00'", "SLOW UPDATE"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(SQLExecDirect(odbc.st(), Odbc::Text(sql), SQL_NTS), SQL_ERROR);
    // HYT00 is ODBC's state for an expired time-out, which tells this failure from a lost
    // connection.
    EXPECT_THAT(odbc.StmtDiag(), HasSubstr("HYT00"));
    SQLFreeStmt(odbc.st(), SQL_CLOSE);
  }
  // The connection still works after the acknowledgement.
  SQLSetStmtAttr(odbc.st(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
  // No rule matches this text, so the default empty success comes back, which the driver reports
  // as SQL_NO_DATA. A leftover of an interrupted answer would disturb this exchange.
  EXPECT_EQ(SQLExecDirect(odbc.st(), Odbc::Text("SELECT 1"), SQL_NTS), SQL_NO_DATA);
  std::vector<Kind> kinds;
  for (const Request& r : db.Requests()) kinds.push_back(r.kind);
  // One attention follows each batch that timed out and none follows the last, so the list also
  // shows that the driver did not cancel twice.
  EXPECT_THAT(kinds, ElementsAre(Kind::kBatch, Kind::kAttention, Kind::kBatch, Kind::kAttention,
                                 Kind::kBatch));
}

TEST(TdsFakeSession, ManyConnectionsAtOnceAndAStopThatEndsHungAnswers) {
  // Held by pointer so that the server can be destroyed in the middle of the test, while a client
  // is still waiting on it.
  auto db = std::make_unique<Server>();
  db->On(SqlHas("FOREVER"), Answer().Hang());
  db->On(SqlHas("SELECT n"), Answer().Rows({{"n", Type::kInt}}, {{1}}));
  auto pool = sqlclient::DB::Open(db->ConnectionString("QORCore"));
  ASSERT_TRUE(pool.ok());
  // As many connections as there are threads below, so each thread can have one to itself.
  pool->SetLimits({.max_idle = 4, .max_open = 4});
  std::atomic<int> failures = 0;
  {
    // The threads join when this vector goes out of scope, so failures is read after the last of
    // them has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
          std::int32_t n = 0;
          // Scan returns null on success. A wrong value counts as a failure too, which would catch
          // an answer delivered to another thread's query.
          if (pool->QueryRow("SELECT n FROM t WHERE k = ?", k).Scan(&n) != nullptr || n != 1) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // The exact number depends on timing, as a thread may pick up a connection that another has just
  // returned. More than one shows that the server did serve them side by side.
  EXPECT_GT(db->Connections(), 1);
  std::jthread hung([&] { (void)pool->Exec("FOREVER"); });
  // Waits until the request has reached the server. Without this the reset could run before the
  // statement arrived, and no hung answer would be there to end.
  ASSERT_TRUE(db->WaitFor(SqlHas("FOREVER")));
  db.reset();  // returns with the answer still hung; the caller's call fails
  // Returns once Exec has come back, so a client left waiting after the server's end would hang
  // the test here.
  hung.join();
}

// ---- records ----

// FreeTDS sends the handle of sp_prepare and sp_prepexec as an unnamed
// output parameter and ignores the name that comes back; the server names
// it "@handle", which other clients check. A raw call over a socket pair.
TEST(TdsFakeRecords, PreparedHandleComesBackNamedAsTheServerNamesIt) {
  // The test speaks as the client on sv[0], and a Conversation serves sv[1] in a thread, without a
  // listener or a login.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  internal::Hub hub;
  // Serves one message after another until Next returns false, which the shutdown at the end of
  // the test brings about.
  std::thread server([&] {
    internal::Conversation c(&hub, sv[1], 1);
    while (c.Next()) {
    }
  });
  internal::Channel client(sv[0]);
  for (std::uint16_t proc : {11, 13}) {  // sp_prepare, sp_prepexec
    SCOPED_TRACE(proc);
    internal::Writer w;
    // The length counts its own four bytes, so 4 means that nothing follows in this block.
    w.U32(4);  // ALL_HEADERS without a header
    // Stands where the length of a procedure name would be and says that a numeric procedure ID
    // follows instead.
    w.U16(0xFFFF);
    w.U16(proc);
    w.U16(0);
    for (std::uint8_t b : {0x00, 0x01, 0x26, 0x04, 0x00}) w.U8(b);  // unnamed INTN(4) OUTPUT, NULL
    // The two text parameters after the handle: the parameter declarations, empty here, and then
    // the statement.
    for (std::string_view text : {"", "SELECT 1"}) {
      const std::string u = internal::Utf8ToUtf16(text);
      for (std::uint8_t b : {0x00, 0x00, 0xE7}) w.U8(b);  // unnamed NVARCHAR
      w.U16(8000);
      w.Raw(internal::kCollation, sizeof internal::kCollation);
      // The length is in bytes of UTF-16, so "SELECT 1" gives 16. For the empty text it is 0,
      // which is an empty string and not a NULL.
      w.U16(static_cast<std::uint16_t>(u.size()));
      w.Raw(u);
    }
    ASSERT_TRUE(client.Send(internal::Packets(internal::kPacketRpc, w.str(), 4096, 0)));
    internal::Message m;
    ASSERT_TRUE(client.ReadMessage(&m));
    internal::Reader r(m.payload);
    // The reader moves forward through the payload, so fields that are not checked, such as the
    // status value and the ordinal, must still be read to reach the name behind them.
    ASSERT_EQ(r.U8(), internal::kTokenReturnStatus);
    r.U32();
    ASSERT_EQ(r.U8(), internal::kTokenReturnValue);
    r.U16();  // ordinal
    EXPECT_EQ(r.Utf16(r.U8()), "@handle");
    EXPECT_EQ(r.U8(), 0x01);  // an output parameter
  }
  // Ends the stream, so that the server's pending read finishes and join can return. The
  // descriptors are closed after the join because the thread uses sv[1] until then.
  shutdown(sv[0], SHUT_RDWR);
  server.join();
  close(sv[0]);
  close(sv[1]);
}

TEST(TdsFakeRecords, DeclaredTypesSplitAtTheTopLevel) {
  // A declaration and the types expected from it. The comma in DECIMAL(10,2) belongs to the type,
  // so a split at every comma would give three pieces for two parameters. The space after a
  // separating comma is dropped, and the case of the type is kept as written.
  struct Case {
    const char* declared;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"@P1 INT", {"INT"}},
      {"@P1 varchar(4000),@P2 varchar(4000)", {"varchar(4000)", "varchar(4000)"}},
      {"@P1 DECIMAL(10,2), @P2 NVARCHAR(MAX)", {"DECIMAL(10,2)", "NVARCHAR(MAX)"}},
  };
  for (const Case& c : cases) {
    Request r;
    r.declared = c.declared;
    EXPECT_EQ(r.DeclaredTypes(), c.want) << c.declared;
  }
}

TEST(TdsFakeRecords, AnswersCheckTheirRows) {
  // Rows checks as the answer is built, so a mistake in a script surfaces in the test that wrote
  // it and not as a broken reply. The cases are text for an INT, one value for two columns, and
  // four characters for a VARCHAR(3).
  EXPECT_THROW(Answer().Rows({{"a", Type::kInt}}, {{"text"}}), std::invalid_argument);
  EXPECT_THROW(Answer().Rows({{"a", Type::kInt}, {"b", Type::kInt}}, {{1}}), std::invalid_argument);
  EXPECT_THROW(Answer().Rows({{"s", Type::kVarChar, 3}}, {{"four"}}), std::invalid_argument);
  // Without a declared size there is no limit to exceed, even for a value beyond the 8000 bytes of
  // an ordinary VARCHAR.
  EXPECT_NO_THROW(Answer().Rows({{"s", Type::kVarChar}}, {{std::string(9000, 'a')}}));
}

// ---- TLS ----

Options WithCertificate(bool force = false) {
  // By default the options let the server encrypt when asked; force makes it insist on encryption
  // for every client.
  fakepeer::PKI pki = fakepeer::TestPKI();
  Options o;
  o.password = "pw-under-tls";
  o.cert_file = pki.server_cert;
  o.key_file = pki.server_key;
  o.force_encryption = force;
  return o;
}

// Every ask the driver can make, against a server that encrypts only when
// asked and one that requires it. What went under TLS carries a result
// wider than a packet, a statement with arguments and a transaction.
TEST(TdsFakeTls, EachAskGetsWhatTheServerAnswers) {
  WYR_REQUIRE_SERVICES();
  // force sets the server's side and extra the client's. asked and answered are the two halves of
  // the negotiation, and tls is how much of the connection was encrypted as a result. If both
  // sides answer kOff, TLS covers just the login; the same ask against a server that answers
  // kRequired puts the whole connection under it.
  struct Case {
    const char* name;
    bool force;
    const char* extra;
    Encryption asked;
    Encryption answered;
    Tls tls;
  } cases[] = {
      {"offered (the driver's default)", false, "", Encryption::kOff, Encryption::kOff,
       Tls::kLoginOnly},
      {"required", false, "Encryption=require;", Encryption::kOn, Encryption::kOn, Tls::kWhole},
      {"turned off", false, "Encryption=off;", Encryption::kNotSupported, Encryption::kNotSupported,
       Tls::kNone},
      {"offered, the server requires it", true, "", Encryption::kOff, Encryption::kRequired,
       Tls::kWhole},
  };
  // 20000 characters are 40000 bytes in UTF-16, about ten packets of 4096 bytes, so the result has
  // to be put together from several.
  const std::string wide(20000, 'w');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because force is fixed when it is built and the records should
    // hold this case alone.
    Server db(WithCertificate(c.force));
    db.On(SqlHas("FROM wide"), Answer().Rows({{"v", Type::kNVarChar, kMax}}, {{wide}}));
    auto pool = sqlclient::DB::Open(db.ConnectionString("QORCore", c.extra));
    ASSERT_TRUE(pool.ok());
    std::string got;
    ASSERT_THAT(pool->QueryRow("SELECT v FROM wide").Scan(&got), IsOk());
    EXPECT_EQ(got, wide);
    auto tx = pool->Begin();
    ASSERT_THAT(tx, IsOk());
    EXPECT_THAT(tx->Exec("UPDATE t SET a = ? WHERE b = ?", 7, "x"), IsOk());
    EXPECT_THAT(tx->Commit(), IsOk());
    pool->Close();

    const std::vector<Login> logins = db.Logins();
    ASSERT_FALSE(logins.empty());
    // The pool decides how many connections it opens, so the test does not fix their number but
    // expects the same outcome of the negotiation from each.
    for (const Login& l : logins) {
      EXPECT_FALSE(l.refused) << l.refusal;
      EXPECT_EQ(l.encryption, c.asked);
      EXPECT_EQ(l.answered, c.answered);
      EXPECT_EQ(l.tls, c.tls);
      EXPECT_EQ(l.tls_version, c.tls == Tls::kNone ? "" : "TLSv1.2");
      EXPECT_TRUE(l.password_given);
    }
    bool args = false;
    // Looks the statement up by its rewritten text rather than by position, since the
    // transaction's own requests are recorded around it. The second argument is compared by value
    // to show that arguments are decoded under TLS as well.
    for (const Request& r : db.Requests()) {
      if (r.kind == Kind::kRpc && r.sql == "UPDATE t SET a = @P1 WHERE b = @P2") {
        args = r.args.size() == 2 && r.args[1].value == Value("x");
      }
    }
    EXPECT_TRUE(args);
  }
}

// Under TLS the time-out's attention goes as a record too; it is
// acknowledged, and the connection serves on.
TEST(TdsFakeTls, AttentionUnderTls) {
  WYR_REQUIRE_SERVICES();
  Server db(WithCertificate());
  db.On(SqlHas("WAITFOR"), Answer().Hang());
  Odbc odbc;
  ASSERT_EQ(odbc.Connect(db.DriverPathConnectionString("QORCore", "Encryption=require;")), "");
  SQLSetStmtAttr(odbc.st(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
  EXPECT_EQ(SQLExecDirect(odbc.st(), Odbc::Text("WAITFOR DELAY '01:00'"), SQL_NTS), SQL_ERROR);
  EXPECT_THAT(odbc.StmtDiag(), HasSubstr("HYT00"));
  SQLFreeStmt(odbc.st(), SQL_CLOSE);
  SQLSetStmtAttr(odbc.st(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
  EXPECT_EQ(SQLExecDirect(odbc.st(), Odbc::Text("SELECT 1"), SQL_NTS), SQL_NO_DATA);
  std::vector<Kind> kinds;
  for (const Request& r : db.Requests()) kinds.push_back(r.kind);
  EXPECT_THAT(kinds, ElementsAre(Kind::kBatch, Kind::kAttention, Kind::kBatch));
  // A single login means that the SELECT ran on the connection that had been interrupted, and not
  // on a new one.
  ASSERT_EQ(db.Logins().size(), 1u);
  EXPECT_EQ(db.Logins()[0].tls, Tls::kWhole);
}

// A client that supports no encryption is turned away by a server that
// requires it, before any login.
TEST(TdsFakeTls, ServerThatRequiresEncryptionRefusesAClientWithout) {
  WYR_REQUIRE_SERVICES();
  Server db(WithCertificate(true));
  auto pool = sqlclient::DB::Open(db.ConnectionString("QORCore", "Encryption=off;"));
  // Open succeeds although the server will refuse this client; the refusal shows when Ping needs a
  // connection.
  ASSERT_TRUE(pool.ok());
  EXPECT_NE(pool->Ping(), nullptr);
  const std::vector<Login> logins = db.Logins();
  // At least one attempt must be recorded before the first is examined; the test does not fix how
  // many there are.
  ASSERT_FALSE(logins.empty());
  EXPECT_TRUE(logins[0].refused);
  EXPECT_THAT(logins[0].refusal, HasSubstr("supports no encryption"));
  EXPECT_TRUE(db.Requests().empty());
}

}  // namespace
}  // namespace tdsfake
