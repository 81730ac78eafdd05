/*
 * Builds the statements that create or change the database layout and sends them only when the
 * catalogue shows they are still needed. ApplySchemaChange is the centre: it asks IsPending on the
 * handle's pool, wraps the change in a bounded lock wait and runs it on the separate layout pool,
 * trying again after lock time-outs. For SQL Server the question is taken out of the batch itself
 * by PendingChangeSQL; for MySQL/MariaDB the caller supplies a condition built by helpers such as
 * TableExists. StartJournal strings such changes together with further steps and statement
 * preparation.
 */
#include "microservices/common/db/wyrsql/internal/schema.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <thread>

#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql::internal {

namespace {

// `test` is the leading IF clause up to the parenthesis. The result has the form IF condition
// BEGIN block END, which PendingChangeSQL can take apart again.
std::string IfTableSQL(std::string_view test, std::string_view table, std::string_view statement) {
  return vfmt::Sprintf("%s (SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN %s END",
                       test, table, statement);
}

}  // namespace

std::string IfTableMissingSQL(std::string_view table, std::string_view statement) {
  return IfTableSQL("IF NOT EXISTS", table, statement);
}

std::string IfTableExistsSQL(std::string_view table, std::string_view statement) {
  return IfTableSQL("IF EXISTS", table, statement);
}

std::string CreateTableIfMissingSQL(DatastoreType type, std::string_view table,
                                    std::string_view body) {
  if (type == kMSSQL) {
    return IfTableMissingSQL(table, vfmt::Sprintf("CREATE TABLE %s (%s)", table, body));
  }
  return vfmt::Sprintf("CREATE TABLE IF NOT EXISTS %s (%s)", table, body);
}

std::string AddColumnIfMissingSQL(DatastoreType type, std::string_view table,
                                  std::string_view column, std::string_view definition) {
  // T-SQL has no IF NOT EXISTS inside ALTER TABLE, so the column is looked up in the catalogue
  // first.
  if (type == kMSSQL) {
    return vfmt::Sprintf(
        "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = '%s' AND "
        "COLUMN_NAME = '%s') BEGIN ALTER TABLE %s ADD %s %s END",
        table, column, table, column, definition);
  }
  return vfmt::Sprintf("ALTER TABLE %s ADD COLUMN IF NOT EXISTS %s %s", table, column, definition);
}

namespace {

// A T-SQL string literal of `text`.
std::string Unicode(std::string_view text) {
  // Quotes inside are doubled, so it's becomes N'it''s'. The text can then be both compared and
  // executed as one literal.
  std::string out = "N'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Re-creates an object (view, trigger) unless its stored text is `create`.
std::string ReplaceModuleSQL(std::string_view name, std::string_view catalogue,
                             std::string_view kind, const std::string& create) {
  const std::string text = Unicode(create);
  // The whole CREATE text is compared with the stored definition, so any edit to it, even in
  // spacing, drops and re-creates the object at the next start. The CREATE goes through EXEC
  // because SQL Server wants CREATE VIEW and CREATE TRIGGER to be the first statement of their
  // batch.
  return vfmt::Sprintf(
      "IF NOT EXISTS (SELECT * FROM sys.sql_modules WHERE object_id = OBJECT_ID('%s') AND "
      "definition = %s) BEGIN IF EXISTS (SELECT * FROM %s WHERE name = '%s') BEGIN DROP %s %s "
      "END EXEC(%s) END",
      name, text, catalogue, name, kind, name, text);
}

// Limits a lookup to the connection's current database, so a table of the same name elsewhere on
// the server is not taken for this one. The quoted name is to follow directly.
constexpr std::string_view kInThisSchema = "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ";

const qlog::LogFields kSchemaLog{qlog::kModDatabase, qlog::kOpInit, nullptr};

bool IsLockTimeout(const wyrerr::Err& err) {
  const sqlclient::DbError* e = sqlclient::AsDbError(err);
  if (e == nullptr) return false;
  // One matching record is enough, wherever it stands among the error's diagnostics.
  for (const sqlclient::DiagRecord& r : e->records()) {
    // MySQL/MariaDB ER_LOCK_WAIT_TIMEOUT; SQL Server's lock request time-out.
    if (r.native == 1205 || r.native == 1222) return true;
  }
  return false;
}

// Sleeps `d` unless the Init is cancelled first; false when it was.
bool PauseUnlessCancelled(const SqlDB& db, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  // Sleeps in slices of at most 50 ms, so a cancel is noticed soon: a pause of 120 ms becomes
  // about 50, 50 and 20. A pause of zero still looks for a cancel once before it returns true.
  while (!db.InitCancelled()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

// The answer of a catalogue query of one true-or-false column.
wyrerr::Result<bool> Holds(const SqlDB& db, const std::string& query) {
  // NULL counts as false. For a MySQL/MariaDB condition that means the change is taken as not made
  // and is sent.
  std::optional<std::int64_t> v;
  if (wyrerr::Err err = db.db().QueryRow(query).Scan(&v)) return err;
  return v.value_or(0) != 0;
}

// Whether the change must be sent: the catalogue asked first, so that a
// current layout gets no schema statement (and its start logs none).
wyrerr::Result<bool> IsPending(const SqlDB& db, const SchemaChange& c) {
  if (db.IsMSSQL()) {
    const std::string pending = PendingChangeSQL(c.change);
    // An empty query means the batch could not be taken apart into guarded blocks. It is then
    // sent, and any conditions inside it decide on the server. c.done plays no part for SQL
    // Server.
    return pending.empty() ? wyrerr::Result<bool>(true) : Holds(db, pending);
  }
  // With no condition to ask, the change is sent at every call.
  if (c.done.empty()) return true;
  auto done = Holds(db, "SELECT " + c.done);
  if (!done.ok()) return done.err();
  return !*done;
}

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         c == '$';
}

// `word` must be given in upper case, since only the token is converted. A quoted token keeps its
// quotes, so the literal 'END' never equals END.
bool IsWord(std::string_view token, std::string_view word) {
  return token.size() == word.size() &&
         std::equal(token.begin(), token.end(), word.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

// A T-SQL batch a token at a time: a word, a string literal or a quoted
// name taken whole (the words inside are no words of the batch), or one
// other character. Empty at the end.
class Tokens {
 public:
  explicit Tokens(std::string_view sql) : sql_(sql) {}

  std::string_view Next(std::size_t* start = nullptr) {
    while (pos_ < sql_.size() && std::isspace(static_cast<unsigned char>(sql_[pos_]))) ++pos_;
    // Reports where the token starts, after the skipped white space; at the end that is the length
    // of the text.
    if (start != nullptr) *start = pos_;
    const std::size_t begin = pos_;
    if (pos_ >= sql_.size()) return {};
    const char c = sql_[pos_];
    if (c == '\'' || c == '"' || c == '[') {
      // A bracketed name closes with the other bracket, the two quote kinds with themselves. A
      // doubled closing character stays inside, so 'it''s' is one token.
      const char close = c == '[' ? ']' : c;
      for (++pos_; pos_ < sql_.size(); ++pos_) {
        if (sql_[pos_] != close) continue;
        if (pos_ + 1 < sql_.size() && sql_[pos_ + 1] == close) {
          ++pos_;  // doubled: part of the text
          continue;
        }
        break;
      }
      // Steps over the closing character; an unclosed literal ends at the end of the text instead
      // of one past it.
      pos_ = std::min(pos_ + 1, sql_.size());
    } else if (IsWordChar(c)) {
      while (pos_ < sql_.size() && IsWordChar(sql_[pos_])) ++pos_;
    } else {
      ++pos_;
    }
    return sql_.substr(begin, pos_ - begin);
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view sql_;
  std::size_t pos_ = 0;
};

}  // namespace

// Turns a batch of guarded blocks into one query that asks whether any guard holds. For example,
// IF NOT EXISTS (A) BEGIN X END IF EXISTS (B) BEGIN Y END gives SELECT CASE WHEN (NOT EXISTS (A))
// OR (EXISTS (B)) THEN 1 ELSE 0 END. Anything of another form yields an empty string, which
// IsPending takes as a change to send.
std::string PendingChangeSQL(std::string_view batch) {
  Tokens t(batch);
  std::string any;
  for (;;) {
    std::string_view tok = t.Next();
    if (tok.empty()) break;
    if (tok == ";") continue;
    // A statement outside a guard would run regardless, so no condition could speak for the whole
    // batch.
    if (!IsWord(tok, "IF")) return {};
    // The condition runs up to the BEGIN outside its parentheses.
    const std::size_t from = t.pos();
    std::size_t to = from;
    for (int parens = 0;;) {
      // On leaving the loop `to` is the start of the BEGIN token, so the condition cut out below
      // ends just before it.
      tok = t.Next(&to);
      if (tok.empty()) return {};
      if (tok == "(") {
        ++parens;
      } else if (tok == ")") {
        --parens;
      } else if (parens == 0 && IsWord(tok, "BEGIN")) {
        break;
      }
    }
    // The block ends at its own END; a CASE inside ends at one too.
    for (int depth = 1; depth > 0;) {
      tok = t.Next();
      if (tok.empty()) return {};
      if (IsWord(tok, "BEGIN") || IsWord(tok, "CASE")) {
        ++depth;
      } else if (IsWord(tok, "END")) {
        --depth;
      }
    }
    std::string_view cond = batch.substr(from, to - from);
    while (!cond.empty() && std::isspace(static_cast<unsigned char>(cond.front()))) {
      cond.remove_prefix(1);
    }
    while (!cond.empty() && std::isspace(static_cast<unsigned char>(cond.back()))) {
      cond.remove_suffix(1);
    }
    if (!any.empty()) any += " OR ";
    // Each condition gets its own parentheses, so an AND or OR within it cannot mix with the
    // joining OR.
    any += "(" + std::string(cond) + ")";
  }
  if (any.empty()) return {};
  return "SELECT CASE WHEN " + any + " THEN 1 ELSE 0 END";
}

std::string ReplaceViewSQL(DatastoreType type, std::string_view view, std::string_view select) {
  if (type == kMSSQL) {
    return ReplaceModuleSQL(view, "sys.views", "VIEW",
                            vfmt::Sprintf("CREATE VIEW %s AS %s", view, select));
  }
  return vfmt::Sprintf("CREATE OR REPLACE VIEW %s AS %s", view, select);
}

std::string TableExists(std::string_view table) {
  return vfmt::Sprintf("EXISTS (SELECT * FROM information_schema.TABLES WHERE %s'%s')",
                       kInThisSchema, table);
}

// True when as many columns are found as names were given, so the list needs at least one name and
// no duplicates: {"id", "id"} finds one row and expects two. The outer parentheses let a caller
// put NOT or AND around the result.
std::string ColumnsExist(std::string_view table, std::initializer_list<std::string_view> columns) {
  std::string names;
  for (std::string_view c : columns) {
    if (!names.empty()) names += ", ";
    names += "'" + std::string(c) + "'";
  }
  return vfmt::Sprintf(
      "((SELECT COUNT(*) FROM information_schema.COLUMNS WHERE %s'%s' AND COLUMN_NAME IN (%s)) = "
      "%d)",
      kInThisSchema, table, names, columns.size());
}

// `condition` is SQL over a row of information_schema.COLUMNS. A missing column has no row, so the
// answer is false whatever the condition says.
std::string ColumnIs(std::string_view table, std::string_view column, std::string_view condition) {
  return vfmt::Sprintf(
      "EXISTS (SELECT * FROM information_schema.COLUMNS WHERE %s'%s' AND COLUMN_NAME = '%s' AND "
      "%s)",
      kInThisSchema, table, column, condition);
}

std::string IndexExists(std::string_view table, std::string_view index) {
  return vfmt::Sprintf(
      "EXISTS (SELECT * FROM information_schema.STATISTICS WHERE %s'%s' AND INDEX_NAME = '%s')",
      kInThisSchema, table, index);
}

// `columns` is the complete list in table order, joined by commas without spaces; an extra or
// moved column makes it false. COALESCE turns the NULL that GROUP_CONCAT gives for no columns into
// 0. An empty `mark` matches any definition, and an underscore in it matches any character, as
// LIKE does. The wildcards are joined outside the format string, where their percent signs would
// be read as directives.
std::string ViewIs(std::string_view view, std::string_view columns, std::string_view mark) {
  return vfmt::Sprintf(
             "(EXISTS (SELECT * FROM information_schema.VIEWS WHERE %s'%s' AND VIEW_DEFINITION "
             "LIKE ",
             kInThisSchema, view) +
         "'%" + std::string(mark) + "%'" +
         vfmt::Sprintf(
             ") AND COALESCE((SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION "
             "SEPARATOR ',') FROM information_schema.COLUMNS WHERE %s'%s') = '%s', 0))",
             kInThisSchema, view, columns);
}

std::string WithLockWait(DatastoreType type, std::chrono::seconds wait, std::string_view change) {
  if (type == kMSSQL) {
    // Trailing semicolons go because the format adds its own before the reset.
    while (!change.empty() && (change.back() == ' ' || change.back() == ';')) {
      change.remove_suffix(1);
    }
    // LOCK_TIMEOUT counts milliseconds, so 5 s becomes 5000, and it stays set on the connection;
    // -1 restores waiting without limit. If the change fails, the reset may not be reached, which
    // is why LayoutPoolLimits keeps no idle connection.
    return vfmt::Sprintf("SET LOCK_TIMEOUT %d; %s; SET LOCK_TIMEOUT -1", wait.count() * 1000,
                         change);
  }
  // The first variable bounds the wait for metadata locks, the second that for InnoDB row locks,
  // both in seconds. SET STATEMENT applies them to this one statement, so nothing has to be
  // restored.
  return vfmt::Sprintf("SET STATEMENT lock_wait_timeout=%d, innodb_lock_wait_timeout=%d FOR %s",
                       wait.count(), wait.count(), change);
}

sqlclient::PoolLimits LayoutPoolLimits(std::chrono::milliseconds wait) {
  // One connection at most, so changes on this pool run one after another, and none is kept after
  // use. `wait` bounds how long a caller waits for that connection.
  return {.max_lifetime = std::chrono::seconds(0), .max_idle = 0, .max_open = 1, .max_wait = wait};
}

wyrerr::Err InitCancelledErr() { return wyrerr::Plain("the database start was cancelled"); }

wyrerr::Err ApplySchemaChange(const SqlDB& db, const SchemaChange& c) {
  if (db.InitCancelled()) return InitCancelledErr();
  const sqlclient::DB* layout = db.layoutDB();
  if (layout == nullptr) {
    return wyrerr::Plain(
        "the database layout is changed only on a pool of its own, and none is open");
  }
  // The catalogue is read once, before the first try, and not again between tries.
  auto pending = IsPending(db, c);
  if (!pending.ok()) return pending.err();
  if (!*pending) return nullptr;
  const SchemaLockWait& w = db.schemaLocks();
  const std::string sql = WithLockWait(db.dbType(), w.wait, c.change);
  kSchemaLog.Infof("Changing the database layout: %s", c.change);
  // Only lock time-outs lead to another try; other errors return at once. With 2 tries of 1 s and
  // a pause of 300 ms, a lock held throughout costs about 2.3 s. At least one try is made even if
  // `tries` is 0.
  for (int attempt = 1;; ++attempt) {
    auto r = layout->Exec(sql);
    if (r.ok()) return nullptr;
    if (!IsLockTimeout(r.err())) return r.err();
    if (attempt >= w.tries) {
      qlog::LogFields{qlog::kModDatabase, qlog::kOpInit, r.err()}.Errorf(
          "Gave up changing the database layout: another session held a lock on the table "
          "through %d tries of %d s each: %s",
          w.tries, w.wait.count(), c.change);
      return r.err();
    }
    qlog::LogFields{qlog::kModDatabase, qlog::kOpInit, r.err()}.Warnf(
        "Changing the database layout waits for a lock that another session holds, try %d of "
        "%d",
        attempt, w.tries);
    if (!PauseUnlessCancelled(db, w.pause)) return InitCancelledErr();
  }
}

wyrerr::Err RunSchema(const SqlDB& db, const SchemaChange& c, std::string_view step) {
  if (wyrerr::Err err = ApplySchemaChange(db, c)) {
    // The step text becomes the message and the original error its cause; a cancelled start is
    // wrapped the same way.
    return wyrerr::New(wyrerr::ErrInitDBFailed, std::string(step), err);
  }
  return nullptr;
}

wyrerr::Err StartJournal(SqlDB& db, const JournalStart& j) {
  // The stages run as create, migrate, steps, prepare, and the first error skips the rest.
  // Preparation comes last because its statements may name columns that the migration adds.
  // Without a table name there is no condition, so on MySQL/MariaDB the create text is sent each
  // time.
  wyrerr::Err err =
      RunSchema(db, {j.table.empty() ? std::string() : TableExists(j.table), std::string(j.create)},
                j.createFailed);
  if (!err)
    err = RunSchema(db, {std::string(j.migrateDone), std::string(j.migrate)}, j.migrateFailed);
  for (const StartStep& st : j.steps) {
    if (err) break;
    wyrerr::Err e = st.run(db);
    // A step with an empty message may fail: its error is dropped here and the next step runs.
    if (e && !st.failed.empty())
      err = wyrerr::New(wyrerr::ErrInitDBFailed, std::string(st.failed), e);
  }
  for (const StartPrep& p : j.preps) {
    if (err) break;
    if (wyrerr::Err e = db.Prepare(p.slot, p.sql, p.sql, p.like)) {
      // `failed` is a format string that takes the query text.
      err = wyrerr::New(wyrerr::ErrInitDBFailed, vfmt::Sprintf(p.failed, p.sql), e);
    }
  }
  if (err) qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Debugf("%s", j.failedLine);
  return err;
}

std::string CreateTriggerSQL(const TimeTrigger& t) {
  // INSERTED holds the rows the UPDATE touched, so the join on the key stamps just those. NOCOUNT
  // keeps the trigger's own row count from reaching the client next to that of the UPDATE.
  return vfmt::Sprintf(
      "CREATE TRIGGER %s ON %s AFTER UPDATE AS SET NOCOUNT ON; UPDATE t set %s=GETDATE() FROM %s "
      "AS t INNER JOIN INSERTED AS i on t.%s = i.%s",
      t.name, t.table, t.column, t.table, t.key, t.key);
}

std::string ReplaceTriggerSQL(const TimeTrigger& t) {
  return ReplaceModuleSQL(t.name, "sys.triggers", "TRIGGER", CreateTriggerSQL(t));
}

wyrerr::Err ManageTimeTrigger(const SqlDB& db, const TimeTrigger& t) {
  if (!db.IsMSSQL()) return nullptr;
  // The condition stays empty because on SQL Server it is read out of the batch.
  return ApplySchemaChange(db, {"", ReplaceTriggerSQL(t)});
}

// This and the wrappers below each bind one trigger description. They return the plain error,
// without the ErrInitDBFailed wrapping that RunSchema adds.
wyrerr::Err managePolicyCloudAccountTriggers(const SqlDB& db) {
  return ManageTimeTrigger(db, kCloudAccountTrigger);
}
wyrerr::Err managePolicyAgentTriggers(const SqlDB& db) {
  return ManageTimeTrigger(db, kAgentTrigger);
}
wyrerr::Err managePoliciesTriggers(const SqlDB& db) {
  return ManageTimeTrigger(db, kPoliciesTrigger);
}
wyrerr::Err managePolicyTierTriggers(const SqlDB& db) {
  return ManageTimeTrigger(db, kTierTrigger);
}
wyrerr::Err manageCoreChunkTriggers(const SqlDB& db) {
  return ManageTimeTrigger(db, kChunkTrigger);
}
wyrerr::Err manageCoreMetadataJournalTriggers(const SqlDB& db) {
  return ManageTimeTrigger(db, kMetadataTrigger);
}

}  // namespace wyrsql::internal
