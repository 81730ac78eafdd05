#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "shared/sqlclient/internal/client.h"

namespace sqlclient::internal {

SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV{};
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

namespace {

// A connection opens within this time, or before the caller's deadline.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The driver's connect keeps shared state that two connects at once would
// both write, so connections open one at a time.
class ConnectGate {
 public:
  // Never destroyed: the cancel thread may still open a connection while
  // the process ends.
  static ConnectGate& Get() {
    static auto* g = new ConnectGate;
    return *g;
  }
  bool Enter(Clock::time_point until) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, until, [&] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void Leave() {
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

}  // namespace

Conn::~Conn() {
  for (auto& [k, p] : prepared) SQLFreeHandle(SQL_HANDLE_STMT, p.h);
  if (direct != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, direct);
  if (dbc != SQL_NULL_HDBC) {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  if (sock >= 0) close(sock);
}

bool Conn::PurgeClosed() {
  bool all = true;
  for (auto it = prepared.begin(); it != prepared.end();) {
    auto owner = it->second.owner.lock();
    if (!owner || owner->closed.load()) {
      if (!it->second.busy) {
        SQLFreeHandle(SQL_HANDLE_STMT, it->second.h);
        it = prepared.erase(it);
        continue;
      }
      all = false;
    }
    ++it;
  }
  return all;
}

namespace {

// Errors on which the server has rolled back the whole transaction, not
// only the statement: SQL Server's deadlock victim; InnoDB's deadlock victim
// (1213), its lock table full (1206) and, under innodb_snapshot_isolation, a
// row changed since the transaction's snapshot (1020). MariaDB's 1205 is a
// lock wait time-out, which rolls back only the statement unless the server
// runs with innodb_rollback_on_timeout.
bool EndsTransaction(Driver d, std::int32_t native) {
  switch (d) {
    case Driver::kFreeTDS:
      return native == 1205;
    case Driver::kMariaDB:
      return native == 1213 || native == 1206 || native == 1020;
    case Driver::kOther:
      return false;
  }
  return false;
}

}  // namespace

wyrerr::Err DiagErr(Conn* c, SQLSMALLINT type, SQLHANDLE h, const char* what) {
  if (c != nullptr) c->erred = true;
  auto recs = ReadDiag(type, h);
  if (recs.empty()) recs.push_back({"HY000", 0, "no diagnostic from the driver"});
  bool canceled = false;
  for (const auto& r : recs) {
    // MariaDB's client-side errors (2000-2999: gone away, lost, TLS failures)
    // leave the connection unusable; dropping one too many only costs a
    // reconnect.
    bool lost = r.sqlstate.rfind("08", 0) == 0 || (c != nullptr && c->driver == Driver::kMariaDB &&
                                                   r.native >= 2000 && r.native <= 2999);
    if (lost && c != nullptr) c->broken = true;
    if (c != nullptr && EndsTransaction(c->driver, r.native)) c->tx_lost = true;
    if (r.sqlstate == "HY008") canceled = true;
  }
  if (canceled) {
    if (c != nullptr) c->broken = true;
    return MakeErr(ErrorKind::kCanceled, std::string("sql: ") + what + " cancelled",
                   std::move(recs));
  }
  return MakeErr(ErrorKind::kDriver, std::string("sql: ") + what + " failed", std::move(recs));
}

wyrerr::Err StmtErr(Conn* c, SQLHSTMT h, const char* what) {
  return DiagErr(c, SQL_HANDLE_STMT, h, what);
}

namespace {

Driver DriverOf(SQLHDBC dbc) {
  char name[128] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, name, sizeof(name), &len))) {
    return Driver::kOther;
  }
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (n.find("maodbc") != std::string::npos || n.find("mariadb") != std::string::npos ||
      n.find("myodbc") != std::string::npos) {
    return Driver::kMariaDB;
  }
  if (n.find("tds") != std::string::npos) return Driver::kFreeTDS;
  return Driver::kOther;
}

// The statement it is read with stays as the connection's own (direct,
// which text runs and the idle check reuse), so that what a connection
// holds is taken when it is made, not at its first check after a pause.
wyrerr::Result<std::int64_t> ServerId(Conn& c, DeadlineTimer& timer) {
  static constexpr std::string_view kSql = "SELECT CONNECTION_ID()";
  auto a = AllocStmt(c);
  if (!a) return a.err();
  c.direct = *a;
  SQLRETURN rc = SQL_ERROR;
  if (timer.Enter()) {
    rc = SQLExecDirect(*a, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSql.data())),
                       static_cast<SQLINTEGER>(kSql.size()));
    timer.Leave();
  }
  std::int64_t id = 0;
  SQLLEN ind = 0;
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(*a);
  if (SQL_SUCCEEDED(rc)) rc = SQLGetData(*a, 1, SQL_C_SBIGINT, &id, 0, &ind);
  wyrerr::Err err = SQL_SUCCEEDED(rc) ? nullptr : StmtErr(&c, *a, "reading the connection id");
  SQLFreeStmt(*a, SQL_CLOSE);
  if (err) return err;
  return id;
}

}  // namespace

wyrerr::Result<std::unique_ptr<Conn>> Connect(const std::string& conn_str,
                                              std::optional<Clock::time_point> deadline) {
  SQLHENV env = Env();
  if (env == SQL_NULL_HENV) return MakeErr(ErrorKind::kDriver, "sql: no ODBC environment");
  Clock::time_point limit = Clock::now() + kConnectTimeout;
  if (deadline && *deadline < limit) limit = *deadline;
  auto late = [&] { return deadline && Clock::now() >= *deadline; };
  auto timed_out = [&](wyrerr::Err err) {
    if (late()) return CanceledErr();
    return err ? err : MakeErr(ErrorKind::kDriver, "sql: connect timed out");
  };
  ConnectGate& gate = ConnectGate::Get();
  if (!gate.Enter(limit)) return timed_out(nullptr);
  struct Exit {
    ConnectGate* g;
    ~Exit() {
      if (g != nullptr) g->Leave();
    }
  } exit{&gate};
  auto c = std::make_unique<Conn>();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &c->dbc))) {
    c->dbc = SQL_NULL_HDBC;
    return DiagErr(nullptr, SQL_HANDLE_ENV, env, "allocating a connection");
  }
  // Bounds the TCP connect and the wait for the server's greeting; a
  // server that stops later in the handshake has its socket shut down.
  auto secs = std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(limit - Clock::now()).count());
  SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
  int port = std::atoi(ConnValue(conn_str, "PORT").c_str());
  if (port == 0 && ConnValue(conn_str, "DRIVER").find("MariaDB") != std::string::npos) port = 3306;
  auto before = Sockets();
  SQLRETURN rc = SQL_ERROR;
  bool cut = false;  // the guard shut the socket down inside the driver's connect
  {
    DeadlineTimer guard;
    guard.Start({limit}, [before, port] {
      // The connecting thread is inside the driver, waiting on that socket.
      if (int fd = FindNewSocket(before, port); fd >= 0) shutdown(fd, SHUT_RDWR);
    });
    if (guard.Enter()) {
      rc = SQLDriverConnect(
          c->dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_str.c_str())),
          static_cast<SQLSMALLINT>(conn_str.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
      guard.Leave();
    }
    cut = guard.fired();
  }
  // The driver can report success for a connection whose socket was shut
  // down late in its set-up; such a handle answers "Connection not open".
  if (cut && SQL_SUCCEEDED(rc)) return timed_out(nullptr);  // ~Conn disconnects
  if (!SQL_SUCCEEDED(rc)) {
    auto err = DiagErr(nullptr, SQL_HANDLE_DBC, c->dbc, "connect");
    SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
    c->dbc = SQL_NULL_HDBC;
    return late() ? CanceledErr() : err;
  }
  c->sock = NewSocket(before, port);
  exit.g->Leave();
  exit.g = nullptr;
  c->driver = DriverOf(c->dbc);
  if (c->driver == Driver::kMariaDB) {
    DeadlineTimer timer;
    if (c->sock >= 0) timer.Start({limit}, [fd = c->sock] { shutdown(fd, SHUT_RDWR); });
    auto id = ServerId(*c, timer);
    if (!id) return timed_out(id.err());
    c->server_id = *id;
  }
  c->created = Clock::now();
  c->returned = c->created;
  return c;
}

wyrerr::Result<SQLHSTMT> AllocStmt(Conn& c) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &h))) {
    return DiagErr(&c, SQL_HANDLE_DBC, c.dbc, "allocating a statement");
  }
  return h;
}

void ResetStmt(SQLHSTMT h) {
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_RESET_PARAMS);
}

}  // namespace sqlclient::internal
