/*
 * Stores, reads, changes and soft-deletes the rows of policy_policies, on MySQL or SQL Server.
 * initPolicyJournal must run first: it sets up the table and hands three statement slots to
 * StartJournal for preparing. The delete and the insert without a transaction run on those slots;
 * the other calls send their SQL as text, on the caller's transaction where one is given.
 * Single-row reads and the list share ScanPolicy, and an update or delete that touches no row is
 * followed by a read by id to tell an unknown policy from other failures.
 */
#include "microservices/common/db/wyrsql/policies.h"

#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "microservices/common/db/wyrsql/internal/setlist.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::ColumnsExist;
using internal::CreateTableIfMissingSQL;
using internal::IndexExists;
using internal::managePoliciesTriggers;

namespace {

// Shared by the whole process: initPolicyJournal passes the slots on to be prepared and
// finiPolicyJournal closes them, so the calls that use them belong between the two.
StmtSlot g_insertPolicy("policies insert");
StmtSlot g_softDeletePolicy("policies soft delete");
StmtSlot g_updatePolicy("policies full update");

constexpr std::string_view kTable = "policy_policies";

// ON UPDATE CURRENT_TIMESTAMP keeps modifytime fresh here; the SQL Server body has no such clause
// and relies on managePoliciesTriggers instead.
constexpr std::string_view kMySQLBody =
    "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
    "description VARCHAR(512), "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, "
    "masterid int unsigned, status tinyint, PRIMARY KEY (id) ";
constexpr std::string_view kMSSQLBody =
    "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, "
    "description NVARCHAR(512), "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "version SMALLINT NOT NULL, rules NVARCHAR(3996) NOT NULL, "
    "masterid int, status tinyint, PRIMARY KEY (id) ";

// The IF EXISTS forms let the statement run again on a table that is already migrated. The
// defaults turn each older row into a current first version (masterid 0, status 1), and the unique
// index on the name has to go because the versions of a policy share one name.
constexpr std::string_view kMySQLMigrate =
    "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD "
    "COLUMN IF NOT EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
// The drop is guarded by the constraint's own name: another unique
// constraint on the table must not make it run (and fail) on every start.
constexpr std::string_view kMSSQLMigrate =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
    "'policy_policies' AND COLUMN_NAME = 'masterid') BEGIN ALTER TABLE policy_policies ADD "
    "masterid int NOT NULL DEFAULT 0, status TINYINT NOT NULL DEFAULT 1 END IF EXISTS (SELECT * "
    "FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE='UNIQUE' AND "
    "TABLE_NAME='policy_policies' AND CONSTRAINT_NAME='u_policy_name' ) BEGIN ALTER TABLE "
    "policy_policies DROP CONSTRAINT u_policy_name END";

// Six placeholders, in the order in which AddToPoliciesJournalTx passes its values and insertLike
// lists its samples; change all three together.
constexpr std::string_view kInsert =
    "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES "
    "(?, ?, ?, ?, ?, ?)";
// Makes the SQL Server insert also return the new id. SCOPE_IDENTITY, unlike @@IDENTITY, is not
// changed by inserts that a trigger makes.
constexpr std::string_view kScopeIdentity = "; select SCOPE_IDENTITY()";
// Takes the same id three times: for the row itself, for the rows with the same masterid, and for
// the first version that masterid points to. With v1 (masterid 0), v2 and v3 (both masterid v1),
// deleting v3 matches v3, then v2 and v3, then v1. The test masterid != 0 matters because all
// first versions hold 0 and would otherwise count as one family. The inner select as t2 is there
// because MySQL refuses a subquery that reads the updated table directly.
constexpr std::string_view kSoftDelete =
    "UPDATE policy_policies SET status = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM "
    "(select * from policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT "
    "masterid FROM (select * from policy_policies) AS t2 WHERE id = ?)";
constexpr std::string_view kFullUpdate =
    "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";
constexpr std::string_view kSelectByName =
    "SELECT id, name, description, version, rules FROM policy_policies WHERE name = ?";
// The first five columns must stay in the order ScanPolicy reads them, with masterid and status
// after them as FindByID passes them.
constexpr std::string_view kSelectByID =
    "SELECT id, name, description, version, rules, masterid, status FROM policy_policies WHERE "
    "id = ?";
// Counts current rows only, so a name whose rows are all superseded or deleted is free again.
constexpr std::string_view kCountName =
    "SELECT COUNT(*) FROM policy_policies WHERE name = ? AND status = 1 ";
constexpr std::string_view kSelectAll =
    "SELECT id, name, description, version, rules FROM policy_policies where status = 1 ORDER "
    "BY createtime DESC ";
// The new id is the first placeholder and the old one the second.
constexpr std::string_view kMoveTiers = "UPDATE policy_tiers SET policyid = ? where policyid = ?";

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// False as well for an error that carries no ErrorT, such as a plain one.
bool HasCode(const wyrerr::Err& err, const wyrerr::ErrorCodeT& code) {
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e != nullptr && e->Code() == code;
}

// The five columns every read starts with. A NULL description (the
// column allows it, though this service never writes one) reads as empty.
template <class R, class... Extra>
wyrerr::Err ScanPolicy(R& rows, qalmsg::DbPolicy& p, Extra*... extra) {
  std::optional<std::string> desc;
  // Read into 32 bits and then cut to 16. The column is a SMALLINT in both dialects and holds
  // nothing above 65535, so the cut loses nothing.
  std::uint32_t version = 0;
  wyrerr::Err err =
      rows.Scan(&p.PolicyID, &p.PolicyName, &desc, &version, &p.PolicyRules, extra...);
  if (err) return err;
  p.PolicyDesc = desc.value_or("");
  p.Version = static_cast<std::uint16_t>(version);
  return nullptr;
}

// One-row reads go through the transaction when there is one, so that
// they never wait on locks that the same transaction holds.
template <class... A>
sqlclient::Row QueryRowOn(const SqlDB& db, sqlclient::Tx* tx, std::string_view sql, const A&... a) {
  if (tx != nullptr) return tx->QueryRow(sql, a...);
  return db.db().QueryRow(sql, a...);
}

// Has no filter on status, so superseded and deleted rows are found too. A missing row gives
// ErrUnknownPolicy and a failed query ErrDBAccessFailed; callers tell the two apart by code, so
// keep them distinct.
wyrerr::Result<qalmsg::DbPolicy> FindByName(const SqlDB& db, sqlclient::Tx* tx,
                                            std::string_view name) {
  qalmsg::DbPolicy p;
  sqlclient::Row row = QueryRowOn(db, tx, kSelectByName, name);
  if (wyrerr::Err err = ScanPolicy(row, p)) {
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf("No rows found with policy name: %s", name);
      Log(qlog::kOpRead).Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownPolicy, "Queried policy not found in WYR",
                         wyrerr::Plain(line));
    }
    Log(qlog::kOpRead, err).Debugf("Error occurred querying DB with policy name: %s", name);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  Log(qlog::kOpRead)
      .Debugf("Retrieved details for policy name = \"%s\"(\"%s\"), ID: %d", name, p.PolicyName,
              p.PolicyID);
  return p;
}

wyrerr::Result<qalmsg::DbPolicy> FindByID(const SqlDB& db, sqlclient::Tx* tx,
                                          qalmsg::PolicyIDT id) {
  qalmsg::DbPolicy p;
  // Both columns allow NULL in a table made by the create statement. A NULL reads as 0, which for
  // the master means a first version.
  std::optional<std::uint32_t> master, status;
  sqlclient::Row row = QueryRowOn(db, tx, kSelectByID, id);
  if (wyrerr::Err err = ScanPolicy(row, p, &master, &status)) {
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf("No rows found with policy ID: %d", id);
      Log(qlog::kOpRead).Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownPolicy, "Queried policy not found in WYR",
                         wyrerr::Plain(line));
    }
    Log(qlog::kOpRead, err).Debugf("Error occurred querying DB with policy ID: %d", id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  p.MasterID = master.value_or(0);
  p.Status = static_cast<std::uint8_t>(status.value_or(0));
  Log(qlog::kOpRead)
      .Debugf("Retrieved details for policy ID = %d (%d), Name: %s", id, p.PolicyID, p.PolicyName);
  return p;
}

}  // namespace

// Only builds text and needs no connection. Any type other than kMSSQL gets the MySQL dialect. The
// two insert texts differ on SQL Server alone, where the prepared one also selects the new id.
PoliciesSchemaSQL PoliciesSchema(DatastoreType type) {
  PoliciesSchemaSQL s;
  s.create = CreateTableIfMissingSQL(type, kTable, type == kMSSQL ? kMSSQLBody : kMySQLBody);
  s.migrate = type == kMSSQL ? kMSSQLMigrate : kMySQLMigrate;
  s.insertText = kInsert;
  s.insert = std::string(kInsert) + std::string(type == kMSSQL ? kScopeIdentity : "");
  s.softDelete = kSoftDelete;
  s.fullUpdate = kFullUpdate;
  return s;
}

// Collects the statements, the sample arguments and the error texts, and leaves the running of
// them to StartJournal, whose error is returned unchanged.
wyrerr::Err internal::initPolicyJournal(SqlDB& db) {
  const PoliciesSchemaSQL s = PoliciesSchema(db.dbType());
  const StartStep steps[] = {
      // A missing trigger only leaves modifytime stale on SQL Server.
      {managePoliciesTriggers, ""},
  };
  // Sample values that give the prepared statements the argument types of the real calls. Their
  // count and order must follow the placeholders: the insert takes name, description, version,
  // rules, masterid and status, the soft delete one id three times, the update three texts and an
  // id.
  const std::string_view text;
  const qalmsg::PolicyIDT id = 0;
  const std::uint32_t number = 0;  // version, status
  const auto insertLike = sqlclient::PackArgs(text, text, number, text, id, number);
  const auto softDeleteLike = sqlclient::PackArgs(id, id, id);
  const auto updateLike = sqlclient::PackArgs(text, text, text, id);
  const StartPrep preps[] = {
      {g_insertPolicy, s.insert,
       "Error preparing statement for inserting to policy table, query: %s", insertLike},
      {g_softDeletePolicy, s.softDelete,
       "Error preparing statement for deleting from policy table by ID, query: %s", softDeleteLike},
      {g_updatePolicy, s.fullUpdate,
       "Error preparing statement for updating to policy table by ID, query: %s", updateLike},
  };
  // An SQL condition that holds once both version columns exist and the unique index on the name
  // is gone, which is the state the migration leaves behind.
  const std::string migrated = ColumnsExist(kTable, {"masterid", "status"}) + " AND NOT " +
                               IndexExists(kTable, "u_policy_name");
  return StartJournal(
      db, {s.create, "Error creating policies table", s.migrate, "Error altering policies table",
           steps, preps, "Policy table Initialization failed", kTable, migrated});
}

// Afterwards neither the delete nor an insert without a transaction may run until
// initPolicyJournal has been called again.
void internal::finiPolicyJournal(SqlDB& db) {
  db.CloseStmt(g_insertPolicy);
  db.CloseStmt(g_softDeletePolicy);
  db.CloseStmt(g_updatePolicy);
}

wyrerr::Result<qalmsg::DbPolicy> FindByPolicyNameInPoliciesJournal(const SqlDB& db,
                                                                   std::string_view name) {
  return FindByName(db, nullptr, name);
}

wyrerr::Result<qalmsg::DbPolicy> FindByPolicyIDInPoliciesJournal(const SqlDB& db,
                                                                 qalmsg::PolicyIDT id) {
  return FindByID(db, nullptr, id);
}

wyrerr::Result<bool> CheckForUniqueName(const SqlDB& db, std::string_view name) {
  std::int64_t n = 0;
  if (wyrerr::Err err = db.db().QueryRow(kCountName, name).Scan(&n)) return err;
  return n == 0;
}

// With a null `tx` the insert runs on the prepared slot, otherwise as text inside the transaction.
// When it fails for a first version, a lookup by name decides the error: a row of any status with
// that name gives ErrDuplicatePolicy with the stored id, and anything else, a failed lookup
// included, gives ErrDBAccessFailed. The insert's own error is the cause in both cases.
wyrerr::Result<qalmsg::DbPolicy> AddToPoliciesJournalTx(const SqlDB& db, sqlclient::Tx* tx,
                                                        const qalmsg::DbPolicy& policy) {
  const std::uint32_t version = policy.Version;
  const std::uint32_t status = policy.Status;
  wyrerr::Result<std::int64_t> id =
      tx != nullptr ? db.InsertWrapperTx(*tx, kInsert, policy.PolicyName, policy.PolicyDesc,
                                         version, policy.PolicyRules, policy.MasterID, status)
                    : db.InsertWrapperStmt(g_insertPolicy, policy.PolicyName, policy.PolicyDesc,
                                           version, policy.PolicyRules, policy.MasterID, status);
  if (id.ok()) {
    // The result is the caller's row with only the id replaced; the table is not read again.
    qalmsg::DbPolicy out = policy;
    out.PolicyID = static_cast<qalmsg::PolicyIDT>(*id);
    Log(qlog::kOpCreate)
        .Debugf("Successfully added new policy to policy table, policy name: \"%s\"",
                policy.PolicyName);
    return out;
  }
  // A new version always shares its name with the older rows, so a found
  // name says nothing about why its insert failed.
  if (policy.MasterID == 0) {
    auto stored = FindByName(db, tx, policy.PolicyName);
    if (stored.ok()) {
      std::string msg = vfmt::Sprintf("Policy already added to WYR, Policy Name: \"%s\", ID: %d",
                                      stored->PolicyName, stored->PolicyID);
      Log(qlog::kOpCreate).Debugf("%s", msg);
      return wyrerr::New(wyrerr::ErrDuplicatePolicy, msg, id.err());
    }
  }
  std::string msg =
      vfmt::Sprintf("Error adding policy to WYR, Policy Name: \"%s\"", policy.PolicyName);
  Log(qlog::kOpCreate, id.err()).Errorf("%s", msg);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, id.err());
}

wyrerr::Result<std::vector<qalmsg::DbPolicy>> GetAllFromPoliciesJournal(const SqlDB& db) {
  auto rows = db.db().Query(kSelectAll);
  if (!rows.ok()) {
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB for policies",
                       rows.err());
  }
  constexpr std::string_view kScanMsg = "Error occurred during scan rows for policies";
  std::vector<qalmsg::DbPolicy> out;
  while (rows->Next()) {
    qalmsg::DbPolicy p;
    if (wyrerr::Err err = ScanPolicy(*rows, p)) {
      return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kScanMsg), err);
    }
    // Compared here by name, since kSelectAll does not leave this row out.
    if (p.PolicyName == kMasterPolicyName) continue;
    out.push_back(std::move(p));
  }
  // Next() is false on a failed fetch too: a short list is not the list.
  if (wyrerr::Err err = rows->Err()) {
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kScanMsg), err);
  }
  return out;
}

// Sets status 3 and keeps the rows. No affected row has two readings: the id does not exist, or
// the row was already deleted and MySQL, which counts changed rows, reports 0. The lookup by id
// separates them, giving ErrUnknownPolicy for the first and ErrDBAccessFailed without a cause for
// the second.
wyrerr::Err DeleteFromPolicyListJournal(const SqlDB& db, qalmsg::PolicyIDT id) {
  auto r = db.Stmt(g_softDeletePolicy).Exec(id, id, id);
  if (!r.ok()) {
    Log(qlog::kOpDelete, r.err()).Debugf("Error deleting policy from DB, policyID: %d", id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during DB access for delete",
                       r.err());
  }
  if (r->rows_affected != 0) {
    Log(qlog::kOpDelete).Debugf("Deleted policy from policy table for policyID = %d", id);
    return nullptr;
  }
  auto found = FindByPolicyIDInPoliciesJournal(db, id);
  if (HasCode(found.err(), wyrerr::ErrUnknownPolicy)) {
    Log(qlog::kOpDelete).Debugf("Error deleting policy from DB, policyID: %d not found in DB", id);
    return wyrerr::New(wyrerr::ErrUnknownPolicy, "Requested policy not found in WYR");
  }
  Log(qlog::kOpDelete).Warnf("Error deleting policy from DB, policyID: %d", id);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during DB access for delete");
}

wyrerr::Err UpdatePolicyIDinTier(const SqlDB&, qalmsg::PolicyIDT oldID, qalmsg::PolicyIDT newID,
                                 sqlclient::Tx& tx) {
  // The number of moved rows is not checked, so a policy that no tier uses is a success.
  auto r = tx.Exec(kMoveTiers, newID, oldID);
  if (!r.ok()) {
    std::string msg = vfmt::Sprintf(
        "Error updating tier from old policyID %d to new PolicyID %d in WYR", oldID, newID);
    Log(qlog::kOpModify, r.err()).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, r.err());
  }
  return nullptr;
}

// Each Add gets two texts, one for a pair that opens the list and one, with a leading comma, for a
// pair that follows another. Name can only come first, so its two texts are equal. With rules and
// status flagged the list is "rules = ?, status = ?". Placeholders and arguments stay in step
// because one call adds both.
PolicyModifySQL BuildPolicyModify(qalmsg::PolicyIDT id, const qalmsg::PolicyModifyRequestT& req) {
  internal::SetList set;
  set.Add(req.NameChangeRequired, "name = ?", "name = ?", req.Name);
  set.Add(req.DescriptionChangeRequired, "description = ?", ", description = ?", req.Description);
  set.Add(req.RulesChangeRequired, "rules = ?", ", rules = ?", req.Rules);
  set.Add(req.StatusChangeRequired, "status = ?", ", status = ?",
          static_cast<std::uint32_t>(req.Status));
  PolicyModifySQL out;
  if (set.empty()) return out;
  out.sql = set.Statement("policy_policies");
  out.args = set.TakeArgs(id);
  return out;
}

wyrerr::Err ModifyInPolicyListJournal(const SqlDB& db, qalmsg::PolicyIDT id, sqlclient::Tx* tx,
                                      const qalmsg::PolicyModifyRequestT& req) {
  PolicyModifySQL q = BuildPolicyModify(id, req);
  // Returns before any access to the database, so a request with no flags succeeds even for an id
  // that does not exist.
  if (q.sql.empty()) return nullptr;
  Log(qlog::kOpModify).Debugf("Modify policy query: %s", q.sql);
  auto r = tx != nullptr ? tx->ExecArgs(q.sql, q.args) : db.db().ExecArgs(q.sql, q.args);
  const std::string failMsg = vfmt::Sprintf("Error updating policy in WYR, Policy ID: %d", id);
  if (!r.ok()) {
    Log(qlog::kOpModify, r.err()).Errorf("%s", failMsg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, failMsg, r.err());
  }
  // As in the delete, 0 may also mean that the row already held these values. An existing row
  // therefore ends in ErrDBAccessFailed with the cause "No rows effected", and only a missing one
  // in ErrUnknownPolicy.
  if (r->rows_affected == 0) {
    // On the transaction: a read beside it could wait on its own locks.
    auto found = FindByID(db, tx, id);
    if (HasCode(found.err(), wyrerr::ErrUnknownPolicy)) {
      std::string msg = vfmt::Sprintf("Requested policy not found in WYR, Policy ID: %d", id);
      Log(qlog::kOpModify).Debugf("%s", msg);
      return wyrerr::New(wyrerr::ErrUnknownPolicy, msg);
    }
    Log(qlog::kOpModify).Errorf("%s", failMsg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, failMsg, wyrerr::Plain("No rows effected"));
  }
  Log(qlog::kOpModify).Debugf("Successfully updated row in policy table for ID: %d", id);
  return nullptr;
}

}  // namespace wyrsql
