/*
 * Takes a statement through one run on a connection: binds its arguments, executes it and walks
 * its results. BindArgs comes before Run, and what it bound must stay in place until then, because
 * the driver reads it only at execution. After Run, SeekResultSet moves a query on to its first
 * result with columns, while Finish takes the row count, closes the cursor and fetches MariaDB's
 * insert id.
 */
#include <algorithm>
#include <cctype>

#include "shared/sqlclient/internal/client.h"

namespace sqlclient::internal {

// Numbers and times are copied into the buffers, but strings and bytes are bound where they lie,
// so `args` must outlive the run as well as `bufs`.
wyrerr::Err BindArgs(Conn& c, SQLHSTMT h, std::span<const Value> args, ParamBufs& bufs) {
  static unsigned char kEmpty = 0;
  ParamBuf* all = bufs.Reset(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    ParamBuf& b = all[i];
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    // These defaults serve Null, which sets nothing but the indicator: a VARCHAR of size 1 without
    // a buffer.
    SQLSMALLINT ctype = SQL_C_CHAR, stype = SQL_VARCHAR, digits = 0;
    SQLULEN size = 1;
    SQLPOINTER ptr = nullptr;
    SQLLEN buflen = 0;
    const auto& d = args[i].data();
    if (std::holds_alternative<Null>(d)) {
      b.ind = SQL_NULL_DATA;
    } else if (auto* v = std::get_if<std::int32_t>(&d)) {
      b.u.i32 = *v;
      ctype = SQL_C_SLONG, stype = SQL_INTEGER, size = 10, ptr = &b.u.i32;
    } else if (auto* v = std::get_if<std::uint32_t>(&d)) {
      // Widened to 64 bits signed, since the upper half of the range, such as 3000000000, does not
      // fit a 32-bit signed integer.
      b.u.i64 = *v;
      ctype = SQL_C_SBIGINT, stype = SQL_BIGINT, size = 19, ptr = &b.u.i64;
    } else if (auto* v = std::get_if<std::int64_t>(&d)) {
      b.u.i64 = *v;
      ctype = SQL_C_SBIGINT, stype = SQL_BIGINT, size = 19, ptr = &b.u.i64;
    } else if (auto* v = std::get_if<std::uint64_t>(&d)) {
      b.u.u64 = *v;
      // The largest value, 18446744073709551615, has 20 digits, one more than the signed types
      // need.
      ctype = SQL_C_UBIGINT, stype = SQL_BIGINT, size = 20, ptr = &b.u.u64;
    } else if (auto* v = std::get_if<double>(&d)) {
      b.u.f64 = *v;
      ctype = SQL_C_DOUBLE, stype = SQL_DOUBLE, size = 15, ptr = &b.u.f64;
    } else if (auto* v = std::get_if<bool>(&d)) {
      b.u.bit = *v ? 1 : 0;
      ctype = SQL_C_BIT, stype = SQL_BIT, size = 1, ptr = &b.u.bit;
    } else if (auto* v = std::get_if<std::string>(&d)) {
      bool wide = c.driver == Driver::kFreeTDS;  // NVARCHAR keeps non-Latin text there
      // The size is in bytes, while SQL Server's NVARCHAR limit of 4000 is in characters, so text
      // beyond ASCII may go long earlier than it must. A string of 5000 bytes is sent as
      // SQL_WLONGVARCHAR on FreeTDS and as SQL_VARCHAR elsewhere.
      bool lng = v->size() > (wide ? 4000u : 8000u);
      ctype = SQL_C_CHAR;
      stype =
          wide ? (lng ? SQL_WLONGVARCHAR : SQL_WVARCHAR) : (lng ? SQL_LONGVARCHAR : SQL_VARCHAR);
      size = std::max<SQLULEN>(1, v->size());
      // An empty value still gets a real address and a column size of 1; the indicator carries its
      // true length, 0, and keeps it distinct from Null.
      ptr = v->empty() ? static_cast<SQLPOINTER>(&kEmpty) : const_cast<char*>(v->data());
      buflen = static_cast<SQLLEN>(v->size());
      b.ind = buflen;
    } else if (auto* v = std::get_if<Bytes>(&d)) {
      ctype = SQL_C_BINARY;
      stype = v->size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      size = std::max<SQLULEN>(1, v->size());
      ptr = v->empty() ? static_cast<SQLPOINTER>(&kEmpty) : const_cast<std::uint8_t*>(v->data());
      buflen = static_cast<SQLLEN>(v->size());
      b.ind = buflen;
    } else if (auto* v = std::get_if<DateTime>(&d)) {
      b.u.ts.year = static_cast<SQLSMALLINT>(v->year);
      b.u.ts.month = static_cast<SQLUSMALLINT>(v->month);
      b.u.ts.day = static_cast<SQLUSMALLINT>(v->day);
      b.u.ts.hour = static_cast<SQLUSMALLINT>(v->hour);
      b.u.ts.minute = static_cast<SQLUSMALLINT>(v->minute);
      b.u.ts.second = static_cast<SQLUSMALLINT>(v->second);
      // The fraction is in nanoseconds but declared with 6 digits, so it is cut to whole
      // microseconds: 123456789 becomes 123456000. The size 26 is the 19 characters of date and
      // time, a point and those 6 digits.
      b.u.ts.fraction = static_cast<SQLUINTEGER>(v->nanos / 1000 * 1000);
      ctype = SQL_C_TYPE_TIMESTAMP, stype = SQL_TYPE_TIMESTAMP, size = 26, digits = 6;
      ptr = &b.u.ts;
      buflen = sizeof(b.u.ts);
    }
    SQLRETURN rc =
        SQLBindParameter(h, n, SQL_PARAM_INPUT, ctype, stype, size, digits, ptr, buflen, &b.ind);
    if (!SQL_SUCCEEDED(rc)) return StmtErr(&c, h, "binding an argument");
  }
  return nullptr;
}

wyrerr::Err SeekResultSet(Conn& c, SQLHSTMT h) {
  for (;;) {
    SQLSMALLINT cols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(h, &cols))) return StmtErr(&c, h, "reading the columns");
    if (cols > 0) return nullptr;
    SQLRETURN rc = SQLMoreResults(h);
    // A batch without any result set is no error: the caller gets success and finds no columns.
    if (rc == SQL_NO_DATA) return nullptr;
    if (!SQL_SUCCEEDED(rc)) return StmtErr(&c, h, "query");
  }
}

namespace {

bool StartsWithWord(std::string_view sql, std::string_view word) {
  // Skips leading blanks and opening parentheses. `word` must be in capitals, as only the
  // statement's letters are raised: "  insert into t" matches INSERT, while "INSERTED" fails on
  // the letter after the word.
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  if (sql.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  }
  std::size_t e = i + word.size();
  return e == sql.size() || !std::isalnum(static_cast<unsigned char>(sql[e]));
}

}  // namespace

wyrerr::Err Run(Conn& c, SQLHSTMT h, bool prepared, std::string_view sql, DeadlineTimer* timer,
                bool* more) {
  if (more != nullptr) *more = false;
  // Nothing has been sent at this point, so the connection is not marked broken, unlike after a
  // cancel during the call.
  if (timer != nullptr && !timer->Enter()) return CanceledErr();
  SQLRETURN rc = prepared
                     ? SQLExecute(h)
                     : SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                                     static_cast<SQLINTEGER>(sql.size()));
  // Must come before the handle is read for errors, as it waits for a running cancel to finish.
  if (timer != nullptr) timer->Leave();
  // A searched UPDATE or DELETE that matches nothing answers SQL_NO_DATA
  // (FreeTDS: a batch whose results were all without a count).
  if (rc == SQL_NO_DATA) return nullptr;
  if (!SQL_SUCCEEDED(rc)) {
    // Whatever error the driver reports for a call cut off by the deadline, the caller sees a
    // cancellation, and the connection is dropped because its state is no longer known.
    auto err = StmtErr(&c, h, "statement");
    if (timer != nullptr && timer->fired()) {
      c.broken = true;
      return CanceledErr();
    }
    return err;
  }
  if (more != nullptr) *more = true;
  return nullptr;
}

wyrerr::Err ReadToEnd(Conn& c, SQLHSTMT h) {
  // A driver stuck on an error repeats it; no batch has this many.
  constexpr int kMaxErrors = 64;
  wyrerr::Err first;
  for (int errors = 0; errors < kMaxErrors;) {
    SQLRETURN rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) break;
    if (SQL_SUCCEEDED(rc)) continue;
    wyrerr::Err err = StmtErr(&c, h, "statement");
    if (!first) first = err;
    if (c.broken) break;
    // Only errors count towards the limit, so a long batch of good results is read to its end.
    ++errors;
  }
  return first;
}

wyrerr::Result<ExecResult> Finish(Conn& c, SQLHSTMT h, std::string_view sql, bool more) {
  ExecResult res;
  SQLLEN n = 0;
  // Read before ReadToEnd, which moves the handle on to later results and their counts.
  if (!SQL_SUCCEEDED(SQLRowCount(h, &n))) return StmtErr(&c, h, "reading the row count");
  // Drivers answer -1 when a statement has no count; callers see 0.
  res.rows_affected = n < 0 ? 0 : n;
  // MariaDB runs one statement per call; batches are a SQL Server matter.
  wyrerr::Err rest = more && c.driver != Driver::kMariaDB ? ReadToEnd(c, h) : nullptr;
  SQLFreeStmt(h, SQL_CLOSE);
  if (rest) return rest;
  // LAST_INSERT_ID() is kept per connection, so it is asked on this same one, through a handle of
  // its own that leaves `h` and its prepared statement alone.
  if (c.driver == Driver::kMariaDB &&
      (StartsWithWord(sql, "INSERT") || StartsWithWord(sql, "REPLACE"))) {
    static constexpr std::string_view kLast = "SELECT LAST_INSERT_ID()";
    SQLHSTMT q = SQL_NULL_HSTMT;
    auto a = AllocStmt(c);
    if (!a) return a.err();
    q = *a;
    SQLRETURN rc = SQLExecDirect(q, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kLast.data())),
                                 static_cast<SQLINTEGER>(kLast.size()));
    SQLLEN ind = 0;
    std::int64_t id = 0;
    // Each step runs only if the one before it succeeded, so `rc` ends up holding the first
    // failure.
    if (SQL_SUCCEEDED(rc)) rc = SQLFetch(q);
    if (SQL_SUCCEEDED(rc)) rc = SQLGetData(q, 1, SQL_C_SBIGINT, &id, 0, &ind);
    // The diagnostics belong to the handle and must be read before it is freed.
    wyrerr::Err err = SQL_SUCCEEDED(rc) ? nullptr : StmtErr(&c, q, "reading the insert id");
    SQLFreeHandle(SQL_HANDLE_STMT, q);
    if (err) return err;
    res.last_insert_id = id;
  }
  return res;
}

}  // namespace sqlclient::internal
