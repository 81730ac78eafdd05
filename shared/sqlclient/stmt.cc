#include <sys/socket.h>

#include <optional>

#include "shared/qlog/qlog.h"
#include "shared/sqlclient/internal/client.h"
#include "shared/sqlclient/sqlclient.h"

namespace sqlclient {

namespace internal {

namespace {

// MariaDB's ER_MAX_PREPARED_STMT_COUNT_REACHED.
constexpr std::int32_t kTooManyPrepared = 1461;

bool Refused(const Conn& c, const wyrerr::Err& err) {
  const DbError* e = AsDbError(err);
  if (c.driver != Driver::kMariaDB || e == nullptr) return false;
  for (const DiagRecord& r : e->records()) {
    if (r.native == kTooManyPrepared) return true;
  }
  return false;
}

// Makes room for one more kept statement on the connection: false when
// every one it keeps has rows open.
bool RoomForKept(Conn& c) {
  std::size_t n = 0;
  auto least = c.prepared.end();
  for (auto it = c.prepared.begin(); it != c.prepared.end(); ++it) {
    if (!it->second.kept) continue;
    ++n;
    if (!it->second.busy && (least == c.prepared.end() || it->second.used < least->second.used)) {
      least = it;
    }
  }
  if (n < DB::kMaxKeptPerConnection) return true;
  if (least == c.prepared.end()) return false;
  SQLFreeHandle(SQL_HANDLE_STMT, least->second.h);
  c.prepared.erase(least);
  return true;
}

// Frees the connection's least used statement that has no rows open, kept
// ones first: after a refusal for the server's count, room for the text
// run (the driver sends that as a prepare and run of one round trip, which
// takes a place in the count while it runs too). False when there is none.
bool MakeRoom(Conn& c) {
  auto least = c.prepared.end();
  for (auto it = c.prepared.begin(); it != c.prepared.end(); ++it) {
    if (it->second.busy) continue;
    if (least == c.prepared.end() || it->second.kept > least->second.kept ||
        (it->second.kept == least->second.kept && it->second.used < least->second.used)) {
      least = it;
    }
  }
  if (least == c.prepared.end()) return false;
  SQLFreeHandle(SQL_HANDLE_STMT, least->second.h);
  c.prepared.erase(least);
  // The server answered; the connection is sound.
  c.erred = false;
  return true;
}

// The connection's handle of `st` after the server refused it at its
// first run (MariaDB's driver prepares a text without "?" only then).
void DropPrepared(Conn& c, const StmtState* st) {
  auto it = c.prepared.find(st);
  if (it == c.prepared.end() || it->second.busy) return;
  SQLFreeHandle(SQL_HANDLE_STMT, it->second.h);
  c.prepared.erase(it);
}

void NoteRefused(const std::shared_ptr<StmtState>& st, const wyrerr::Err& err) {
  auto pool = st->pool.lock();
  if (!pool || pool->refused_logged.exchange(true)) return;
  qlog::LogFields{qlog::kModDatabase, qlog::kOpExecute, err}.Warnf(
      "%s",
      "The database server refused to prepare a statement, its limit of prepared "
      "statements reached: the statements it refuses run as text");
}

void CountClose(const std::weak_ptr<PoolState>& pool) {
  if (auto p = pool.lock()) p->stmt_closes.fetch_add(1, std::memory_order_release);
}

}  // namespace

StmtState::~StmtState() { CountClose(pool); }

void StmtState::Close() {
  closed = true;
  CountClose(pool);
}

wyrerr::Result<Handle> PreparedHandle(Conn& c, const std::shared_ptr<StmtState>& st,
                                      const std::span<const Value>* like) {
  auto prepare = [&](SQLHSTMT h, SQLSMALLINT& params) -> wyrerr::Err {
    SQLRETURN rc = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(st->sql.data())),
                              static_cast<SQLINTEGER>(st->sql.size()));
    if (SQL_SUCCEEDED(rc)) rc = SQLNumParams(h, &params);
    if (!SQL_SUCCEEDED(rc)) return StmtErr(&c, h, "prepare");
    if (like != nullptr && like->size() != static_cast<std::size_t>(params)) {
      return MakeErr(ErrorKind::kUsage, "sql: statement takes " + std::to_string(params) +
                                            " arguments, not " + std::to_string(like->size()));
    }
    // Some drivers send the text only when it first runs; asking for the
    // columns makes them send it now, so a bad statement fails here.
    // FreeTDS declares each "?" in the type bound to it then, and SQL
    // Server compiles the statement with those types: with none bound,
    // varchar(4000) each, which a varbinary column refuses. So there a
    // statement with "?" is asked only with arguments of its runs' types
    // bound (`like`); without them its first run compiles it.
    ParamBufs bufs;
    bool ask = params == 0 || c.driver != Driver::kFreeTDS;
    const bool bound = !ask && like != nullptr;
    if (bound) {
      if (auto err = BindArgs(c, h, *like, bufs)) return err;
      ask = true;
    }
    SQLSMALLINT cols = 0;
    if (ask) rc = SQLNumResultCols(h, &cols);
    wyrerr::Err err = SQL_SUCCEEDED(rc) ? nullptr : StmtErr(&c, h, "prepare");
    // The values bound here are gone when this returns; every run binds its own.
    if (bound) SQLFreeStmt(h, SQL_RESET_PARAMS);
    return err;
  };
  auto it = c.prepared.find(st.get());
  // Whether the entry is this statement's, by the control block its owner
  // shares (st holds that block, so no other statement can have it): no
  // reference count of the statement, which every thread running it shares,
  // is touched.
  auto mine = [&](const Conn::Prepared& p) {
    return !p.owner.owner_before(st) && !st.owner_before(p.owner);
  };
  if (it != c.prepared.end() && !it->second.busy && !mine(it->second)) {
    // A statement freed and another made at the same address.
    SQLFreeHandle(SQL_HANDLE_STMT, it->second.h);
    c.prepared.erase(it);
    it = c.prepared.end();
  }
  if (it != c.prepared.end() && !it->second.busy) {
    it->second.used = ++c.uses;
    return Handle{it->second.h, false, &it->second, it->second.params};
  }
  const bool keep = it == c.prepared.end() && (!st->kept || RoomForKept(c));
  auto a = AllocStmt(c);
  if (!a) return a.err();
  SQLSMALLINT params = 0;
  if (auto err = prepare(*a, params)) {
    SQLFreeHandle(SQL_HANDLE_STMT, *a);
    if (!Refused(c, err) || !MakeRoom(c)) return err;
    NoteRefused(st, err);
    return Handle{.text = true};
  }
  if (!keep) return Handle{*a, true, nullptr, params};
  auto& p = c.prepared[st.get()];
  p.owner = st;
  p.h = *a;
  p.params = params;
  p.kept = st->kept;
  p.used = ++c.uses;
  return Handle{p.h, false, &p, params};
}

namespace {

// A prepared handle keeps its bindings between runs, so a short argument
// list would reuse stale ones: refuse it.
wyrerr::Err ArgCount(const Handle& hd, std::span<const Value> args) {
  if (args.size() == static_cast<std::size_t>(hd.params)) return nullptr;
  return MakeErr(ErrorKind::kUsage, "sql: statement takes " + std::to_string(hd.params) +
                                        " arguments, not " + std::to_string(args.size()));
}

wyrerr::Result<ExecResult> ExecPrepared(Conn& c, const std::shared_ptr<StmtState>& st,
                                        std::span<const Value> args) {
  // FreeTDS sends a prepare and an unprepare around every such run.
  if (st->kept && c.driver == Driver::kFreeTDS) return ExecText(c, st->sql, args);
  auto hd = PreparedHandle(c, st);
  if (!hd) return hd.err();
  if (hd->text) return ExecText(c, st->sql, args);
  wyrerr::Err err = ArgCount(*hd, args);
  ParamBufs bufs;
  bool more = false;
  if (!err) err = BindArgs(c, hd->h, args, bufs);
  if (!err) err = Run(c, hd->h, true, st->sql, nullptr, &more);
  if (err && Refused(c, err)) {
    if (hd->owned) {
      SQLFreeHandle(SQL_HANDLE_STMT, hd->h);
    } else {
      SQLFreeStmt(hd->h, SQL_CLOSE);
      DropPrepared(c, st.get());
    }
    if (!MakeRoom(c)) return err;
    NoteRefused(st, err);
    return ExecText(c, st->sql, args);
  }
  wyrerr::Result<ExecResult> res =
      err ? wyrerr::Result<ExecResult>(err) : Finish(c, hd->h, st->sql, more);
  if (hd->owned) {
    SQLFreeHandle(SQL_HANDLE_STMT, hd->h);
  } else {
    SQLFreeStmt(hd->h, SQL_CLOSE);
  }
  return res;
}

}  // namespace

wyrerr::Result<ExecResult> ExecText(Conn& c, std::string_view sql, std::span<const Value> args,
                                    DeadlineTimer* timer) {
  if (c.direct == SQL_NULL_HSTMT) {
    auto a = AllocStmt(c);
    if (!a) return a.err();
    c.direct = *a;
  }
  ParamBufs bufs;
  bool more = false;
  wyrerr::Err err = BindArgs(c, c.direct, args, bufs);
  if (!err) err = Run(c, c.direct, false, sql, timer, &more);
  if (err) {
    ResetStmt(c.direct);
    return err;
  }
  auto res = Finish(c, c.direct, sql, more);
  ResetStmt(c.direct);
  return res;
}

namespace {

// How long the cancel of a passed deadline may take to reach the server.
constexpr auto kCancelTimeout = std::chrono::seconds(5);

}  // namespace

void StartCancel(DeadlineTimer& timer, const Conn& c, SQLHSTMT h, const std::string& conn_str,
                 Deadline d) {
  int fd = c.sock;
  if (c.driver == Driver::kMariaDB) {
    timer.Start(d, [fd, conn_str, id = c.server_id] {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
      Watchdog::Get().Slow([conn_str, id] {
        auto k = Connect(conn_str, Clock::now() + kCancelTimeout);
        if (!k) return;
        DeadlineTimer t;
        if (int kfd = (*k)->sock; kfd >= 0) {
          t.Start(Deadline::After(kCancelTimeout), [kfd] { shutdown(kfd, SHUT_RDWR); });
        }
        // At best: the caller gets the statement's own time-out either way.
        (void)ExecText(**k, "KILL QUERY " + std::to_string(id), {}, &t);
      });
    });
  } else {
    timer.Start(d, [fd, h] {
      if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
      } else {
        SQLCancel(h);
      }
    });
  }
}

wyrerr::Result<Rows> QueryOn(std::shared_ptr<Lease> lease, const std::shared_ptr<StmtState>& st,
                             std::string_view sql, std::span<const Value> args,
                             std::optional<Deadline> d) {
  Conn& c = *lease->conn;
  if (st && st->kept && c.driver == Driver::kFreeTDS) {
    return QueryOn(std::move(lease), nullptr, st->sql, args, d);
  }
  auto rs = std::make_unique<RowsState>();
  rs->conn = &c;
  if (st) {
    auto hd = PreparedHandle(c, st);
    if (!hd) return hd.err();
    if (hd->text) return QueryOn(std::move(lease), nullptr, st->sql, args, d);
    rs->h = hd->h;
    rs->owns_handle = hd->owned;
    rs->cached = hd->cached;
    if (rs->cached != nullptr) {
      rs->cached->busy = true;
      rs->meta = &rs->cached->meta;
    }
    if (auto err = ArgCount(*hd, args)) return err;
  } else {
    auto a = AllocStmt(c);
    if (!a) return a.err();
    rs->h = *a;
  }
  if (d) StartCancel(rs->timer, c, rs->h, lease->pool->conn_str, *d);
  rs->lease = std::move(lease);
  ParamBufs bufs;
  wyrerr::Err err = BindArgs(c, rs->h, args, bufs);
  if (!err)
    err = Run(c, rs->h, st != nullptr, st ? std::string_view(st->sql) : sql,
              d ? &rs->timer : nullptr);
  if (err && st && Refused(c, err)) {
    auto keep = rs->lease;
    rs.reset();
    DropPrepared(c, st.get());
    if (!MakeRoom(c)) return err;
    NoteRefused(st, err);
    return QueryOn(std::move(keep), nullptr, st->sql, args, d);
  }
  // MariaDB runs one statement per call; batches are a SQL Server matter.
  if (!err && c.driver != Driver::kMariaDB) err = SeekResultSet(c, rs->h);
  if (err) return err;  // rs closes and gives the connection back
  return Rows(std::move(rs));
}

}  // namespace internal

namespace {

using internal::ClosedErr;
using internal::Conn;
using internal::DiagErr;
using internal::ExecPrepared;
using internal::ExecText;
using internal::MakeErr;
using internal::PoolState;
using internal::QueryOn;
using internal::StmtState;
using internal::Take;

}  // namespace

const std::string& Stmt::sql() const {
  static const std::string kEmpty;
  return s_ ? s_->sql : kEmpty;
}

void Stmt::Close() {
  if (s_) s_->Close();
}

namespace {

wyrerr::Result<std::shared_ptr<PoolState>> StmtPool(const std::shared_ptr<StmtState>& s) {
  if (!s || s->closed) return ClosedErr("statement");
  auto p = s->pool.lock();
  if (!p) return ClosedErr("database");
  return p;
}

}  // namespace

wyrerr::Result<ExecResult> Stmt::ExecArgs(std::span<const Value> args) const {
  auto p = StmtPool(s_);
  if (!p) return p.err();
  auto l = Take(std::move(*p));
  if (!l) return l.err();
  return ExecPrepared(*(*l)->conn, s_, args);
}

wyrerr::Result<Rows> Stmt::QueryArgs(std::optional<Deadline> d, std::span<const Value> args) const {
  auto p = StmtPool(s_);
  if (!p) return p.err();
  auto l = Take(std::move(*p), d);
  if (!l) return l.err();
  return QueryOn(std::move(*l), s_, {}, args, d);
}

Row Stmt::ToRow(wyrerr::Result<Rows> r) {
  if (!r) return Row(r.err());
  return Row(std::move(*r));
}

// ---------------------------------------------------------------- Tx

Tx::Tx(std::unique_ptr<internal::TxState> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // A failed roll-back marks the connection broken, so the pool drops it.
    if (s_ && !s_->done) (void)Rollback();
    s_ = std::move(o.s_);
  }
  return *this;
}
Tx::~Tx() {
  if (s_ && !s_->done) (void)Rollback();  // as above
}

namespace {

wyrerr::Err TxUsable(const std::unique_ptr<internal::TxState>& s) {
  if (!s || s->done) {
    return MakeErr(ErrorKind::kClosed,
                   "sql: transaction has already been committed or rolled back");
  }
  if (s->lease->conn->tx_lost) {
    return MakeErr(ErrorKind::kClosed,
                   "sql: the server rolled the transaction back (deadlock victim or write "
                   "conflict); nothing of it is stored");
  }
  return nullptr;
}

wyrerr::Err EndTx(internal::TxState& s, SQLSMALLINT how) {
  s.done = true;
  Conn& c = *s.lease->conn;
  c.tx_lost = false;
  wyrerr::Err err;
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, c.dbc, how))) {
    err = DiagErr(&c, SQL_HANDLE_DBC, c.dbc, how == SQL_COMMIT ? "commit" : "rollback");
    // Whatever the server kept, this connection's transaction state is unknown.
    c.broken = true;
  }
  if (!c.broken &&
      !SQL_SUCCEEDED(SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT,
                                       reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
    c.broken = true;
  }
  s.lease.reset();
  return err;
}

}  // namespace

wyrerr::Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  return ExecText(*s_->lease->conn, sql, args);
}

wyrerr::Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  return QueryOn(s_->lease, nullptr, sql, args, std::nullopt);
}

wyrerr::Result<ExecResult> Tx::ExecStmtArgs(const Stmt& st, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  if (auto p = StmtPool(st.s_); !p) return p.err();
  return ExecPrepared(*s_->lease->conn, st.s_, args);
}

wyrerr::Result<Rows> Tx::QueryStmtArgs(const Stmt& st, std::span<const Value> args) {
  if (auto e = TxUsable(s_)) return e;
  if (auto p = StmtPool(st.s_); !p) return p.err();
  return QueryOn(s_->lease, st.s_, {}, args, std::nullopt);
}

wyrerr::Err Tx::Commit() {
  if (auto e = TxUsable(s_)) {
    // The driver still thinks a transaction is open: end it, so the
    // connection goes back as any other.
    if (s_ && !s_->done) (void)EndTx(*s_, SQL_ROLLBACK);
    return e;
  }
  return EndTx(*s_, SQL_COMMIT);
}

wyrerr::Err Tx::Rollback() {
  if (s_ && !s_->done && s_->lease->conn->tx_lost) {
    (void)EndTx(*s_, SQL_ROLLBACK);  // what the caller asked for has happened
    return nullptr;
  }
  if (auto e = TxUsable(s_)) return e;
  return EndTx(*s_, SQL_ROLLBACK);
}

}  // namespace sqlclient
