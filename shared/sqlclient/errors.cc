/*
 * Builds the client's errors and tells their kinds apart. MakeErr wraps a kind, a text and the
 * driver's diagnostic records in a shared DbError, and the kind checks get it back with a dynamic
 * cast, so a null error or one of another type answers false.
 */
#include <sql.h>
#include <sqlext.h>

#include "shared/sqlclient/internal/client.h"
#include "shared/sqlclient/sqlclient.h"

namespace sqlclient {

DbError::DbError(ErrorKind kind, std::string text, std::vector<DiagRecord> records)
    : kind_(kind), text_(std::move(text)), records_(std::move(records)) {}

std::string DbError::Error() const {
  // The text "query" with one record "bad syntax", state 42000 and native code 7 gives "query: bad
  // syntax (SQLSTATE 42000, native 7)". An empty text adds no leading colon.
  std::string out = text_;
  for (const auto& r : records_) {
    if (!out.empty()) out += ": ";
    out += r.text;
    out += " (SQLSTATE " + r.sqlstate + ", native " + std::to_string(r.native) + ")";
  }
  return out;
}

const std::string& DbError::sqlstate() const {
  // Static because the method returns a reference, which must stay valid when there are no
  // records.
  static const std::string kEmpty;
  return records_.empty() ? kEmpty : records_.front().sqlstate;
}

std::int32_t DbError::native() const { return records_.empty() ? 0 : records_.front().native; }

wyrerr::Err ErrNoRows() {
  static const wyrerr::Err kErr =
      std::make_shared<const DbError>(ErrorKind::kNoRows, "sql: no rows in result set");
  return kErr;
}

const DbError* AsDbError(const wyrerr::Err& err) { return dynamic_cast<const DbError*>(err.get()); }

bool IsNoRows(const wyrerr::Err& err) {
  const DbError* e = AsDbError(err);
  return e != nullptr && e->kind() == ErrorKind::kNoRows;
}

bool IsCanceled(const wyrerr::Err& err) {
  const DbError* e = AsDbError(err);
  return e != nullptr && e->kind() == ErrorKind::kCanceled;
}

bool IsPoolTimeout(const wyrerr::Err& err) {
  const DbError* e = AsDbError(err);
  return e != nullptr && e->kind() == ErrorKind::kPoolTimeout;
}

namespace internal {

wyrerr::Err MakeErr(ErrorKind kind, std::string text, std::vector<DiagRecord> records) {
  return std::make_shared<const DbError>(kind, std::move(text), std::move(records));
}

wyrerr::Err ClosedErr(const char* what) {
  return MakeErr(ErrorKind::kClosed, std::string("sql: ") + what + " is closed");
}

wyrerr::Err CanceledErr() {
  return MakeErr(ErrorKind::kCanceled, "sql: deadline passed, query cancelled");
}

wyrerr::Err PoolTimeoutErr(std::chrono::milliseconds waited, int open) {
  return MakeErr(ErrorKind::kPoolTimeout, "sql: no connection came free within " +
                                              std::to_string(waited.count()) + " ms (" +
                                              std::to_string(open) + " open, the pool's limit)");
}

// ODBC numbers the records from 1, and the loop reads at most 19, stopping at the first number
// without one. Call it before any other call on the handle, which would clear the records. A
// message too long for the buffer still counts as success and is kept cut to 1023 bytes.
std::vector<DiagRecord> ReadDiag(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<DiagRecord> out;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[1024] = {};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, text, sizeof(text), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    out.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text)});
  }
  return out;
}

}  // namespace internal

}  // namespace sqlclient
