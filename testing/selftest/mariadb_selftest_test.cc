/*
 * Tries a table of ODBC logins against the MariaDB test server, over TCP, the local socket and
 * TLS, and checks which succeed and which are refused. Each case gets its own OdbcConnection: the
 * constructor allocates the handles, Connect logs in, Scalar runs queries, and the destructor
 * releases everything in reverse order. Scalar needs a successful Connect, so the loop moves on to
 * the next case right after an expected refusal.
 */
#include <sql.h>
#include <sqlext.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/testenv/testenv.h"

namespace {

// One ODBC connection, closed on scope exit; Connect reports the driver's
// diagnostic text on failure.
class OdbcConnection {
 public:
  OdbcConnection() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    // The ODBC version has to be set on the environment before a connection handle is allocated
    // from it; otherwise that allocation fails with a sequence error.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  ~OdbcConnection() {
    // A connection must be disconnected before its handle can be freed, and the connection handle
    // must go before its environment.
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  // A copy would free the same handles a second time.
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  bool Connect(const std::string& conn, std::string* error) {
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    SQLRETURN rc =
        SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn.c_str())),
                         SQL_NTS, out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT);
    // SQL_SUCCEEDED also accepts success with information, so a mere warning does not count as a
    // failed login.
    connected_ = SQL_SUCCEEDED(rc);
    if (!connected_) *error = Diag(SQL_HANDLE_DBC, dbc_);
    return connected_;
  }

  // The second column of the first row (SHOW STATUS / SHOW VARIABLES) or the
  // first column of a plain SELECT.
  std::string Scalar(const std::string& sql, int column) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
    std::string value = "<no row>";
    if (!SQL_SUCCEEDED(SQLExecDirect(
            stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS))) {
      value = "<error " + Diag(SQL_HANDLE_STMT, stmt) + ">";
    } else if (SQL_SUCCEEDED(SQLFetch(stmt))) {
      char buf[512];
      SQLLEN len = 0;
      SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buf, sizeof buf, &len);
      // SQLGetData reports a NULL through the length and not through the buffer, so len is looked
      // at first.
      value = len == SQL_NULL_DATA ? "<null>" : std::string(buf);
    }
    // Freed only after Diag has read the error from it; freeing also closes the open cursor.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return value;
  }

 private:
  // Returns the first diagnostic record as the five-character SQLSTATE, a space and the message.
  // The buffers start zeroed, so without a record only the space is left.
  static std::string Diag(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {0};
    SQLCHAR msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLGetDiagRec(type, handle, 1, state, &native, msg, sizeof msg, &len);
    return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(msg);
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

TEST(MariadbSelftest, OdbcLogins) {
  WYR_REQUIRE_SERVICES();
  const testenv::Env& e = *testenv::Get();
  // This and the following fragments each end in a semicolon, so the cases can join them freely.
  // The braces around a password let it contain characters such as a semicolon.
  const std::string tcp = "Driver={MariaDB Unicode};Server=" + e.MariadbHost() +
                          ";Port=" + std::to_string(e.MariadbPort()) + ";";
  const std::string verify = "SSLVERIFY=1;SSLCA=" + e.TlsCa() + ";";
  const std::string client_cert =
      "SSLCERT=" + e.TlsClientCert() + ";SSLKEY=" + e.TlsClientKey() + ";";
  const std::string user = "Uid=" + e.MariadbUser() + ";Pwd={" + e.MariadbPass() + "};";
  const std::string x509 = "Uid=" + e.MariadbX509User() + ";Pwd={" + e.MariadbX509Pass() + "};";

  // When ok is false, tls and user are not looked at. A TCP login matches the account at "%", a
  // socket login the one at "localhost".
  struct Case {
    const char* name;
    std::string conn;
    bool ok;
    bool tls;
    std::string user;  // the account the server matched
  } cases[] = {
      {"plain tcp", tcp + user, true, false, e.MariadbUser() + "@%"},
      {"socket",
       "Driver={MariaDB Unicode};Server=localhost;Socket=" + e.MariadbSocket() + ";" + user, true,
       false, e.MariadbUser() + "@localhost"},
      {"tls verified", tcp + verify + user, true, true, e.MariadbUser() + "@%"},
      {"tls with client certificate", tcp + verify + client_cert + user, true, true,
       e.MariadbUser() + "@%"},
      {"x509 user with certificate", tcp + verify + client_cert + x509, true, true,
       e.MariadbX509User() + "@%"},
      {"x509 user without certificate", tcp + verify + x509, false, false, ""},
      {"x509 user without tls", tcp + x509, false, false, ""},
      {"wrong password", tcp + "Uid=" + e.MariadbUser() + ";Pwd={not-the-password};", false, false,
       ""},
      // The client certificate is no CA: verification must refuse the server.
      {"tls against a foreign CA", tcp + "SSLVERIFY=1;SSLCA=" + e.TlsClientCert() + ";" + user,
       false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdbcConnection db;
    std::string error;
    const bool ok = db.Connect(c.conn, &error);
    // ASSERT ends the whole test, so the cases after the first wrong outcome do not run.
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) continue;
    // CURRENT_USER() names the account the server matched, which shows which host entry applied.
    EXPECT_EQ(db.Scalar("SELECT CURRENT_USER()", 1), c.user);
    // SHOW STATUS returns the name in column 1 and the value in column 2.
    const std::string cipher = db.Scalar("SHOW SESSION STATUS LIKE 'Ssl_cipher'", 2);
    if (c.tls) {
      EXPECT_FALSE(cipher.empty()) << "no TLS cipher on a TLS connection";
    }
    EXPECT_EQ(db.Scalar("SELECT 40 + 2", 1), "42");
  }
}

}  // namespace
