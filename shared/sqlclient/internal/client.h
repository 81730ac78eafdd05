#pragma once
// The client's insides, shared by its sources (errors.cc, sockets.cc,
// conn.cc, params.cc, pool.cc, rows.cc, stmt.cc); not for other packages.

#include <sql.h>
#include <sqlext.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "shared/sqlclient/internal/deadline.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace sqlclient::internal {

// ----- errors (errors.cc)

wyrerr::Err MakeErr(ErrorKind kind, std::string text, std::vector<DiagRecord> records = {});
wyrerr::Err ClosedErr(const char* what);
wyrerr::Err CanceledErr();
wyrerr::Err PoolTimeoutErr(std::chrono::milliseconds waited, int open);
std::vector<DiagRecord> ReadDiag(SQLSMALLINT type, SQLHANDLE h);

// ----- sockets (sockets.cc)

// ODBC does not say which socket a connection uses, so the pool finds it:
// connections open one at a time, and the one stream socket that appeared
// during SQLDriverConnect, connected to the server's port, is the
// connection's. A duplicate of it is kept, so the number stays ours even
// when the driver closes its own. With it the pool sees a connection the
// server closed before using it, and a deadline can end a call that a hung
// server never answers.
struct SocketEntry {
  int fd;
  ino_t ino;
};

std::vector<SocketEntry> Sockets();

// The one connected stream socket not in `before` whose peer is on `port`
// (any port when 0; a local socket always qualifies), or -1 when there is
// none or more than one.
int FindNewSocket(const std::vector<SocketEntry>& before, int port);

// A duplicate of that socket, ours to keep; -1 when not found.
int NewSocket(const std::vector<SocketEntry>& before, int port);

enum class SocketState { kQuiet, kClosed, kPending };

// Without reading: has the server closed its end, or sent something the
// connection did not ask for?
SocketState Peek(int fd);

// The value of `key` in an ODBC connection string, unquoted; empty when
// absent.
std::string ConnValue(std::string_view s, std::string_view key);

// ----- connections (conn.cc)

SQLHENV Env();

enum class Driver { kOther, kMariaDB, kFreeTDS };

// What a result set looks like; kept with a prepared handle so that every
// run after the first asks the driver nothing.
struct Meta {
  bool counted = false;
  SQLSMALLINT cols = 0;
  bool described = false;
  std::vector<std::string> names;
  std::vector<SQLSMALLINT> types;
};

struct Conn {
  SQLHDBC dbc = SQL_NULL_HDBC;
  Driver driver = Driver::kOther;
  Clock::time_point created;
  Clock::time_point returned;
  // The last call on it saw an error: the server may close it right after.
  bool erred = false;
  bool broken = false;
  // The server rolled its open transaction back (a deadlock victim, a
  // write conflict): what the transaction ran is gone, and what would run
  // after it would run outside any transaction, or on MariaDB in a new one
  // that a later commit would store.
  bool tx_lost = false;
  int sock = -1;                     // ours, the driver's socket; -1 when not found
  SQLHSTMT direct = SQL_NULL_HSTMT;  // reused by text Exec
  std::int64_t server_id = 0;        // MariaDB CONNECTION_ID(), for KILL QUERY
  struct Prepared {
    std::weak_ptr<StmtState> owner;
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLSMALLINT params = 0;
    Meta meta;
    bool busy = false;       // rows of it are open (inside a Tx)
    bool kept = false;       // DB::Kept's: one of at most kMaxKeptPerConnection
    std::uint64_t used = 0;  // `uses` at its last run, for dropping the least used
  };
  std::unordered_map<const StmtState*, Prepared> prepared;
  std::uint64_t uses = 0;
  // The pool's count of statements closed when this connection last
  // purged its handles of closed ones.
  std::uint64_t purged_closes = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Frees the handles of statements closed since this connection last ran;
  // false when one of them still had rows open and was kept.
  bool PurgeClosed();
};

struct StmtState {
  std::string sql;
  std::weak_ptr<PoolState> pool;
  std::atomic<bool> closed{false};
  // DB::Kept's: sent as text where the driver would prepare it at every
  // run anyway (FreeTDS, once arguments are bound again).
  bool kept = false;

  ~StmtState();  // counted as a close, so connections purge its handles
  void Close();
};

// Marks the connection broken when the error says so, so the pool drops it.
wyrerr::Err DiagErr(Conn* c, SQLSMALLINT type, SQLHANDLE h, const char* what);
wyrerr::Err StmtErr(Conn* c, SQLHSTMT h, const char* what);

// Opens a connection by `deadline` (when given) and within kConnectTimeout.
wyrerr::Result<std::unique_ptr<Conn>> Connect(const std::string& conn_str,
                                              std::optional<Clock::time_point> deadline);
wyrerr::Result<SQLHSTMT> AllocStmt(Conn& c);
void ResetStmt(SQLHSTMT h);

// ----- arguments and runs (params.cc)

struct ParamBuf {
  union {
    std::int32_t i32;
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
    unsigned char bit;
    SQL_TIMESTAMP_STRUCT ts;
  } u{};
  SQLLEN ind = 0;
};

// The buffers of one run's arguments, which the driver reads when the
// statement runs; a few of them inline, so that a call allocates none.
class ParamBufs {
 public:
  ParamBufs() = default;
  ParamBufs(const ParamBufs&) = delete;
  ParamBufs& operator=(const ParamBufs&) = delete;

  // `n` cleared buffers, at addresses that stay until the next Reset.
  ParamBuf* Reset(std::size_t n) {
    if (n > kInline) {
      heap_ = std::make_unique<ParamBuf[]>(n);
      return heap_.get();
    }
    // Only those used are made; ParamBuf needs no destruction.
    auto* b = reinterpret_cast<ParamBuf*>(inline_);
    for (std::size_t i = 0; i < n; ++i) new (b + i) ParamBuf();
    return std::launder(b);
  }

 private:
  static constexpr std::size_t kInline = 8;
  static_assert(std::is_trivially_destructible_v<ParamBuf>);
  alignas(ParamBuf) unsigned char inline_[kInline * sizeof(ParamBuf)];
  std::unique_ptr<ParamBuf[]> heap_;
};

wyrerr::Err BindArgs(Conn& c, SQLHSTMT h, std::span<const Value> args, ParamBufs& bufs);

// Skips the results without columns (row counts of a batch such as
// "INSERT ...; select SCOPE_IDENTITY()") up to the first result set.
wyrerr::Err SeekResultSet(Conn& c, SQLHSTMT h);

// Runs a bound statement: prepared when `prepared`, else `sql` directly.
// `more` (when given) tells whether results are left to read: not after
// the driver's SQL_NO_DATA.
wyrerr::Err Run(Conn& c, SQLHSTMT h, bool prepared, std::string_view sql, DeadlineTimer* timer,
                bool* more = nullptr);

// Reads the results after the current one to the end of the batch; the
// first error among them. A batch whose cursor is closed before its end
// has the statements not yet run cancelled (FreeTDS sends an attention).
wyrerr::Err ReadToEnd(Conn& c, SQLHSTMT h);

// The row count, after the rest of the batch is read (see ExecResult).
wyrerr::Result<ExecResult> Finish(Conn& c, SQLHSTMT h, std::string_view sql, bool more);

// ----- the pool (pool.cc)

// An idle connection and the thread that gave it back, beside it so that
// the pick under the pool's lock reads no connection.
struct IdleConn {
  std::thread::id user;
  std::unique_ptr<Conn> conn;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
  std::string conn_str;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<IdleConn> idle;  // most recently returned last
  int open = 0;
  std::int64_t wait_count = 0;
  PoolLimits limits;
  bool closed = false;
  // DB::Kept's statements, by text; none once the pool is closed.
  std::mutex kept_mu;
  std::map<std::string, std::shared_ptr<StmtState>, std::less<>> kept;
  bool kept_closed = false;
  // A refused prepare (Handle::text) has been logged.
  std::atomic<bool> refused_logged{false};
  // Statements closed (or gone) so far: a connection given back purges
  // its prepared handles only when this moved since it last did.
  std::atomic<std::uint64_t> stmt_closes{0};
  // Callers waiting in Acquire for a connection (under mu).
  int waiters = 0;

  bool Expired(const Conn& c, Clock::time_point now) const {
    return limits.max_lifetime.count() > 0 && now - c.created >= limits.max_lifetime;
  }

  wyrerr::Result<std::unique_ptr<Conn>> Acquire(std::optional<Clock::time_point> deadline);
  void Release(std::unique_ptr<Conn> c);
};

// A connection taken from the pool; back to the pool when the last owner
// (the call, its open rows, or the transaction) lets go.
struct Lease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<Conn> conn;
  Lease(std::shared_ptr<PoolState> p, std::unique_ptr<Conn> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
};

wyrerr::Result<std::shared_ptr<Lease>> Take(std::shared_ptr<PoolState> p,
                                            std::optional<Deadline> d = std::nullopt);

// ----- rows (rows.cc)

struct RowsState {
  std::shared_ptr<Lease> lease;
  Conn* conn = nullptr;
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool owns_handle = true;           // else a cached prepared handle
  Conn::Prepared* cached = nullptr;  // its entry, to clear `busy`
  DeadlineTimer timer;
  wyrerr::Err err;
  bool done = false;
  bool on_row = false;
  Meta own;
  Meta* meta = &own;  // or the prepared handle's

  ~RowsState() { Close(); }

  void Close();
  // Reads the rest of the batch (a later statement's error becomes `err`)
  // and closes.
  void End();
  SQLSMALLINT Count();
  void Describe();
};

// ----- statements and transactions (stmt.cc)

struct TxState {
  std::shared_ptr<Lease> lease;
  bool done = false;
};

// Takes the statement handle to use for `st` on this connection: the cached
// prepared one, or (when that one has rows open) a fresh one for this call.
struct Handle {
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool owned = false;
  Conn::Prepared* cached = nullptr;
  SQLSMALLINT params = 0;
  // The server refused to prepare it (MariaDB's max_prepared_stmt_count
  // reached): no handle, the caller runs the text.
  bool text = false;
};

// `like` (DB::Prepare's): one value per "?" of the types its runs bind.
wyrerr::Result<Handle> PreparedHandle(Conn& c, const std::shared_ptr<StmtState>& st,
                                      const std::span<const Value>* like = nullptr);

// At the deadline the connection's socket is shut down, which ends the
// driver's read or write at once whatever the server does (the connection
// is dropped after a cancel anyway). MariaDB's server is also told to stop
// the query, from a connection of our own and off the deadline thread: the
// driver's own cancel logs in again without our TLS settings.
void StartCancel(DeadlineTimer& timer, const Conn& c, SQLHSTMT h, const std::string& conn_str,
                 Deadline d);

wyrerr::Result<ExecResult> ExecText(Conn& c, std::string_view sql, std::span<const Value> args,
                                    DeadlineTimer* timer = nullptr);

// Runs a query on the lease's connection; the rows keep the lease.
wyrerr::Result<Rows> QueryOn(std::shared_ptr<Lease> lease, const std::shared_ptr<StmtState>& st,
                             std::string_view sql, std::span<const Value> args,
                             std::optional<Deadline> d);

}  // namespace sqlclient::internal
