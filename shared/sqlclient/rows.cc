/*
 * Walks the result of a statement that has already run and copies its columns into the caller's
 * variables. Next fetches a row and sets on_row; ScanInto then reads that row column by column,
 * with ScanOne choosing the ODBC type for each destination. Rows and Row both act on a RowsState,
 * which holds the statement handle, the deadline timer, the error and the lease; its Close frees
 * or resets the handle and drops the lease.
 */
#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "shared/sqlclient/internal/client.h"
#include "shared/sqlclient/sqlclient.h"

namespace sqlclient {

namespace internal {

// Can be repeated, as h is null the second time. The timer stops before the handle is freed, and
// the lease goes last: once it is dropped, another thread may be given the connection.
void RowsState::Close() {
  timer.Stop();
  if (h != SQL_NULL_HSTMT) {
    if (owns_handle) {
      SQLFreeHandle(SQL_HANDLE_STMT, h);
    } else {
      // Arguments stay bound: every run binds all of them again.
      SQLFreeStmt(h, SQL_CLOSE);
      if (cached != nullptr) cached->busy = false;
    }
    h = SQL_NULL_HSTMT;
  }
  done = true;
  on_row = false;
  lease.reset();
}

// An error from ReadToEnd lands in err unless one is already there, and Close follows on either
// path.
void RowsState::End() {
  // MariaDB runs one statement per call; batches are a SQL Server matter.
  if (h != SQL_NULL_HSTMT && conn->driver != Driver::kMariaDB) {
    if (!timer.Enter()) {
      conn->broken = true;
      if (!err) err = CanceledErr();
    } else {
      wyrerr::Err rest = ReadToEnd(*conn, h);
      timer.Leave();
      if (rest && timer.fired()) {
        conn->broken = true;
        rest = CanceledErr();
      }
      if (!err) err = rest;
    }
  }
  Close();
}

// The answer is kept in meta, which a prepared handle shares between its runs. A failed call
// returns 0 and leaves counted unset, so the next call asks again.
SQLSMALLINT RowsState::Count() {
  if (!meta->counted && h != SQL_NULL_HSTMT) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(h, &meta->cols))) return 0;
    meta->counted = true;
  }
  return meta->cols;
}

void RowsState::Describe() {
  if (meta->described || h == SQL_NULL_HSTMT) return;
  SQLSMALLINT n = Count();
  meta->names.clear();
  meta->types.clear();
  // ODBC counts columns from 1, so column n lands at index n - 1 of both lists. A name is cut at
  // 255 bytes to leave room for the NUL.
  for (SQLSMALLINT i = 1; i <= n; ++i) {
    SQLCHAR name[256] = {};
    SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(h, i, name, sizeof(name), &len, &type, &size, &digits, &nullable);
    meta->names.emplace_back(reinterpret_cast<char*>(name));
    meta->types.push_back(type);
  }
  meta->described = true;
}

}  // namespace internal

namespace {

using internal::CanceledErr;
using internal::Conn;
using internal::MakeErr;
using internal::RowsState;
using internal::StmtErr;

}  // namespace

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<internal::RowsState> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

// False means the end or a failure, so the caller has to look at Err afterwards. Clearing on_row
// first makes a Scan after a false return a usage error instead of a read from a closed handle.
bool Rows::Next() {
  if (!s_ || s_->done) return false;
  s_->on_row = false;
  if (!s_->timer.Enter()) {
    s_->err = CanceledErr();
    s_->conn->broken = true;
    s_->Close();
    return false;
  }
  SQLRETURN rc = SQLFetch(s_->h);
  s_->timer.Leave();
  if (rc == SQL_NO_DATA) {
    s_->End();
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) {
    // StmtErr reads the diagnostics from the handle, so it has to run before Close.
    s_->err = StmtErr(s_->conn, s_->h, "fetch");
    if (s_->timer.fired()) {
      s_->conn->broken = true;
      s_->err = CanceledErr();
    }
    s_->Close();
    return false;
  }
  s_->on_row = true;
  return true;
}

wyrerr::Err Rows::Err() const { return s_ ? s_->err : nullptr; }

wyrerr::Err Rows::End() {
  if (!s_) return nullptr;
  if (!s_->done) s_->End();
  return s_->err;
}

std::vector<std::string> Rows::Columns() const {
  if (!s_) return {};
  s_->Describe();
  return s_->meta->names;
}

void Rows::Close() {
  if (s_) s_->Close();
}

namespace {

bool IsBinaryType(SQLSMALLINT t) {
  return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}

// Reads a character or binary column of any length, chunk by chunk. The
// first chunk goes to the stack: most values are short, and read straight
// into the string each would take a block of the first chunk's size (the
// same size for every value, of which the thread's cache of freed blocks
// holds only a few), where now it takes one of its own size, or none.
wyrerr::Err GetLong(Conn* c, SQLHSTMT h, SQLUSMALLINT col, bool binary, std::string& out,
                    bool& is_null) {
  const SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_CHAR;
  const std::size_t term = binary ? 0 : 1;  // SQL_C_CHAR ends every chunk with a NUL
  is_null = false;
  constexpr std::size_t kFirst = 512;
  char first[kFirst + 1];
  std::size_t want = kFirst;
  // For a text of 1300 bytes the first call asks for 512 plus the NUL and gets ind = 1300, so 512
  // are kept and want becomes 788. The second call writes at offset 512, gets ind = 788, which is
  // no more than want, and leaves out at 1300 bytes.
  for (bool on_stack = true;; on_stack = false) {
    const std::size_t old = on_stack ? 0 : out.size();
    char* into = first;
    if (!on_stack) {
      out.resize(old + want + term);
      into = out.data() + old;
    }
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h, col, ctype, into, static_cast<SQLLEN>(want + term), &ind);
    if (rc == SQL_NO_DATA) {
      out.resize(old);
      return nullptr;
    }
    if (!SQL_SUCCEEDED(rc)) {
      out.clear();
      return StmtErr(c, h, "reading a column");
    }
    if (ind == SQL_NULL_DATA) {
      out.clear();
      is_null = true;
      return nullptr;
    }
    // The return code alone may stand for some other warning, so the length decides: ind is what
    // was left before this call.
    const bool truncated = rc == SQL_SUCCESS_WITH_INFO &&
                           (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > want);
    const std::size_t got =
        truncated ? want : std::min(static_cast<std::size_t>(std::max<SQLLEN>(ind, 0)), want);
    if (on_stack) {
      out.assign(first, got);
    } else {
      out.resize(old + got);
    }
    if (!truncated) return nullptr;
    if (ind == SQL_NO_TOTAL) {
      want = std::min<std::size_t>(want * 2, 1 << 20);
    } else {
      want = static_cast<std::size_t>(ind) - want;  // the rest in one call
    }
  }
}

// On NULL the driver sets only the indicator and v keeps its value, so callers pass a zeroed one
// and test is_null before handing it out.
template <class T>
wyrerr::Err GetFixed(Conn* c, SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, T& v,
                     bool& is_null) {
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(h, col, ctype, &v, sizeof(v), &ind);
  if (!SQL_SUCCEEDED(rc)) return StmtErr(c, h, "reading a column");
  is_null = ind == SQL_NULL_DATA;
  return nullptr;
}

wyrerr::Err UsageErr(std::string text) { return MakeErr(ErrorKind::kUsage, "sql: " + text); }

// Limits are compared as int64, so the range of T has to fit in one. 3000000000 is refused for
// int32, whose maximum is 2147483647, but accepted for uint32.
template <class T>
wyrerr::Err CheckRange(std::int64_t v, T& out, SQLUSMALLINT col) {
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return UsageErr("column " + std::to_string(col) + ": value " + std::to_string(v) +
                    " out of range");
  }
  out = static_cast<T>(v);
  return nullptr;
}

struct ScanOne {
  RowsState* s;
  SQLUSMALLINT col;

  // Reads the column into *v; `null` set when the column is NULL.
  template <class T>
  wyrerr::Err Read(T& v, bool& null) {
    Conn* c = s->conn;
    SQLHSTMT h = s->h;
    // Read as 64 bits so that CheckRange, not the driver, decides on overflow and can name the
    // column and value.
    if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) {
      std::int64_t x = 0;
      if (auto e = GetFixed(c, h, col, SQL_C_SBIGINT, x, null)) return e;
      return null ? nullptr : CheckRange(x, v, col);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return GetFixed(c, h, col, SQL_C_SBIGINT, v, null);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return GetFixed(c, h, col, SQL_C_UBIGINT, v, null);
    } else if constexpr (std::is_same_v<T, double>) {
      return GetFixed(c, h, col, SQL_C_DOUBLE, v, null);
    } else if constexpr (std::is_same_v<T, bool>) {
      std::int64_t x = 0;
      if (auto e = GetFixed(c, h, col, SQL_C_SBIGINT, x, null)) return e;
      v = x != 0;
      return nullptr;
    } else if constexpr (std::is_same_v<T, std::string>) {
      // The column's type has to be known first: a binary column fetched as SQL_C_CHAR would
      // arrive as hex digits, not as its bytes.
      s->Describe();
      bool bin = col <= s->meta->types.size() && IsBinaryType(s->meta->types[col - 1]);
      return GetLong(c, h, col, bin, v, null);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      s->Describe();
      bool bin = col <= s->meta->types.size() && IsBinaryType(s->meta->types[col - 1]);
      std::string tmp;
      if (auto e = GetLong(c, h, col, bin, tmp, null)) return e;
      v.assign(tmp.begin(), tmp.end());
      return nullptr;
    } else {
      static_assert(std::is_same_v<T, DateTime>);
      SQL_TIMESTAMP_STRUCT ts{};
      if (auto e = GetFixed(c, h, col, SQL_C_TYPE_TIMESTAMP, ts, null)) return e;
      v = DateTime{
          ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction)};
      return nullptr;
    }
  }

  template <class T>
  wyrerr::Err operator()(T* dst) {
    bool null = false;
    // A string is read straight into the caller's: one kept across rows
    // keeps its block (cleared when the read fails or the value is NULL).
    constexpr bool kInPlace = std::is_same_v<T, std::string>;
    T v{};
    T& into = [&]() -> T& {
      if constexpr (kInPlace) return *dst;
      return v;
    }();
    if (auto e = Read(into, null)) return e;
    if (null) {
      return UsageErr("column " + std::to_string(col) + " is NULL; scan it into a std::optional");
    }
    // Only now is a destination other than a string written, so after an error or a NULL it keeps
    // its old value.
    if constexpr (!kInPlace) *dst = std::move(v);
    return nullptr;
  }
  template <class T>
  wyrerr::Err operator()(std::optional<T>* dst) {
    bool null = false;
    T v{};
    if (auto e = Read(v, null)) return e;
    if (null) {
      dst->reset();
    } else {
      *dst = std::move(v);
    }
    return nullptr;
  }
};

}  // namespace

// The number of destinations must equal the number of columns. They are filled from left to right,
// so when column 3 fails, 1 and 2 have already been written.
wyrerr::Err Rows::ScanInto(std::span<const ScanTarget> dst) {
  if (!s_ || !s_->on_row) return UsageErr("Scan called without a row (call Next first)");
  SQLSMALLINT cols = s_->Count();
  if (dst.size() != static_cast<std::size_t>(cols)) {
    return UsageErr("expected " + std::to_string(cols) + " destination arguments in Scan, not " +
                    std::to_string(dst.size()));
  }
  for (std::size_t i = 0; i < dst.size(); ++i) {
    ScanOne one{s_.get(), static_cast<SQLUSMALLINT>(i + 1)};
    if (auto e = std::visit(one, dst[i])) {
      if (s_->conn->broken) {
        s_->err = e;
        s_->Close();
      }
      return e;
    }
  }
  // A row can be scanned once; the next Scan needs another Next.
  s_->on_row = false;
  return nullptr;
}

// An error from the query itself comes first, then one from the fetch, then ErrNoRows. After a
// row, End runs even when the scan failed, but its error is returned only if the scan had none.
wyrerr::Err Row::ScanInto(std::span<const ScanTarget> dst) {
  if (err_) return err_;
  if (!rows_.Next()) {
    wyrerr::Err e = rows_.Err();
    return e ? e : ErrNoRows();
  }
  wyrerr::Err e = rows_.ScanInto(dst);
  wyrerr::Err rest = rows_.End();
  return e ? e : rest;
}

}  // namespace sqlclient
