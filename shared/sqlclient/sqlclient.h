#pragma once
// SQL client over unixODBC. A `DB` is a pool of connections opened from one
// ODBC connection string ("MariaDB Unicode" or "FreeTDS" as the DRIVER);
// statements take "?" arguments; a `Stmt` keeps its text and is prepared on
// each connection the first time it runs there; a `Tx` pins one connection.
// Knows nothing of the service's tables.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

namespace sqlclient {

using Bytes = std::vector<std::uint8_t>;

// A wall-clock value without a zone. The servers keep microseconds; finer
// nanoseconds are dropped when sent.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Null {};
inline constexpr Null kNull{};

// One "?" argument.
class Value {
 public:
  using Data = std::variant<Null, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                            bool, std::string, Bytes, DateTime>;

  Value() = default;
  Value(Null) {}            // NOLINT
  Value(std::nullopt_t) {}  // NOLINT
  template <std::integral T>
  Value(T v) : d_(FromIntegral(v)) {}                // NOLINT
  Value(double v) : d_(v) {}                         // NOLINT
  Value(float v) : d_(static_cast<double>(v)) {}     // NOLINT
  Value(const char* v) : d_(std::string(v)) {}       // NOLINT
  Value(std::string_view v) : d_(std::string(v)) {}  // NOLINT
  Value(std::string v) : d_(std::move(v)) {}         // NOLINT
  Value(Bytes v) : d_(std::move(v)) {}               // NOLINT
  Value(DateTime v) : d_(v) {}                       // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }

  const Data& data() const { return d_; }

 private:
  template <class T>
  static Data FromIntegral(T v) {
    if constexpr (std::same_as<T, bool>) {
      return v;
    } else if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) <= 4)
        return static_cast<std::int32_t>(v);
      else
        return static_cast<std::int64_t>(v);
    } else {
      if constexpr (sizeof(T) <= 4)
        return static_cast<std::uint32_t>(v);
      else
        return static_cast<std::uint64_t>(v);
    }
  }
  Data d_;
};

// Where one column goes. A NULL column needs an optional target.
using ScanTarget =
    std::variant<std::int32_t*, std::uint32_t*, std::int64_t*, std::uint64_t*, double*, bool*,
                 std::string*, Bytes*, DateTime*, std::optional<std::int32_t>*,
                 std::optional<std::uint32_t>*, std::optional<std::int64_t>*,
                 std::optional<std::uint64_t>*, std::optional<double>*, std::optional<bool>*,
                 std::optional<std::string>*, std::optional<Bytes>*, std::optional<DateTime>*>;

// ---- errors ----

struct DiagRecord {
  std::string sqlstate;
  std::int32_t native = 0;
  std::string text;
};

enum class ErrorKind {
  kDriver,       // the driver or the server said no; see the records
  kNoRows,       // a one-row read found no row
  kCanceled,     // the deadline passed
  kPoolTimeout,  // no connection came free within the pool's wait (PoolLimits::max_wait)
  kClosed,       // the pool, statement or transaction is closed
  kUsage,        // the call itself is wrong (scan targets, NULL into a plain value)
};

class DbError final : public wyrerr::ErrorBase {
 public:
  DbError(ErrorKind kind, std::string text, std::vector<DiagRecord> records = {});
  std::string Error() const override;
  ErrorKind kind() const { return kind_; }
  // Of the first diagnostic record; empty / 0 when there is none.
  const std::string& sqlstate() const;
  std::int32_t native() const;
  const std::vector<DiagRecord>& records() const { return records_; }

 private:
  ErrorKind kind_;
  std::string text_;
  std::vector<DiagRecord> records_;
};

// The one no-rows error ("sql: no rows in result set").
wyrerr::Err ErrNoRows();
const DbError* AsDbError(const wyrerr::Err& err);
bool IsNoRows(const wyrerr::Err& err);
bool IsCanceled(const wyrerr::Err& err);
bool IsPoolTimeout(const wyrerr::Err& err);

// ---- results ----

struct ExecResult {
  // The rows the statement changed. A batch ("SET LOCK_TIMEOUT ...; ALTER
  // ...; SET LOCK_TIMEOUT -1") is read to its end, and the first error of
  // its statements fails the call; its count is that of its first
  // statement that reports one. (FreeTDS sends a batch with arguments as
  // one procedure call and counts its last statement that reports one. A
  // batch whose first result is an error cannot be read further, as
  // unixODBC refuses after a failed call: what the server has not run of
  // it yet is cancelled.)
  std::int64_t rows_affected = 0;
  // MariaDB: LAST_INSERT_ID() of the connection after an INSERT or REPLACE,
  // else 0. FreeTDS: always 0 (run "; select SCOPE_IDENTITY()" as a query).
  std::int64_t last_insert_id = 0;
};

// A point after which a query is cancelled: the wait for a connection (and
// its opening), the query, and the reading of its rows.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  static Deadline After(std::chrono::steady_clock::duration d) {
    return {std::chrono::steady_clock::now() + d};
  }
};

// The arguments of a call as the values the *Args forms take; wrappers
// over Exec/Query with arguments of their own pack them with it.
template <class... A>
std::array<Value, sizeof...(A)> PackArgs(const A&... a) {
  return {Value(a)...};
}

namespace internal {
struct RowsState;
struct PoolState;
struct StmtState;
struct TxState;
}  // namespace internal

// Result rows. Holds its connection until the rows are read to the end,
// fail, or are closed. Next() is false both at the end and on a failure;
// Err() tells them apart. At the end the rest of the batch is read: the
// first error of a later statement is Err()'s (its later result sets are
// skipped). Close() before the end cancels the rest.
class Rows {
 public:
  Rows();
  explicit Rows(std::unique_ptr<internal::RowsState> s);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  bool Next();
  wyrerr::Err Err() const;
  std::vector<std::string> Columns() const;
  // Reads the current row's columns, in order, once per row.
  template <class... T>
  wyrerr::Err Scan(T*... dst) {
    std::array<ScanTarget, sizeof...(T)> t{ScanTarget(dst)...};
    return ScanInto(t);
  }
  wyrerr::Err ScanInto(std::span<const ScanTarget> dst);
  void Close();

 private:
  friend class Row;
  // Reads the rest of the batch and closes; Err() after.
  wyrerr::Err End();
  std::unique_ptr<internal::RowsState> s_;
};

// The first row of a query, or ErrNoRows from Scan. Scan reads the rest of
// the batch too: an error of a later statement is Scan's.
class Row {
 public:
  Row(wyrerr::Err err) : err_(std::move(err)) {}  // NOLINT
  Row(Rows rows) : rows_(std::move(rows)) {}      // NOLINT
  template <class... T>
  wyrerr::Err Scan(T*... dst) {
    std::array<ScanTarget, sizeof...(T)> t{ScanTarget(dst)...};
    return ScanInto(t);
  }
  wyrerr::Err ScanInto(std::span<const ScanTarget> dst);
  wyrerr::Err Err() const { return err_; }

 private:
  wyrerr::Err err_;
  Rows rows_;
};

class DB;
class Tx;

// A statement on the pool. Copies share it; Close ends it everywhere.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(std::shared_ptr<internal::StmtState> s) : s_(std::move(s)) {}

  template <class... A>
  wyrerr::Result<ExecResult> Exec(const A&... a) const {
    auto v = PackArgs(a...);
    return ExecArgs(v);
  }
  template <class... A>
  wyrerr::Result<Rows> Query(const A&... a) const {
    auto v = PackArgs(a...);
    return QueryArgs(std::nullopt, v);
  }
  template <class... A>
  wyrerr::Result<Rows> Query(Deadline d, const A&... a) const {
    auto v = PackArgs(a...);
    return QueryArgs(d, v);
  }
  template <class... A>
  Row QueryRow(const A&... a) const {
    return ToRow(Query(a...));
  }

  wyrerr::Result<ExecResult> ExecArgs(std::span<const Value> args) const;
  wyrerr::Result<Rows> QueryArgs(std::optional<Deadline> d, std::span<const Value> args) const;
  const std::string& sql() const;
  void Close();

 private:
  friend class Tx;
  friend class DB;
  static Row ToRow(wyrerr::Result<Rows> r);
  std::shared_ptr<internal::StmtState> s_;
};

// Pool limits; zero durations and counts mean "no limit", except
// max_idle = 0, which keeps no idle connection.
struct PoolLimits {
  std::chrono::seconds max_lifetime{0};
  int max_idle = 2;
  int max_open = 0;
  // How long a call without a deadline of its own waits for a connection
  // when max_open are in use; it then fails with kPoolTimeout. A call with a
  // deadline waits until that deadline instead.
  std::chrono::milliseconds max_wait{5000};
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_use = 0;
  std::int64_t wait_count = 0;  // acquisitions that had to wait for a connection
};

class DB {
 public:
  DB() = default;  // not open; every call fails with kClosed
  // Checks the string and connects nothing: the first use (Ping) does.
  static wyrerr::Result<DB> Open(std::string conn_str);

  void SetLimits(const PoolLimits& limits);
  PoolStats Stats() const;
  wyrerr::Err Ping() const;

  template <class... A>
  wyrerr::Result<ExecResult> Exec(std::string_view sql, const A&... a) const {
    auto v = PackArgs(a...);
    return ExecArgs(sql, v);
  }
  template <class... A>
  wyrerr::Result<Rows> Query(std::string_view sql, const A&... a) const {
    auto v = PackArgs(a...);
    return QueryArgs(std::nullopt, sql, v);
  }
  template <class... A>
  wyrerr::Result<Rows> Query(Deadline d, std::string_view sql, const A&... a) const {
    auto v = PackArgs(a...);
    return QueryArgs(d, sql, v);
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... a) const {
    return ToRow(Query(sql, a...));
  }

  wyrerr::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Value> args) const;
  wyrerr::Result<Rows> QueryArgs(std::optional<Deadline> d, std::string_view sql,
                                 std::span<const Value> args) const;

  // Prepares the text at once on one connection, so a bad statement fails
  // here. (MariaDB's driver checks a statement without "?" only when it
  // runs; FreeTDS sends one with "?" only when it first runs, declared in
  // the types its arguments are bound with.)
  wyrerr::Result<Stmt> Prepare(std::string sql) const;
  // The same, given one value per "?" of the type its runs bind (the
  // values themselves are not sent): a statement with another number of
  // "?" fails (kUsage), and FreeTDS has the server compile it here with
  // its arguments declared in those types, so that it fails here too.
  wyrerr::Result<Stmt> Prepare(std::string sql, std::span<const Value> like) const;
  // The pool's statement of this text, made on first use and kept while the
  // pool is open; each connection prepares it when it first runs it. For
  // texts built at run time from a few shapes, which the server would
  // otherwise prepare again at every run. Empty once kMaxKept texts are
  // kept (and when closed): the caller sends the text as it is.
  static constexpr std::size_t kMaxKept = 64;
  // Of those, each connection keeps at most this many prepared, the least
  // used dropped for a new one: the server's count is shared by all its
  // clients (MariaDB's max_prepared_stmt_count, 16,382 by default), and a
  // pool of 150 with the journals' 36 statements and these stays at 6,600,
  // so two instances stay below it. A statement the server refuses to
  // prepare for that count runs as text instead, in the room the least used
  // statement of its connection leaves (logged once per pool); a connection
  // that holds none gets the server's error.
  static constexpr std::size_t kMaxKeptPerConnection = 8;
  std::optional<Stmt> Kept(std::string_view sql) const;
  wyrerr::Result<Tx> Begin() const;
  // Closes idle connections now and busy ones when they come back.
  void Close();

 private:
  static Row ToRow(wyrerr::Result<Rows> r);
  wyrerr::Result<Stmt> PrepareOn(std::string sql, const std::span<const Value>* like) const;
  std::shared_ptr<internal::PoolState> s_;
};

// A transaction on one connection. Destroyed while still open, it rolls back.
// One the server rolled back whole (a deadlock victim, a write conflict)
// stays lost: later statements fail without reaching the server, Commit
// fails (nothing is stored) and Rollback ends it; retrying means a new Tx.
class Tx {
 public:
  explicit Tx(std::unique_ptr<internal::TxState> s);
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  template <class... A>
  wyrerr::Result<ExecResult> Exec(std::string_view sql, const A&... a) {
    auto v = PackArgs(a...);
    return ExecArgs(sql, v);
  }
  template <class... A>
  wyrerr::Result<Rows> Query(std::string_view sql, const A&... a) {
    auto v = PackArgs(a...);
    return QueryArgs(sql, v);
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... a) {
    return Stmt::ToRow(Query(sql, a...));
  }
  template <class... A>
  wyrerr::Result<ExecResult> Exec(const Stmt& st, const A&... a) {
    auto v = PackArgs(a...);
    return ExecStmtArgs(st, v);
  }
  template <class... A>
  wyrerr::Result<Rows> Query(const Stmt& st, const A&... a) {
    auto v = PackArgs(a...);
    return QueryStmtArgs(st, v);
  }
  template <class... A>
  Row QueryRow(const Stmt& st, const A&... a) {
    return Stmt::ToRow(Query(st, a...));
  }

  wyrerr::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Value> args);
  wyrerr::Result<Rows> QueryArgs(std::string_view sql, std::span<const Value> args);
  wyrerr::Result<ExecResult> ExecStmtArgs(const Stmt& st, std::span<const Value> args);
  wyrerr::Result<Rows> QueryStmtArgs(const Stmt& st, std::span<const Value> args);

  wyrerr::Err Commit();
  wyrerr::Err Rollback();

 private:
  std::unique_ptr<internal::TxState> s_;
};

}  // namespace sqlclient
