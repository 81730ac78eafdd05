/*
 * Keeps the policy_tiers table: its layout for MySQL/MariaDB and SQL Server, and the adding,
 * finding, changing and deleting of its rows. Writes first try the statement and look the tier up
 * only when it fails or touches no row, so that the caller learns whether the tier is unknown, a
 * duplicate or hit by a database error. Both finders share one scan for their leading columns, and
 * both modify calls share ModifyOn, which runs the statement that BuildTierModify puts together.
 * Changes that move only the run times leave modifytime alone. The journals for agents, cloud
 * accounts and policies must be started before this one, because the table has foreign keys to
 * theirs.
 */
#include "microservices/common/db/wyrsql/tiers.h"

#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/nulltime.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "microservices/common/db/wyrsql/internal/setlist.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::ApplySchemaChange;
using internal::ColumnsExist;
using internal::CreateTableIfMissingSQL;
using internal::managePolicyTierTriggers;
using internal::NullTime;
using internal::ReplaceViewSQL;
using internal::ToDBTime;
using internal::ViewIs;

namespace {

// Handed over for preparing in initTiersJournal and closed in finiCloudTiersJournal, so it is tied
// to the handle's life between those two calls.
StmtSlot g_deleteTier("tiers delete");

constexpr std::string_view kTable = "policy_tiers";
constexpr std::string_view kView = "policy_tiers_view";

// uc_src_pri allows one tier for each pair of agent and primary volume, which is what
// AddToTiersWithTx reports as a duplicate. modifytime moves by itself on an update here, unless
// the update assigns that column.
constexpr std::string_view kMySQLBody =
    "id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, "
    "primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, "
    "cloudaccountid INT UNSIGNED NOT NULL, bucketname VARCHAR(64) NOT NULL, "
    "region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, "
    "active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, "
    "isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, schedule VARCHAR(256), "
    "nextrun DATETIME NOT NULL, nextstoprun DATETIME, shadowvolume VARCHAR(256), "
    "epoch VARCHAR(256), createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), "
    "FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)";
// SQL Server has no ON UPDATE clause for a column, so modifytime only gets its starting value from
// this text; the trigger step in initTiersJournal looks after it from then on. A column added here
// belongs in kMySQLBody too, as the statements below serve both dialects.
constexpr std::string_view kMSSQLBody =
    "id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(36) NOT NULL, "
    "primaryvolume NVARCHAR(16) NOT NULL, secondaryvolume NVARCHAR(16) NOT NULL, "
    "cloudaccountid INT NOT NULL, bucketname NVARCHAR(64) NOT NULL, "
    "region NVARCHAR(64) NOT NULL, encryption TINYINT NOT NULL DEFAULT 0, "
    "active TINYINT NOT NULL DEFAULT 0, policyid INT NOT NULL, "
    "isrecall TINYINT NOT NULL DEFAULT 0, schedule VARCHAR(256), "
    "nextrun DATETIME NOT NULL, nextstoprun DATETIME, shadowvolume NVARCHAR(256), "
    "epoch VARCHAR(256), createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), "
    "FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)";

// Gives isrecall to a table that lacks it and does nothing to one that has it, so it can run at
// each start. The default of 0 fills the rows already there.
constexpr std::string_view kMySQLMigrate =
    "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL "
    "DEFAULT 0";
constexpr std::string_view kMSSQLMigrate =
    "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' "
    "AND COLUMN_NAME = 'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL "
    "DEFAULT 0 END";

// Shows names in place of the agent, account and policy ids. The joins are inner ones, so a tier
// appears only while all three of its rows exist, which the table's foreign keys ensure.
constexpr std::string_view kViewSelect =
    "SELECT policy_tiers.id, policy_agents.name AS agentname, policy_tiers.primaryvolume, "
    "policy_tiers.secondaryvolume, policy_tiers.shadowvolume, "
    "policy_cloudaccounts.name AS cloudaccountname, policy_tiers.bucketname, "
    "policy_tiers.region, policy_tiers.encryption, policy_tiers.active, "
    "policy_policies.name AS policyname, policy_tiers.isrecall, policy_tiers.schedule, "
    "policy_tiers.nextrun, policy_tiers.nextstoprun, policy_tiers.createtime, "
    "policy_tiers.modifytime "
    "FROM policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id "
    "INNER JOIN policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id "
    "INNER JOIN policy_policies ON policy_tiers.policyid = policy_policies.id";
// Names the columns of kViewSelect in the same order, with aliases such as agentname where the
// select uses them. Change the two together, since this list is what the view is checked against.
constexpr std::string_view kViewColumns =
    "id,agentname,primaryvolume,secondaryvolume,shadowvolume,cloudaccountname,bucketname,region,"
    "encryption,active,policyname,isrecall,schedule,nextrun,nextstoprun,createtime,modifytime";

constexpr std::string_view kDelete = "DELETE FROM policy_tiers WHERE id = ?";
// id, createtime and modifytime are left out so that the database fills them. The order of the
// columns is the order of the arguments in AddToTiersWithTx.
constexpr std::string_view kInsert =
    "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
    "bucketname, region, encryption, active, policyid, isrecall, schedule, nextrun, "
    "nextstoprun, shadowvolume, epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The columns from id to schedule must stay in the order ScanTier reads them; the four after that
// match the extra pointers FindByIDInTiersJournal passes.
constexpr std::string_view kSelectByID =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, "
    "epoch FROM policy_tiers WHERE id = ?";
// Selects no run times, so its tail is just shadowvolume and epoch.
constexpr std::string_view kSelectByPair =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, shadowvolume, epoch FROM policy_tiers "
    "WHERE agentid = ? AND primaryvolume = ?";

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

// An error of another kind, or one with another code, gives false. Callers rely on this to keep a
// lookup that failed apart from one that found no tier.
bool HasCode(const wyrerr::Err& err, const wyrerr::ErrorCodeT& code) {
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  return e != nullptr && e->Code() == code;
}

// The columns both single reads share, from id to schedule. The settings
// go through wider integers: active is signed in MySQL/MariaDB.
struct TierCols {
  std::int32_t encryption = 0, active = 0, isrecall = 0;
  std::optional<std::string> schedule;
};

template <class... Tail>
wyrerr::Err ScanTier(sqlclient::Rows& rows, qalmsg::DbTier& t, Tail*... tail) {
  // The tail pointers receive the columns after schedule, so their number and order must fit the
  // query. If the scan fails, the settings and schedule of t stay as they were.
  TierCols c;
  wyrerr::Err err = rows.Scan(&t.ID, &t.AgentID, &t.PrimaryVolume, &t.SecondaryVolume,
                              &t.CloudAccountID, &t.CloudStorageResrcName, &t.Region, &c.encryption,
                              &c.active, &t.PolicyID, &c.isrecall, &c.schedule, tail...);
  if (err) return err;
  // Narrowing wraps: an active of -1 in the signed column comes back as 255. A NULL schedule
  // becomes an empty string.
  t.Encryption = static_cast<std::uint8_t>(c.encryption);
  t.Active = static_cast<std::uint8_t>(c.active);
  t.IsRecall = static_cast<std::uint8_t>(c.isrecall);
  t.Schedule = c.schedule.value_or("");
  return nullptr;
}

// The first row of `rows`, scanned; no row is ErrNoRows, a failed fetch
// its own error.
template <class... Tail>
wyrerr::Err ScanOneTier(wyrerr::Result<sqlclient::Rows> rows, qalmsg::DbTier& t, Tail*... tail) {
  if (!rows.ok()) return rows.err();
  // Next gives false both at the end of the rows and on a failed fetch; Err tells the two apart.
  // Without this check a broken connection would read as a tier that does not exist.
  if (!rows->Next()) {
    wyrerr::Err e = rows->Err();
    return e ? e : sqlclient::ErrNoRows();
  }
  wyrerr::Err err = ScanTier(*rows, t, tail...);
  // One row is enough, as the queries select by primary key or by the unique pair of agent and
  // primary volume.
  rows->Close();
  return err;
}

// Runs on tx when there is one and otherwise on the handle's pool. Committing or rolling back tx
// stays with the caller.
wyrerr::Err ModifyOn(const SqlDB& db, sqlclient::Tx* tx, qalmsg::TierIDT id,
                     const qalmsg::ModifyTierRequestT& change) {
  TierModifySQL q = BuildTierModify(id, change);
  // A request with no flag set succeeds without reaching the database, so an unknown id goes
  // unnoticed in that case.
  if (q.sql.empty()) {
    Log(qlog::kOpModify).Debugf("Tier modification requested with zero items, tier ID: %d", id);
    return nullptr;
  }
  Log(qlog::kOpModify).Debugf("Tier modification, query: \"%s\"", q.sql);
  Log(qlog::kOpModify).Debugf("Tier modification, params: \"%s\"", q.printed);
  auto r = tx != nullptr ? tx->ExecArgs(q.sql, q.args) : db.db().ExecArgs(q.sql, q.args);
  if (!r.ok()) {
    std::string msg =
        vfmt::Sprintf("Error updating tier in QOR, tier ID %d with error %v", id, r.err());
    Log(qlog::kOpModify, r.err()).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, r.err());
  }
  // The count alone does not say why no row was touched, so a lookup decides. Only a lookup that
  // finds no such tier gives ErrUnknownClTier; a tier that is there, or a lookup that itself
  // fails, gives ErrDBAccessFailed.
  if (r->rows_affected == 0) {
    auto found = FindByIDInTiersJournal(db, id);
    if (HasCode(found.err(), wyrerr::ErrUnknownClTier)) {
      std::string msg = vfmt::Sprintf("Requested tier not found in QOR, tier ID: %d", id);
      Log(qlog::kOpModify).Debugf("%s", msg);
      return wyrerr::New(wyrerr::ErrUnknownClTier, msg);
    }
    std::string msg = vfmt::Sprintf("Error updating tier in QOR, ID: %d", id);
    Log(qlog::kOpModify).Errorf("%s, Tier: %v", msg, change);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, wyrerr::Plain("No rows effected"));
  }
  Log(qlog::kOpModify).Debugf("Successfully updated row in tier table for ID: %d", id);
  return nullptr;
}

// The view's own failure, as the driver gave it.
wyrerr::Err managePolicyTierView(const SqlDB& db) {
  return ApplySchemaChange(db, {ViewIs(kView, kViewColumns, ""), TiersSchema(db.dbType()).view});
}

}  // namespace

// Any type other than kMSSQL gets the MySQL texts. The delete and insert are the same for both
// dialects.
TiersSchemaSQL TiersSchema(DatastoreType type) {
  TiersSchemaSQL s;
  s.create = CreateTableIfMissingSQL(type, kTable, type == kMSSQL ? kMSSQLBody : kMySQLBody);
  s.migrate = type == kMSSQL ? kMSSQLMigrate : kMySQLMigrate;
  s.view = ReplaceViewSQL(type, kView, kViewSelect);
  s.remove = kDelete;
  s.insert = kInsert;
  return s;
}

// The table's foreign keys point at policy_agents, policy_cloudaccounts and policy_policies, so
// their journals must have been started by now. The view step also reads all three.
wyrerr::Err internal::initTiersJournal(SqlDB& db) {
  const TiersSchemaSQL s = TiersSchema(db.dbType());
  const StartStep steps[] = {
      // A missing trigger only leaves modifytime stale on SQL Server.
      {managePolicyTierTriggers, ""},
      {managePolicyTierView, "Error creating tiers view table"},
  };
  // One sample argument for the single marker in kDelete; a marker added there needs an argument
  // added here.
  const auto deleteLike = sqlclient::PackArgs(qalmsg::TierIDT{});
  const StartPrep preps[] = {
      {g_deleteTier, s.remove,
       "Error preparing statement for deleting from cloud tier table by ID, query: %s", deleteLike},
  };
  // Looks for the column that the migrate statements add. A further column in those statements has
  // to be named here as well.
  const std::string migrated = ColumnsExist(kTable, {"isrecall"});
  return StartJournal(
      db, {s.create, "Error creating tier table", s.migrate, "Error altering tier table", steps,
           preps, "Cloud tier table Initialization failed", kTable, migrated});
}

void internal::finiCloudTiersJournal(SqlDB& db) { db.CloseStmt(g_deleteTier); }

// The new row becomes lasting only when the caller commits tx. On success the result is a copy of
// the given tier with the new id, not a fresh read, so values the database sets itself are not in
// it.
wyrerr::Result<qalmsg::DbTier> AddToTiersWithTx(const SqlDB& db, sqlclient::Tx& tx,
                                                const qalmsg::DbTier& tier) {
  auto id = db.InsertWrapperTx(tx, kInsert, tier.AgentID, tier.PrimaryVolume, tier.SecondaryVolume,
                               tier.CloudAccountID, tier.CloudStorageResrcName, tier.Region,
                               tier.Encryption, tier.Active, tier.PolicyID, tier.IsRecall,
                               tier.Schedule, ToDBTime(tier.NextRun), ToDBTime(tier.NextStopRun),
                               tier.ShadowVolume, tier.Epoch);
  if (id.ok()) {
    qalmsg::DbTier out = tier;
    out.ID = static_cast<qalmsg::TierIDT>(*id);
    Log(qlog::kOpCreate)
        .Debugf("Successfully added new tier: %d to QOR, Agent: \"%s\", PRI: %s, SEC: %s", out.ID,
                tier.AgentID, tier.PrimaryVolume, tier.SecondaryVolume);
    return out;
  }
  // The check reads committed rows beside the transaction.
  if (FindByTierInTiersJournal(db, tier.AgentID, tier.PrimaryVolume).ok()) {
    // Reached after any failed insert whose pair is already stored, whatever the driver's error
    // was. Adding vol1 for an agent that already has a tier on vol1 ends here, with the insert's
    // own error kept as the cause.
    std::string msg =
        vfmt::Sprintf("Tier exists with same agent:volume pair, Agent: \"%s\", PRI: %s",
                      tier.AgentID, tier.PrimaryVolume);
    Log(qlog::kOpCreate, id.err()).Debugf("%s", msg);
    return wyrerr::New(wyrerr::ErrDuplicateClTier, msg, id.err());
  }
  // The pair was not found or the lookup failed too; the error passed on is the insert's, not the
  // lookup's.
  std::string msg = vfmt::Sprintf("Error adding tier to QOR, Agent: \"%s\", PRI: %s, SEC: %s",
                                  tier.AgentID, tier.PrimaryVolume, tier.SecondaryVolume);
  Log(qlog::kOpCreate, id.err()).Debugf("%s", msg);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, id.err());
}

// An id without a row gives ErrUnknownClTier, and a failed query or an unreadable time gives
// ErrDBAccessFailed. ModifyOn and DeleteFromTiersWithTx build on that difference.
wyrerr::Result<qalmsg::DbTier> FindByIDInTiersJournal(const SqlDB& db, qalmsg::TierIDT id) {
  qalmsg::DbTier t;
  // Held as optionals so that NULL can be scanned; nextstoprun, shadowvolume and epoch may be NULL
  // in the table.
  std::optional<sqlclient::DateTime> nextRun, nextStopRun;
  std::optional<std::string> shadow, epoch;
  wyrerr::Err err =
      ScanOneTier(db.db().Query(kSelectByID, id), t, &nextRun, &nextStopRun, &shadow, &epoch);
  if (err) {
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf("No rows found with tier ID: %d", id);
      Log(qlog::kOpRead).Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownClTier, "Queried tier not found in QOR",
                         wyrerr::Plain(line));
    }
    Log(qlog::kOpRead, err).Debugf("Error occurred querying DB with cloud tier ID: %d", id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  NullTime nr, nsr;
  // A time the client could not read would leave a zero time: a failure.
  if (wyrerr::Err e = nr.Scan(nextRun); e) err = e;
  // Both times are tried, and if neither can be read, the error of this second one is reported.
  if (wyrerr::Err e = nsr.Scan(nextStopRun); e) err = e;
  if (err) {
    Log(qlog::kOpRead, err).Debugf("Error occurred querying DB with cloud tier ID: %d", id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  t.NextRun = nr.LocalOrZero();
  if (nr.Valid) {
    Log(qlog::kOpRead).Debugf("TierID: %d, NextRun: %s", id, t.NextRun);
  } else {
    Log(qlog::kOpRead).Debugf("TierID: %d, NextRun: default", id);
  }
  t.NextStopRun = nsr.LocalOrZero();
  // NULL and an empty string look the same to the caller from here on, for the shadow volume and
  // for the epoch.
  t.ShadowVolume = shadow.value_or("");
  t.Epoch = epoch.value_or("");
  Log(qlog::kOpRead)
      .Debugf("Retrieved details for tier ID = %d, Agent: \"%s\", PRI: %s, SEC: %s", id, t.AgentID,
              t.PrimaryVolume, t.SecondaryVolume);
  return t;
}

// Looks up by the unique pair, so at most one tier fits. NextRun and NextStopRun are not read and
// keep their default values in the result; a caller that needs them has to go through
// FindByIDInTiersJournal.
wyrerr::Result<qalmsg::DbTier> FindByTierInTiersJournal(const SqlDB& db, std::string_view agentID,
                                                        std::string_view primaryVolume) {
  auto stmt = db.db().Prepare(std::string(kSelectByPair));
  if (!stmt.ok()) {
    return wyrerr::New(
        wyrerr::ErrInitDBFailed,
        vfmt::Sprintf("Error preparing statement for querying by ID from tier table, query: %s",
                      kSelectByPair),
        stmt.err());
  }
  qalmsg::DbTier t;
  std::optional<std::string> shadow, epoch;
  wyrerr::Err err = ScanOneTier(stmt->Query(agentID, primaryVolume), t, &shadow, &epoch);
  // Closed ahead of the error check so that success and failure both release the statement;
  // ScanOneTier has finished with the rows by then.
  stmt->Close();
  if (err) {
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf("No rows found with tier %s:%s", agentID, primaryVolume);
      Log(qlog::kOpRead).Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownClTier, "Queried tier not found in QOR",
                         wyrerr::Plain(line));
    }
    Log(qlog::kOpRead, err)
        .Debugf("Error occurred querying DB with tier %s:%s", agentID, primaryVolume);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  t.ShadowVolume = shadow.value_or("");
  t.Epoch = epoch.value_or("");
  Log(qlog::kOpRead)
      .Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s", agentID,
              primaryVolume, t.ID, t.PrimaryVolume, t.SecondaryVolume);
  return t;
}

// Counts as done only when exactly one row went, and the deletion lasts only if the caller commits
// tx. Deleting an id that is not there is an error, not a silent success.
wyrerr::Err DeleteFromTiersWithTx(const SqlDB& db, sqlclient::Tx& tx, qalmsg::TierIDT id) {
  auto r = tx.Exec(kDelete, id);
  if (r.ok() && r->rows_affected == 1) {
    Log(qlog::kOpDelete).Debugf("Deleted cloud tier from tier table for ID = %d", id);
    return nullptr;
  }
  wyrerr::Err cause = r.err();
  // The delete may have failed, or have run and matched nothing, so the lookup settles which error
  // to give. A tier that is still found, or a lookup that fails, is reported as a database error
  // and logged as a warning.
  auto found = FindByIDInTiersJournal(db, id);
  if (HasCode(found.err(), wyrerr::ErrUnknownClTier)) {
    Log(qlog::kOpDelete, cause)
        .Debugf("Error deleting cloud tier from DB, ID: %d not found in DB", id);
    return wyrerr::New(wyrerr::ErrUnknownClTier, "Requested cloud tier not found in QOR", cause);
  }
  Log(qlog::kOpDelete, cause).Warnf("Error deleting cloud tier from DB, ID: %d", id);
  return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during DB access for delete",
                     cause);
}

// Turns the flagged fields into one SET list with its arguments. With region and nextrun flagged,
// the list reads "region = ?, nextrun = ?", and printed holds the region, the time in UTC and the
// id. Fields without a flag are ignored, even if they hold a value.
TierModifySQL BuildTierModify(qalmsg::TierIDT id, const qalmsg::ModifyTierRequestT& c) {
  TierModifySQL out;
  internal::SetList set;
  bool onlyRunTimes = true;
  auto add = [&](bool flagged, std::string_view first, std::string_view later, sqlclient::Value v,
                 std::string printed, bool runTime = false) {
    // An unflagged field stops here, so printed gains an entry only together with an argument and
    // the logged values line up with the markers.
    if (!set.Add(flagged, first, later, std::move(v))) return;
    out.printed.push_back(std::move(printed));
    // One field that is not a run time turns this false for good. With nextrun alone the list ends
    // up as "nextrun = ?, modifytime = modifytime"; with region beside it, nothing is appended and
    // modifytime moves.
    onlyRunTimes = onlyRunTimes && runTime;
  };
  auto num = [](unsigned v) { return std::to_string(v); };
  // Needs no comma in its second form because it is the first field added, when the list is still
  // empty. A field placed before it would make that comma necessary.
  add(c.SecondaryVolumeChangeRequired, "secondaryvolume = ?", "secondaryvolume = ?",
      c.SecondaryVolume, c.SecondaryVolume);
  add(c.CloudAccountChangeRequired, "cloudaccountid = ?", ", cloudaccountid = ?", c.CloudAccountID,
      num(c.CloudAccountID));
  add(c.CloudStorageResrcNameChangeRequired, "bucketname = ?", ", bucketname = ?",
      c.CloudStorageResrcName, c.CloudStorageResrcName);
  add(c.RegionNameChangeRequired, "region = ?", ", region = ?", c.Region, c.Region);
  add(c.EncryptionChangeRequired, "encryption = ?", ", encryption = ?", c.Encryption,
      num(c.Encryption));
  add(c.ActiveChangeRequired, "active = ?", ", active = ?", c.Active, num(c.Active));
  add(c.PolicyChangeRequired, "policyid = ?", ", policyid = ?", c.PolicyID, num(c.PolicyID));
  add(c.IsRecallChangeRequired, " isrecall = ?", ", isrecall = ?", c.IsRecall, num(c.IsRecall));
  add(c.ScheduleChangeRequired, "schedule = ?", ", schedule = ?", c.Schedule, c.Schedule);
  add(c.NextRunChangeRequired, "nextrun = ?", ", nextrun = ?", ToDBTime(c.NextRun),
      c.NextRun.UTC().String(), true);
  add(c.NextStopRunChangeRequired, "nextstoprun = ?", ", nextstoprun = ?", ToDBTime(c.NextStopRun),
      c.NextStopRun.UTC().String(), true);
  add(c.ShadowVolumeChangeRequired, "shadowvolume = ?", ", shadowvolume = ?", c.ShadowVolume,
      c.ShadowVolume);
  add(c.EpochChangeRequired, "epoch = ?", ", epoch = ?", c.Epoch, c.Epoch);
  // The empty sql left in out is the sign by which ModifyOn knows there is nothing to do. It also
  // keeps the modifytime clause from being appended to an empty list, as onlyRunTimes is still
  // true then.
  if (set.empty()) return out;
  // Moving only the run times is not a change of the tier.
  if (onlyRunTimes) set.Append(", modifytime = modifytime");
  out.sql = set.Statement("policy_tiers");
  out.args = set.TakeArgs(id);
  // The id comes last, after the values of the SET list.
  out.printed.push_back(num(id));
  return out;
}

wyrerr::Err ModifyInTiersWithTx(const SqlDB& db, sqlclient::Tx& tx, qalmsg::TierIDT id,
                                const qalmsg::ModifyTierRequestT& change) {
  return ModifyOn(db, &tx, id, change);
}

// Without a transaction the update goes through the handle's pool and does not wait for a commit
// by the caller.
wyrerr::Err ModifyInTiersJournal(const SqlDB& db, qalmsg::TierIDT id,
                                 const qalmsg::ModifyTierRequestT& change) {
  return ModifyOn(db, nullptr, id, change);
}

// Moves the time only if the row still holds `from`, with check and write in one statement. Of two
// callers that read the same time and move it to different later ones, one gets true and the other
// false. False also covers an id that does not exist, and is not an error.
wyrerr::Result<bool> MoveNextRunInTiersJournal(const SqlDB& db, qalmsg::TierIDT id,
                                               const wyrtime::Time& from, const wyrtime::Time& to) {
  // As ModifyOn moves the run times: not a change of the tier.
  static constexpr std::string_view kMove =
      "UPDATE policy_tiers SET nextrun = ?, modifytime = modifytime WHERE id = ? AND nextrun = ?";
  // Cuts `to` down to the whole second, so 10:00:00.75 is stored as 10:00:00 and a later call can
  // match it exactly. `from` is not cut, so pass the time as it was read from the row.
  auto r = db.db().Exec(kMove, ToDBTime(to.Add(-wyrtime::Duration(to.Nanosecond()))), id,
                        ToDBTime(from));
  if (!r.ok()) {
    Log(qlog::kOpModify, r.err()).Debugf("Error moving next run of tier: %d", id);
    return wyrerr::New(wyrerr::ErrDBAccessFailed,
                       vfmt::Sprintf("Error updating tier in QOR, ID: %d", id), r.err());
  }
  return r->rows_affected > 0;
}

}  // namespace wyrsql
