#include <algorithm>
#include <iterator>

#include "shared/sqlclient/internal/client.h"
#include "shared/sqlclient/sqlclient.h"

namespace sqlclient {

namespace internal {

// Before a pooled connection is handed out, its socket shows whether the
// server closed it. One that sat idle this long is also checked with a
// round trip: a server that went without closing (its host restarted)
// answers that with a reset.
constexpr auto kCheckIdleAfter = std::chrono::seconds(1);
// A connection given back this recently, after calls without an error, is
// handed out without looking at its socket: its server has just answered,
// and one that closed it now could as well do so just after the look (a
// server closes a connection right after an answer only on an error, such
// as a KILL of its own session; a restart or an idle time-out takes far
// longer). A caller that takes and gives back a connection in a loop, page
// after page, then makes no system call for it.
constexpr auto kTrustReturnedFor = std::chrono::microseconds(10);

bool Alive(Conn& c, const std::string& conn_str, std::optional<Clock::time_point> deadline,
           Clock::time_point now) {
  if (!c.erred && now - c.returned < kTrustReturnedFor) return true;
  SocketState st = c.sock >= 0 ? Peek(c.sock) : SocketState::kQuiet;
  if (st == SocketState::kClosed) return false;
  // Unasked-for bytes are most likely the server's last word before closing.
  if (st == SocketState::kQuiet && now - c.returned < kCheckIdleAfter) return true;
  if (c.direct == SQL_NULL_HSTMT) {
    auto a = AllocStmt(c);
    if (!a) return false;
    c.direct = *a;
  }
  DeadlineTimer timer;
  if (deadline) StartCancel(timer, c, c.direct, conn_str, {*deadline});
  if (!timer.Enter()) return false;
  // MariaDB's driver answers this with a round trip of its own.
  SQLUINTEGER dead = SQL_CD_FALSE;
  bool alive =
      !SQL_SUCCEEDED(SQLGetConnectAttr(c.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) ||
      dead != SQL_CD_TRUE;
  if (alive) {
    static constexpr std::string_view kPing = "SELECT 1";
    alive = SQL_SUCCEEDED(SQLExecDirect(c.direct,
                                        reinterpret_cast<SQLCHAR*>(const_cast<char*>(kPing.data())),
                                        static_cast<SQLINTEGER>(kPing.size())));
  }
  timer.Leave();
  SQLFreeStmt(c.direct, SQL_CLOSE);
  return alive && !timer.fired();
}

wyrerr::Result<std::unique_ptr<Conn>> PoolState::Acquire(
    std::optional<Clock::time_point> deadline) {
  std::unique_lock l(mu);
  bool waited = false;
  // The end of the wait for a free place: the caller's deadline, else the
  // pool's own bound from the first wait on, so that callers of a pool
  // whose connections are all held (by calls hung on a peer, say) get an
  // error instead of waiting with them.
  std::optional<Clock::time_point> wait_until = deadline;
  std::chrono::milliseconds bound{0};
  for (;;) {
    if (closed) return ClosedErr("database");
    if (deadline && Clock::now() >= *deadline) return CanceledErr();
    if (!idle.empty()) {
      // Prefer the connection this thread used last: the client and server
      // threads of a pair then keep meeting on the same CPUs.
      auto me = std::this_thread::get_id();
      auto pick = std::find_if(idle.rbegin(), idle.rend(),
                               [&](const auto& x) { return x->last_user == me; });
      auto at = pick == idle.rend() ? idle.end() - 1 : std::next(pick).base();
      std::unique_ptr<Conn> c = std::move(*at);
      idle.erase(at);
      const auto now = Clock::now();
      bool expired = Expired(*c, now);
      l.unlock();
      if (!expired && Alive(*c, conn_str, deadline, now)) {
        c->erred = false;
        return c;
      }
      c.reset();  // closed outside the lock
      l.lock();
      --open;
      continue;
    }
    if (limits.max_open <= 0 || open < limits.max_open) {
      ++open;
      l.unlock();
      auto c = Connect(conn_str, deadline);
      if (!c) {
        l.lock();
        --open;
        cv.notify_one();
        return c.err();
      }
      return std::move(*c);
    }
    if (!waited) {
      ++wait_count;
      if (!deadline && limits.max_wait.count() > 0) {
        bound = limits.max_wait;
        wait_until = Clock::now() + bound;
      }
    }
    waited = true;
    if (!wait_until) {
      cv.wait(l);
    } else if (cv.wait_until(l, *wait_until) == std::cv_status::timeout &&
               Clock::now() >= *wait_until) {
      cv.notify_one();  // a wake-up that raced with the time-out goes to another waiter
      return deadline ? CanceledErr() : PoolTimeoutErr(bound, open);
    }
  }
}

void PoolState::Release(std::unique_ptr<Conn> c) {
  c->PurgeClosed();
  auto now = Clock::now();
  std::unique_lock l(mu);
  int max_idle = std::max(0, limits.max_idle);
  if (closed || c->broken || Expired(*c, now) || static_cast<int>(idle.size()) >= max_idle) {
    --open;
    cv.notify_one();
    l.unlock();
    c.reset();
    return;
  }
  c->returned = now;
  c->last_user = std::this_thread::get_id();
  idle.push_back(std::move(c));
  cv.notify_one();
}

wyrerr::Result<std::shared_ptr<Lease>> Take(const std::shared_ptr<PoolState>& p,
                                            std::optional<Deadline> d) {
  if (!p) return ClosedErr("database");
  std::optional<Clock::time_point> at;
  if (d) at = d->at;
  auto c = p->Acquire(at);
  if (!c) return c.err();
  return std::make_shared<Lease>(p, std::move(*c));
}

}  // namespace internal

namespace {

using internal::ClosedErr;
using internal::Conn;
using internal::Env;
using internal::ExecText;
using internal::MakeErr;
using internal::PreparedHandle;
using internal::QueryOn;
using internal::StmtState;
using internal::Take;

}  // namespace

wyrerr::Result<DB> DB::Open(std::string conn_str) {
  if (conn_str.empty()) return MakeErr(ErrorKind::kUsage, "sql: empty connection string");
  if (Env() == SQL_NULL_HENV) return MakeErr(ErrorKind::kDriver, "sql: no ODBC environment");
  DB db;
  db.s_ = std::make_shared<internal::PoolState>();
  db.s_->conn_str = std::move(conn_str);
  return db;
}

void DB::SetLimits(const PoolLimits& limits) {
  if (!s_) return;
  std::vector<std::unique_ptr<Conn>> extra;
  {
    std::lock_guard l(s_->mu);
    s_->limits = limits;
    std::size_t keep = static_cast<std::size_t>(std::max(0, limits.max_idle));
    while (s_->idle.size() > keep) {
      extra.push_back(std::move(s_->idle.front()));
      s_->idle.erase(s_->idle.begin());
      --s_->open;
    }
    s_->cv.notify_all();
  }
}

PoolStats DB::Stats() const {
  if (!s_) return {};
  std::lock_guard l(s_->mu);
  PoolStats st;
  st.open = s_->open;
  st.idle = static_cast<int>(s_->idle.size());
  st.in_use = st.open - st.idle;
  st.wait_count = s_->wait_count;
  return st;
}

wyrerr::Err DB::Ping() const {
  auto l = Take(s_);
  if (!l) return l.err();
  auto r = ExecText(*(*l)->conn, "SELECT 1", {});
  return r.err();
}

wyrerr::Result<ExecResult> DB::ExecArgs(std::string_view sql, std::span<const Value> args) const {
  auto l = Take(s_);
  if (!l) return l.err();
  return ExecText(*(*l)->conn, sql, args);
}

wyrerr::Result<Rows> DB::QueryArgs(std::optional<Deadline> d, std::string_view sql,
                                   std::span<const Value> args) const {
  auto l = Take(s_, d);
  if (!l) return l.err();
  return QueryOn(std::move(*l), nullptr, sql, args, d);
}

Row DB::ToRow(wyrerr::Result<Rows> r) { return Stmt::ToRow(std::move(r)); }

wyrerr::Result<Stmt> DB::Prepare(std::string sql) const {
  return PrepareOn(std::move(sql), nullptr);
}

wyrerr::Result<Stmt> DB::Prepare(std::string sql, std::span<const Value> like) const {
  return PrepareOn(std::move(sql), &like);
}

wyrerr::Result<Stmt> DB::PrepareOn(std::string sql, const std::span<const Value>* like) const {
  if (!s_) return ClosedErr("database");
  auto st = std::make_shared<StmtState>();
  st->sql = std::move(sql);
  st->pool = s_;
  auto l = Take(s_);
  if (!l) return l.err();
  // A prepare the server refuses for its count leaves the text unchecked
  // until it runs.
  auto hd = PreparedHandle(*(*l)->conn, st, like);
  if (!hd) return hd.err();
  return Stmt(st);
}

std::optional<Stmt> DB::Kept(std::string_view sql) const {
  if (!s_) return std::nullopt;
  std::lock_guard l(s_->kept_mu);
  if (auto it = s_->kept.find(sql); it != s_->kept.end()) return Stmt(it->second);
  if (s_->kept_closed || s_->kept.size() >= kMaxKept) return std::nullopt;
  auto st = std::make_shared<StmtState>();
  st->sql = std::string(sql);
  st->pool = s_;
  st->kept = true;
  s_->kept.emplace(st->sql, st);
  return Stmt(st);
}

wyrerr::Result<Tx> DB::Begin() const {
  auto l = Take(s_);
  if (!l) return l.err();
  Conn& c = *(*l)->conn;
  SQLRETURN rc = SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  if (!SQL_SUCCEEDED(rc)) {
    auto err = DiagErr(&c, SQL_HANDLE_DBC, c.dbc, "begin");
    c.broken = true;  // its autocommit state is unknown now
    return err;
  }
  c.tx_lost = false;
  auto s = std::make_unique<internal::TxState>();
  s->lease = std::move(*l);
  return Tx(std::move(s));
}

void DB::Close() {
  if (!s_) return;
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    idle.swap(s_->idle);
    s_->open -= static_cast<int>(idle.size());
    s_->cv.notify_all();
  }
  std::lock_guard l(s_->kept_mu);
  s_->kept_closed = true;
  for (auto& [sql, st] : s_->kept) st->closed = true;
  s_->kept.clear();
}

}  // namespace sqlclient
