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

// Every call takes the pool's lock twice, each time for a few list
// operations; a caller that finds it held tries again a few times before
// it sleeps on it, as a sleep and its wake-up cost a system call each and
// a switch (from 8 threads, a tenth of the calls met a held lock).
void LockPool(std::unique_lock<std::mutex>& l) {
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    if (l.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  l.lock();
}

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
  std::unique_lock l(mu, std::defer_lock);
  LockPool(l);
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
      auto pick =
          std::find_if(idle.rbegin(), idle.rend(), [&](const IdleConn& x) { return x.user == me; });
      auto at = pick == idle.rend() ? idle.end() - 1 : std::next(pick).base();
      std::unique_ptr<Conn> c = std::move(at->conn);
      idle.erase(at);
      const auto lifetime = limits.max_lifetime;
      l.unlock();
      // The clock is read outside the lock, which every call takes twice.
      const auto now = Clock::now();
      const bool expired = lifetime.count() > 0 && now - c->created >= lifetime;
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
    ++waiters;
    bool timed_out = false;
    if (!wait_until) {
      cv.wait(l);
    } else {
      timed_out =
          cv.wait_until(l, *wait_until) == std::cv_status::timeout && Clock::now() >= *wait_until;
    }
    --waiters;
    if (timed_out) {
      cv.notify_one();  // a wake-up that raced with the time-out goes to another waiter
      return deadline ? CanceledErr() : PoolTimeoutErr(bound, open);
    }
  }
}

void PoolState::Release(std::unique_ptr<Conn> c) {
  // A close counted after this load is purged at the next release.
  if (std::uint64_t closes = stmt_closes.load(std::memory_order_acquire);
      closes != c->purged_closes && c->PurgeClosed()) {
    c->purged_closes = closes;
  }
  const auto now = Clock::now();
  const auto me = std::this_thread::get_id();
  // Before the lock: the connection is this caller's until it is listed.
  c->returned = now;
  std::unique_lock l(mu, std::defer_lock);
  LockPool(l);
  int max_idle = std::max(0, limits.max_idle);
  if (closed || c->broken || Expired(*c, now) || static_cast<int>(idle.size()) >= max_idle) {
    --open;
    cv.notify_one();
    l.unlock();
    c.reset();
    return;
  }
  idle.push_back({me, std::move(c)});
  if (waiters > 0) cv.notify_one();
}

wyrerr::Result<std::shared_ptr<Lease>> Take(std::shared_ptr<PoolState> p,
                                            std::optional<Deadline> d) {
  if (!p) return ClosedErr("database");
  std::optional<Clock::time_point> at;
  if (d) at = d->at;
  auto c = p->Acquire(at);
  if (!c) return c.err();
  return std::make_shared<Lease>(std::move(p), std::move(*c));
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
      extra.push_back(std::move(s_->idle.front().conn));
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
  std::vector<internal::IdleConn> idle;
  {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    idle.swap(s_->idle);
    s_->open -= static_cast<int>(idle.size());
    s_->cv.notify_all();
  }
  std::lock_guard l(s_->kept_mu);
  s_->kept_closed = true;
  for (auto& [sql, st] : s_->kept) st->Close();
  s_->kept.clear();
}

}  // namespace sqlclient
