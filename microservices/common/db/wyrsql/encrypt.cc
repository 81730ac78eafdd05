/*
 * Keeps encryption keys and the encryption policy in the database, along with backup copies of the
 * pool and policy tables. EncryptSchema and BackupStatements only build SQL text for a dialect;
 * the other functions run it. initEncryptJournal creates the tables and fills the statement slots
 * shared by this code, so it must succeed before AddtoEncryptPoolwithTx is called, and
 * finiEncryptJournal closes them. Keys and policies are written in the caller's transaction, which
 * the caller commits. UpdateBackupTables works outside it, in transactions of its own.
 */
#include "microservices/common/db/wyrsql/encrypt.h"

#include <initializer_list>
#include <utility>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::ApplySchemaChange;
using internal::CreateTableIfMissingSQL;
using internal::IfTableExistsSQL;
using internal::IfTableMissingSQL;
using internal::TableExists;

namespace {

// A slot added here also needs a row in initEncryptJournal and an entry in finiEncryptJournal's
// list.
StmtSlot g_insertPool("encrypt pool insert");
StmtSlot g_insertJournal("encrypt journal insert");
StmtSlot g_selectJournalKey("encrypt journal key");
StmtSlot g_countJournalKey("encrypt journal key count");
StmtSlot g_insertPolicy("encrypt policy insert");
StmtSlot g_updatePolicy("encrypt policy update");
StmtSlot g_selectPolicy("encrypt policy select");

// These two names are also the full list of tables that BackupStatements accepts.
constexpr std::string_view kPolicyTable = "encrypt_policy";
constexpr std::string_view kPoolTable = "encrypt_pool";

// Shared by the journal and the pool, which is why one set of sample arguments fits both inserts.
// The primary key makes a second insert of the same index fail.
constexpr std::string_view kKeyBody =
    "encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)";
// MySQL renews createtime when a row changes. The SQL Server text below sets it on insert only,
// and the policy update does not touch it.
constexpr std::string_view kMySQLPolicyBody =
    "encryptPol varchar(4096) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP";
constexpr std::string_view kMSSQLPolicyBody =
    "encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()";

constexpr std::string_view kInsertPool =
    "INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)";
constexpr std::string_view kInsertJournal =
    "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)";
constexpr std::string_view kSelectJournalKey =
    "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?";
constexpr std::string_view kCountJournalKey =
    "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?";
constexpr std::string_view kInsertPolicy = "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";
// There is no WHERE clause, so the limit of one row is what keeps an update from overwriting the
// history rows that type 2 adds.
constexpr std::string_view kMySQLUpdatePolicy = "UPDATE encrypt_policy set encryptPol=? limit 1 ";
constexpr std::string_view kMSSQLUpdatePolicy = "UPDATE TOP(1) encrypt_policy set encryptPol=?";
constexpr std::string_view kSelectPolicyStmt = "SELECT encryptPol FROM encrypt_policy ";
constexpr std::string_view kReadPolicy = "select encryptPol from encrypt_policy";

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModData, op, std::move(err)};
}

// The columns that tell two rows of a backed-up table apart, compared
// byte for byte (the text column's collation would ignore case).
std::string_view CompareColumns(DatastoreType type, std::string_view table) {
  // Both tables give their columns the names c1 and c2, so one comparison query serves either. The
  // key is binary already and needs no cast.
  if (table == kPoolTable) return "encryptid AS c1, encryptKey AS c2";
  return type == kMSSQL ? "CAST(encryptPol AS VARBINARY(4096)) AS c1, createtime AS c2"
                        : "BINARY encryptPol AS c1, createtime AS c2";
}

// bk_T when missing: on SQL Server a copy with its rows, on MySQL/MariaDB
// the structure only.
std::string getCreateBkTableQuery(DatastoreType type, std::string_view backup,
                                  std::string_view table) {
  // The copy starts out equal to the table here. On MySQL it starts empty, and the comparison in
  // UpdateBackupTables then leads to the first fill if the table has rows.
  if (type == kMSSQL) {
    return IfTableMissingSQL(backup, vfmt::Sprintf("select * into %s from %s", backup, table));
  }
  return vfmt::Sprintf("CREATE TABLE IF NOT EXISTS %s LIKE %s", backup, table);
}

// A new table `copy` holding T's rows.
std::string getCreateTableFromStmt(DatastoreType type, std::string_view copy,
                                   std::string_view table) {
  if (type == kMSSQL) return getCreateBkTableQuery(type, copy, table);
  // Fails if the copy already exists, so the drop statement has to run before it.
  return vfmt::Sprintf("create table %s select * from %s", copy, table);
}

std::string DropIfExistsSQL(DatastoreType type, std::string_view table) {
  if (type == kMSSQL) return IfTableExistsSQL(table, vfmt::Sprintf("drop table %s", table));
  return vfmt::Sprintf("DROP TABLE IF EXISTS %s", table);
}

wyrerr::Err Exec(const SqlDB& db, const std::string& sql) {
  auto r = db.db().Exec(sql);
  return r.ok() ? nullptr : r.err();
}

// Statements run in one transaction: all of them or none. (DDL on
// MySQL/MariaDB commits by itself; there the copy statement is atomic.)
wyrerr::Err ExecInTx(const SqlDB& db, std::initializer_list<const std::string*> sqls) {
  auto tx = db.db().Begin();
  if (!tx.ok()) return tx.err();
  for (const std::string* sql : sqls) {
    if (auto r = tx->Exec(*sql); !r.ok()) return r.err();  // rolled back by ~Tx
  }
  // The statements count only once the commit succeeds, so its error is the result.
  return tx->Commit();
}

// True when bk_T holds exactly T's rows, duplicates counted.
wyrerr::Result<bool> SameRows(const SqlDB& db, const BackupSQL& s) {
  std::int64_t differing = 0;
  // A failed query is an error, not a false; UpdateBackupTables treats both as a reason to
  // refresh.
  if (auto err = db.db().QueryRow(s.differ).Scan(&differing)) return err;
  return differing == 0;
}

// Empties bk_T and copies T again, in one transaction, so that a failed
// copy leaves the old backup in place.
wyrerr::Err updateOrDeleteBkTable(const SqlDB& db, const BackupSQL& s) {
  // The order matters: the rows are deleted first, then copied, and both statements share one
  // transaction.
  return ExecInTx(db, {&s.empty, &s.copy});
}

}  // namespace

// Touches no database, so the same dialect gives the same text each time.
EncryptSchemaSQL EncryptSchema(DatastoreType type) {
  EncryptSchemaSQL s;
  s.createJournal = CreateTableIfMissingSQL(type, "core_encrypt_journal", kKeyBody);
  s.createPool = CreateTableIfMissingSQL(type, kPoolTable, kKeyBody);
  s.createPolicy = CreateTableIfMissingSQL(type, kPolicyTable,
                                           type == kMSSQL ? kMSSQLPolicyBody : kMySQLPolicyBody);
  s.insertPool = kInsertPool;
  s.insertPolicy = kInsertPolicy;
  s.updatePolicy = type == kMSSQL ? kMSSQLUpdatePolicy : kMySQLUpdatePolicy;
  s.selectPolicy = kReadPolicy;
  return s;
}

// An unknown table gets a struct with empty texts, which the caller recognises by createBackup.
// Table names cannot be bound as parameters, so this check decides what may enter the SQL.
BackupSQL BackupStatements(DatastoreType type, std::string_view table) {
  BackupSQL s;
  if (table != kPolicyTable && table != kPoolTable) return s;
  const std::string bk = "bk_" + std::string(table);
  const std::string bkk = "bkk_" + std::string(table);
  const std::string_view cols = CompareColumns(type, table);
  s.createBackup = getCreateBkTableQuery(type, bk, table);
  // Rows of the table count +1 and rows of the backup -1, summed for each distinct pair. If a row
  // is twice in the table and once in the backup, its sum is 1 and it is counted; a row found only
  // in the backup gives -1. Equal tables give sums of 0 and so a count of 0. A plain set
  // difference would miss the duplicates.
  s.differ = vfmt::Sprintf(
      "SELECT COUNT(*) FROM (SELECT c1, c2 FROM (SELECT %s, 1 AS n FROM %s UNION ALL SELECT %s, "
      "-1 AS n FROM %s) AS u GROUP BY c1, c2 HAVING SUM(n) <> 0) AS x",
      cols, table, cols, bk);
  // DELETE can be rolled back with the copy that follows, while TRUNCATE would commit by itself on
  // MySQL.
  s.empty = vfmt::Sprintf("DELETE FROM %s", bk);
  // Without a column list, both tables must have the same columns in the same order.
  s.copy = vfmt::Sprintf("INSERT INTO %s SELECT * FROM %s", bk, table);
  s.dropCopy = DropIfExistsSQL(type, bkk);
  s.createCopy = getCreateTableFromStmt(type, bkk, table);
  return s;
}

// Creates the tables first, since a statement may fail to prepare against a table that does not
// exist. The first error is logged and returned, and whatever was done before it stays in place.
wyrerr::Err internal::initEncryptJournal(SqlDB& db) {
  const EncryptSchemaSQL s = EncryptSchema(db.dbType());
  const qlog::LogFields log = Log(qlog::kOpInit);
  struct Step {
    std::string_view table;
    // Refers into s, which outlives the loop.
    const std::string& sql;
    std::string_view failed;
  };
  for (const Step& st :
       {Step{"core_encrypt_journal", s.createJournal, "Init Encrypt journal failed, %v\n"},
        Step{kPoolTable, s.createPool, "Init Encrypt pool failed, %v\n"},
        Step{kPolicyTable, s.createPolicy, "Init Encrypt Policy failed, %v\n"}}) {
    if (auto err = ApplySchemaChange(db, {TableExists(st.table), st.sql})) {
      log.Errorf(st.failed, err);
      return err;
    }
  }
  struct Prep {
    StmtSlot& slot;
    std::string_view sql;
    std::string_view failed;
    // Sample arguments, one for each question mark in the statement. The span does not own them,
    // so they are kept in the named variables below rather than in temporaries.
    std::span<const sqlclient::Value> like;
  };
  // A key's index and its bytes, as AddtoEncryptPoolwithTx binds them; a
  // policy's text.
  const auto keyLike = sqlclient::PackArgs(std::int64_t{0}, sqlclient::Bytes());
  const auto indexLike = sqlclient::PackArgs(std::int64_t{0});
  const auto bytesLike = sqlclient::PackArgs(sqlclient::Bytes());
  const auto textLike = sqlclient::PackArgs(std::string_view());
  const Prep preps[] = {
      {g_insertPool, kInsertPool, "Prepared statement for inserting into encrypt pool failed, %v\n",
       keyLike},
      {g_insertJournal, kInsertJournal,
       "Prepared statement for inserting into encrypt journal failed, %v\n", keyLike},
      {g_selectJournalKey, kSelectJournalKey,
       "Prepared statement for querying key from encrypt journal failed, %v\n", indexLike},
      {g_countJournalKey, kCountJournalKey,
       "Prepared statement for checking encryptKey from encrypt journal failed, %v\n", bytesLike},
      {g_insertPolicy, kInsertPolicy,
       "Prepared statement for inserting into encrypt journal failed, %v\n", textLike},
      {g_updatePolicy, s.updatePolicy,
       "Prepared statement for updating current encrypt policy, %v\n", textLike},
      {g_selectPolicy,
       kSelectPolicyStmt,
       "Prepared statement for querying key from encrypt journal failed, %v\n",
       {}},
  };
  for (const Prep& p : preps) {
    // The update text, the only one here that depends on the dialect, was already chosen by
    // EncryptSchema, so the same text goes into both arguments.
    if (auto err = db.Prepare(p.slot, p.sql, p.sql, p.like)) {
      log.Errorf(p.failed, err);
      return err;
    }
    // Slots are told apart by address; this is the only one whose success is logged.
    if (&p.slot == &g_insertJournal) {
      log.Infof("Prepared statement for inserting into encrypt journal succeeded\n");
    }
  }
  return nullptr;
}

void internal::finiEncryptJournal(SqlDB& db) {
  for (StmtSlot* slot : {&g_insertPool, &g_insertJournal, &g_selectJournalKey, &g_countJournalKey,
                         &g_insertPolicy, &g_updatePolicy, &g_selectPolicy}) {
    db.CloseStmt(*slot);
  }
}

// Needs the slot filled by initEncryptJournal. An index already in the pool breaks the primary key
// and comes back as an error. The transaction is left open on failure, so ending it is up to the
// caller.
wyrerr::Err AddtoEncryptPoolwithTx(const SqlDB& db, std::int64_t index, const sqlclient::Bytes& key,
                                   sqlclient::Tx& tx) {
  // A pool of up to 65535 keys goes through here in one transaction: the
  // statement is prepared on the transaction's connection once, not per key.
  auto r = tx.Exec(db.Stmt(g_insertPool), index, key);
  if (!r.ok()) {
    Log(qlog::kOpInit, r.err())
        .Errorf("Inserting an entry with encryptid: %d into encrypt pool failed, %v\n", index,
                r.err());
    return r.err();
  }
  return nullptr;
}

// Has three outcomes: an error, an empty optional when no policy is stored, or the policy from the
// first row returned. Callers must check for the empty optional before using the value.
wyrerr::Result<std::optional<CryptPolicy>> GetEncryptPolicy(const SqlDB& db) {
  constexpr std::string_view kReadFailed = "Failed to read encryption policy from database";
  auto rows = db.db().Query(kReadPolicy);
  if (!rows.ok())
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kReadFailed), rows.err());
  if (!rows->Next()) {
    // Next returns false both at the end and on a failure. Without this check, a broken read would
    // look like a table with no policy.
    if (auto err = rows->Err()) {
      return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kReadFailed), err);
    }
    return std::optional<CryptPolicy>();
  }
  std::string text;
  wyrerr::Err err = rows->Scan(&text);
  // Only one row is used, so the result set is closed with the others unread.
  rows->Close();
  if (err) return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kReadFailed), err);
  CryptPolicy p;
  // Stored text that does not decode gets a different code from a failed read, so a caller can
  // tell bad content from trouble with access.
  if (auto derr = jsoncodec::Decode(text, p)) {
    return wyrerr::New(wyrerr::ErrInternalError,
                       "Failed to unmarshal encryption Policy from database", derr);
  }
  return std::optional<CryptPolicy>(p);
}

// Stores the policy as one JSON text: an empty table gets an insert, otherwise one row is updated.
// The writes go through the caller's transaction and take effect when it commits.
wyrerr::Err UpdateEncryptPolicyTr(const SqlDB& db, std::uint8_t encMgmtType, std::uint16_t version,
                                  std::uint16_t encKeySize, std::uint16_t poolsize,
                                  sqlclient::Tx& tx) {
  const std::string text =
      jsoncodec::Encode(CryptPolicy{encMgmtType, version, encKeySize, poolsize});
  Log(qlog::kOpCrypt).Debugf("output: CryptPolicy:%v", text);

  // Committed rows only: the caller's transaction writes no policy row
  // before this point.
  bool empty = true;
  {
    // The block closes this read before the transaction writes to the same table, so the result
    // set is not held open across the write.
    auto rows = db.db().Query(kReadPolicy);
    wyrerr::Err err = rows.err();
    if (!err) {
      empty = !rows->Next();
      // A failed read must not pass for an empty table, or a policy row would be inserted where
      // one should be updated.
      err = rows->Err();
      rows->Close();
    }
    if (err) {
      auto e = wyrerr::New(wyrerr::ErrDBAccessFailed,
                           "Failed to update encrypt policy, query faile", err);
      Log(qlog::kOpInit, e).Errorf("%v", e);
      return e;
    }
  }

  const std::string_view update = db.Pick(kMySQLUpdatePolicy, kMSSQLUpdatePolicy);
  // With type 2 on an empty table, this insert and the next leave two rows with the same text. The
  // following type 2 write updates one of them and adds a third.
  auto r = empty ? tx.Exec(kInsertPolicy, text) : tx.Exec(update, text);
  // Type 2 keeps every written policy as a history row after the first.
  if (r.ok() && encMgmtType == 2) r = tx.Exec(kInsertPolicy, text);
  if (!r.ok()) {
    Log(qlog::kOpCrypt, r.err()).Errorf("Failed to update encrypt policy, %v", r.err());
    return r.err();
  }
  return nullptr;
}

// Returns nothing, so the caller does not learn of a failed backup. A failure to create the backup
// is logged as a warning; the later steps are judged by comparing the tables.
void UpdateBackupTables(const SqlDB& db, std::string_view table) {
  // The names go into the statement text: only the two known tables.
  const BackupSQL s = BackupStatements(db.dbType(), table);
  if (s.createBackup.empty()) {
    Log(qlog::kOpInit)
        .Warnf("Error in backup encrypt table:%s, %v\n", table,
               wyrerr::Plain("no backup for this table"));
    return;
  }
  if (auto err = Exec(db, s.createBackup)) {
    Log(qlog::kOpInit, err).Warnf("Error in backup encrypt table:%s, %v\n", table, err);
    return;
  }
  auto same = SameRows(db, s);
  // Equal tables need no rewrite. A comparison that failed counts as a difference and goes on to
  // the refresh.
  if (same.ok() && *same) return;
  // A refresh that fails (a concurrent refresh may win a lock race) is
  // judged by the comparison after it.
  (void)updateOrDeleteBkTable(db, s);
  same = SameRows(db, s);
  // If this second comparison fails as well, the fallback copy is made, just as for rows that
  // still differ.
  if (same.ok() && *same) return;
  // bk_T cannot be trusted: keep a fresh second copy.
  (void)ExecInTx(db, {&s.dropCopy, &s.createCopy});
}

}  // namespace wyrsql
