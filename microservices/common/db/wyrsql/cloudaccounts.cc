/*
 * Keeps cloud accounts in the policy_cloudaccounts table: it builds the schema for two SQL
 * dialects, starts and stops the journal, and adds, finds, lists, changes and deletes rows.
 * Deletion goes through a statement prepared at start, so the journal has to be started first; the
 * other operations send their SQL text directly. Reads share one column list and one scan
 * function. When an insert or delete fails, or an update touches no row, a follow-up lookup
 * decides which error the caller gets, so a duplicate or unknown account can be told from a
 * database failure.
 */
#include "microservices/common/db/wyrsql/cloudaccounts.h"

#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "microservices/common/db/wyrsql/internal/setlist.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::AddColumnIfMissingSQL;
using internal::ColumnsExist;
using internal::CreateTableIfMissingSQL;
using internal::managePolicyCloudAccountTriggers;

namespace {

// Ties together three places: initCloudAccountJournal() prepares the statement,
// DeleteFromCloudAccountJournal() runs it, and finiCloudAccountJournal() closes it.
StmtSlot g_deleteCloudAccount("cloud accounts delete");

constexpr std::string_view kTable = "policy_cloudaccounts";

// The unique constraint on name is what makes a second insert of the same account fail, and
// AddToCloudAccount() depends on that. The key and the service account info are binary columns, so
// they are written and read as bytes. Several NOT NULL columns have no default, so an insert must
// supply them.
constexpr std::string_view kMySQLBody =
    "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
    "type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, "
    "storageaccountname VARCHAR(64) NOT NULL DEFAULT '', seckeyid VARCHAR(256), "
    "seckey VARBINARY(512) NOT NULL, serviceAccountInfo VARBINARY(8000) NOT NULL, "
    "projectId VARCHAR(64) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)";
// SQL Server columns have no ON UPDATE clause, so the default here sets modifytime only when the
// row is inserted.
constexpr std::string_view kMSSQLBody =
    "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, "
    "type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, "
    "storageaccountname NVARCHAR(64) NOT NULL DEFAULT '', seckeyid VARCHAR(256), "
    "seckey VARBINARY(512) NOT NULL, projectId NVARCHAR(64) NOT NULL DEFAULT '', "
    "serviceAccountInfo VARBINARY(8000) NOT NULL DEFAULT 0x, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)";

// Can be repeated, since each column is added only if it is missing. It names the same three
// columns as the SQL Server migration, and initCloudAccountJournal() lists them once more.
constexpr std::string_view kMySQLMigrate =
    "ALTER TABLE policy_cloudaccounts ADD COLUMN if NOT EXISTS storageaccountname VARCHAR(64) "
    "NOT NULL DEFAULT '',  ADD COLUMN IF NOT EXISTS serviceAccountInfo VARBINARY(8000) NOT NULL "
    ", ADD COLUMN IF NOT EXISTS projectId NVARCHAR(64) NOT NULL ";

// The nine placeholders are filled by position from the argument list in AddToCloudAccount(); a
// change of order here needs the same change there. The ID is left out because the database
// generates it.
constexpr std::string_view kInsert =
    "INSERT INTO policy_cloudaccounts (name, type, uri, region, storageaccountname, seckeyid, "
    "seckey, serviceAccountInfo, projectId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDelete = "DELETE FROM policy_cloudaccounts WHERE id = ?";
// ScanAccount() reads columns by position, so this order must match its argument order. It is a
// macro because adjacent string literals join at compile time, which named string_view constants
// do not.
#define WYR_CLOUDACCOUNT_COLUMNS                                               \
  "SELECT id, name, type, uri, region, storageaccountname, seckeyid, seckey, " \
  "serviceAccountInfo, projectId FROM policy_cloudaccounts "
constexpr std::string_view kSelectByID = WYR_CLOUDACCOUNT_COLUMNS "WHERE id = ?";
constexpr std::string_view kSelectByName = WYR_CLOUDACCOUNT_COLUMNS "WHERE name = ?";
// Newest accounts come first. Accounts with the same createtime have no fixed order among
// themselves.
constexpr std::string_view kSelectAll = WYR_CLOUDACCOUNT_COLUMNS "ORDER BY createtime DESC";
#undef WYR_CLOUDACCOUNT_COLUMNS

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// Copies by length, so zero bytes inside a key are kept.
sqlclient::Bytes ToBytes(std::string_view s) { return sqlclient::Bytes(s.begin(), s.end()); }

// A template so that the single row of a lookup and the row cursor of the listing go through the
// same code. The two binary columns are scanned into byte buffers and copied to the record's
// strings only after the scan succeeds. On an error the record is not to be used; both callers
// drop it.
template <class R>
wyrerr::Err ScanAccount(R& rows, qalmsg::DbCloudAccount& a) {
  sqlclient::Bytes key, info;
  wyrerr::Err err = rows.Scan(&a.ID, &a.Name, &a.Type, &a.URI, &a.Region, &a.StorageAccountName,
                              &a.SecKeyID, &key, &info, &a.ProjectID);
  if (err) return err;
  a.SecKey.assign(key.begin(), key.end());
  a.ServiceAccountInfo.assign(info.begin(), info.end());
  return nullptr;
}

// A failed lookup's record is empty when no row matched.
template <class K>
wyrerr::Result<qalmsg::DbCloudAccount> FindOne(const SqlDB& db, std::string_view sql, const K& key,
                                               std::string_view noRowsFormat,
                                               std::string_view failFormat) {
  // The key is both the query argument and the argument of the two formats, so the formats must
  // fit its type: %d for an ID, %s for a name.
  qalmsg::DbCloudAccount a;
  sqlclient::Row row = db.db().QueryRow(sql, key);
  if (wyrerr::Err err = ScanAccount(row, a)) {
    // Only a missing row becomes ErrUnknownClAccount. Other failures become ErrDBAccessFailed with
    // the database error as cause, and callers rely on the difference. For ID 7 the cause text
    // reads: No rows found with cloud account ID: 7.
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf(noRowsFormat, key);
      // The finished line goes in as an argument, not as the format, because an account name in it
      // may contain a percent sign.
      Log(qlog::kOpRead).Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownClAccount, "Queried cloud account not found in WYR",
                         wyrerr::Plain(line));
    }
    Log(qlog::kOpRead, err).Debugf(failFormat, key);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  return a;
}

// Tells a lookup that found no row from one that failed. A database error must not count as proof
// that the account is gone.
bool IsUnknownAccount(const wyrerr::Err& err) {
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e != nullptr && e->Code() == wyrerr::ErrUnknownClAccount;
}

}  // namespace

// Any type other than kMSSQL gets the MySQL text.
CloudAccountsSchemaSQL CloudAccountsSchema(DatastoreType type) {
  CloudAccountsSchemaSQL s;
  if (type == kMSSQL) {
    s.create = CreateTableIfMissingSQL(type, kTable, kMSSQLBody);
    // Three separately guarded statements joined by semicolons, so a table that has some of the
    // columns gets just the others. The defaults are needed because SQL Server refuses to add a
    // NOT NULL column without one to a table that holds rows.
    s.migrate =
        AddColumnIfMissingSQL(type, kTable, "storageaccountname",
                              "NVARCHAR(64) NOT NULL DEFAULT ''") +
        " ; " +
        AddColumnIfMissingSQL(type, kTable, "projectId", "NVARCHAR(64) NOT NULL DEFAULT ''") +
        " ; " +
        AddColumnIfMissingSQL(type, kTable, "serviceAccountInfo",
                              "VARBINARY(8000) NOT NULL DEFAULT 0x") +
        " ; ";
  } else {
    s.create = CreateTableIfMissingSQL(type, kTable, kMySQLBody);
    s.migrate = kMySQLMigrate;
  }
  s.remove = kDelete;
  return s;
}

wyrerr::Err internal::initCloudAccountJournal(SqlDB& db) {
  const CloudAccountsSchemaSQL s = CloudAccountsSchema(db.dbType());
  const StartStep steps[] = {
      {managePolicyCloudAccountTriggers, "Error creating cloud accounts triggers"},
  };
  // A sample argument list for the prepared delete: a zero ID of the same type that the delete
  // later passes to Exec().
  const auto deleteLike = sqlclient::PackArgs(qalmsg::CloudAccountIDT{});
  const StartPrep preps[] = {
      {g_deleteCloudAccount, s.remove,
       "Error preparing statement for deleting from cloud account table by ID, query: %s",
       deleteLike},
  };
  // These must be the columns the migration adds. A column added to the migration belongs in this
  // list too.
  const std::string migrated =
      ColumnsExist(kTable, {"storageaccountname", "serviceAccountInfo", "projectId"});
  return StartJournal(db, {s.create, "Error creating cloud accounts table", s.migrate,
                           "Error altering cloud accounts table", steps, preps,
                           "Cloud account table Initialization failed", kTable, migrated});
}

void internal::finiCloudAccountJournal(SqlDB& db) { db.CloseStmt(g_deleteCloudAccount); }

// Inserts first and asks questions only on failure. The unique constraint decides, so two callers
// adding the same name at once cannot both succeed, which a lookup before the insert could not
// ensure.
wyrerr::Result<qalmsg::CloudAccountIDT> AddToCloudAccount(const SqlDB& db,
                                                          const qalmsg::NewCloudAccountT& a) {
  auto id = db.InsertWrapperQuery(kInsert, a.Name, a.Type, a.URI, a.Region, a.StorageAccountName,
                                  a.SecKeyID, ToBytes(a.SecKey), ToBytes(a.ServiceAccountInfo),
                                  a.ProjectID);
  if (id.ok()) {
    Log(qlog::kOpCreate)
        .Debugf("Successfully added new cloud account to cloud account table, name: \"%s\"",
                a.Name);
    return static_cast<qalmsg::CloudAccountIDT>(*id);
  }
  // The insert's error does not say by itself that the name was taken, so a lookup settles it. A
  // row found means ErrDuplicateClAccount, with the insert's error kept as the cause.
  auto stored = FindByNameInCloudAccountJournal(db, a.Name);
  if (stored.ok()) {
    // The stored spelling: names compare without letter case on most
    // collations, so it may differ from the one asked for.
    std::string msg = vfmt::Sprintf("Cloud account already added to WYR, Name: \"%s\", ID: %d",
                                    stored->Name, stored->ID);
    Log(qlog::kOpCreate).Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrDuplicateClAccount, msg, id.err());
  }
  // Reached when no row has the name and also when the lookup itself failed. Either way the caller
  // gets the insert's error as the cause, since that is the operation it asked for.
  std::string msg = vfmt::Sprintf("Error adding Cloud account to WYR, Name: \"%s\"", a.Name);
  Log(qlog::kOpCreate).Errorf("%s", msg);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, id.err());
}

wyrerr::Result<qalmsg::DbCloudAccount> FindByIDInCloudAccountJournal(const SqlDB& db,
                                                                     qalmsg::CloudAccountIDT id) {
  auto a = FindOne(db, kSelectByID, id, "No rows found with cloud account ID: %d",
                   "Error occurred querying DB with cloud account ID: %d");
  if (a.ok()) {
    // Logs the ID asked for beside the one stored, and the name, but neither the key nor the
    // service account info.
    Log(qlog::kOpRead)
        .Debugf("Retrieved details for cloud account ID = %d (%d), Name: %s", id, a->ID, a->Name);
  }
  return a;
}

wyrerr::Result<qalmsg::DbCloudAccount> FindByNameInCloudAccountJournal(const SqlDB& db,
                                                                       std::string_view name) {
  auto a = FindOne(db, kSelectByName, name, "No rows found with cloud account name: %s",
                   "Error occurred querying DB with cloud account name: %s");
  if (a.ok()) {
    Log(qlog::kOpRead)
        .Debugf("Retrieved details for cloud account name = \"%s\" (\"%s\"), ID: %d", name, a->Name,
                a->ID);
  }
  return a;
}

// Succeeds only when exactly one row went away. Deleting the same ID a second time is therefore an
// ErrUnknownClAccount, not a silent success.
wyrerr::Err DeleteFromCloudAccountJournal(const SqlDB& db, qalmsg::CloudAccountIDT id) {
  auto r = db.Stmt(g_deleteCloudAccount).Exec(id);
  if (r.ok() && r->rows_affected == 1) {
    Log(qlog::kOpDelete).Debugf("Deleted cloud account from cloud account table for ID = %d", id);
    return nullptr;
  }
  // Kept before the lookup so that the delete's own error is reported. When the statement ran but
  // matched nothing, there is no such error to pass on.
  wyrerr::Err cause = r.err();
  auto found = FindByIDInCloudAccountJournal(db, id);
  if (IsUnknownAccount(found.err())) {
    Log(qlog::kOpDelete)
        .Debugf("Error deleting cloud account from DB, cloud account ID: %d not found in DB", id);
    return wyrerr::New(wyrerr::ErrUnknownClAccount, "Requested cloud account not found in WYR",
                       cause);
  }
  // The account still exists, or the lookup failed as well, so its absence is not established and
  // the result is a plain access failure.
  Log(qlog::kOpDelete, cause)
      .Warnf("Error deleting cloud account from DB, cloud account ID: %d", id);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during DB access for delete",
                     cause);
}

// Builds an UPDATE from only the fields whose change flag is set; values in unflagged fields are
// ignored. It needs no database, so the text and arguments can be checked alone.
CloudAccountModifySQL BuildCloudAccountModify(qalmsg::CloudAccountIDT id,
                                              const qalmsg::CloudAccountModifyRequestT& req) {
  internal::SetList set;
  // Each field brings two spellings, without and with a leading comma, because any of them may be
  // the first one changed. With only URI and region changed, the list needs "uri = ?" and then ",
  // region = ?". Name is added first, so nothing can precede it and both its spellings are alike.
  set.Add(req.NameChangeRequired, "name = ?", "name = ?", req.Name);
  set.Add(req.TypeChangeRequired, " type = ?", ", type = ?", req.Type);
  set.Add(req.URIChangeRequired, "uri = ?", ", uri = ?", req.URI);
  set.Add(req.RegionChangeRequired, "region = ?", ", region = ?", req.Region);
  set.Add(req.SecKeyIDChangeRequired, "seckeyid = ?", ", seckeyid = ?", req.SecKeyID);
  set.Add(req.SecKeyChangeRequired, "seckey = ?", ", seckey = ?", ToBytes(req.SecKey));
  set.Add(req.ServiceAccountInfoChangeRequired, "serviceAccountInfo = ?",
          ", serviceAccountInfo = ?", ToBytes(req.ServiceAccountInfo));
  CloudAccountModifySQL out;
  // With no flag set, the statement stays empty, and ModifyInCloudAccount() takes that as nothing
  // to do.
  if (set.empty()) return out;
  out.sql = set.Statement("policy_cloudaccounts");
  out.args = set.TakeArgs(id);
  return out;
}

wyrerr::Err ModifyInCloudAccount(const SqlDB& db, qalmsg::CloudAccountIDT id,
                                 const qalmsg::CloudAccountModifyRequestT& req) {
  CloudAccountModifySQL q = BuildCloudAccountModify(id, req);
  // A request without changes succeeds without reaching the database, even for an ID that does not
  // exist.
  if (q.sql.empty()) return nullptr;
  // The logged text holds placeholders only. The new values, a changed key among them, travel in
  // q.args and must stay out of the log.
  Log(qlog::kOpModify).Debugf("%s", q.sql);
  auto r = db.db().ExecArgs(q.sql, q.args);
  if (!r.ok()) {
    std::string msg =
        vfmt::Sprintf("Error updating cloud account in WYR, cloud account ID: %d", id);
    Log(qlog::kOpModify, r.err()).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, r.err());
  }
  // The statement ran but changed no row. A lookup separates an unknown ID from an account that is
  // there; the second case, like a failed lookup, ends in ErrDBAccessFailed.
  if (r->rows_affected == 0) {
    auto found = FindByIDInCloudAccountJournal(db, id);
    if (IsUnknownAccount(found.err())) {
      std::string msg =
          vfmt::Sprintf("Requested cloud account not found in WYR, cloud account ID: %d", id);
      Log(qlog::kOpModify).Debugf("%s", msg);
      return wyrerr::New(wyrerr::ErrUnknownClAccount, msg);
    }
    std::string msg = vfmt::Sprintf("Error updating cloud account in WYR, ID: %d", id);
    Log(qlog::kOpModify).Errorf("%s, cloud-account-id: %d", msg, id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, wyrerr::Plain("No rows effected"));
  }
  Log(qlog::kOpModify).Debugf("Successfully updated row in cloud account table for ID: %d", id);
  return nullptr;
}

// Returns the complete list or an error, never a part of it: a failure on a later row discards the
// accounts read before it. An empty table gives an empty list.
wyrerr::Result<std::vector<qalmsg::DbCloudAccount>> GetAllInCloudAccountJournal(const SqlDB& db) {
  auto rows = db.db().Query(kSelectAll);
  if (!rows.ok()) {
    constexpr std::string_view kMsg = "Error occurred during query DB for cloud accounts";
    Log(qlog::kOpRead, rows.err()).Debugf("%s", kMsg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kMsg), rows.err());
  }
  constexpr std::string_view kScanMsg = "Error occurred during scan rows for cloud accounts";
  std::vector<qalmsg::DbCloudAccount> out;
  while (rows->Next()) {
    qalmsg::DbCloudAccount a;
    if (wyrerr::Err err = ScanAccount(*rows, a)) {
      Log(qlog::kOpRead, err).Debugf("%s", kScanMsg);
      return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kScanMsg), err);
    }
    out.push_back(std::move(a));
  }
  // Next() is false on a failed fetch too: a short list is not the list.
  if (wyrerr::Err err = rows->Err()) {
    Log(qlog::kOpRead, err).Debugf("%s", kScanMsg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kScanMsg), err);
  }
  return out;
}

}  // namespace wyrsql
