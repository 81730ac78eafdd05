#include "microservices/common/db/wyrsql/internal/schema.h"

#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql::internal {

std::string CreateTableIfMissingSQL(DatastoreType type, std::string_view table,
                                    std::string_view body) {
  if (type == kMSSQL) {
    return vfmt::Sprintf(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN CREATE "
        "TABLE %s (%s) END",
        table, table, body);
  }
  return vfmt::Sprintf("CREATE TABLE IF NOT EXISTS %s (%s)", table, body);
}

std::string AddColumnIfMissingSQL(DatastoreType type, std::string_view table,
                                  std::string_view column, std::string_view definition) {
  if (type == kMSSQL) {
    return vfmt::Sprintf(
        "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = '%s' AND "
        "COLUMN_NAME = '%s') BEGIN ALTER TABLE %s ADD %s %s END",
        table, column, table, column, definition);
  }
  return vfmt::Sprintf("ALTER TABLE %s ADD COLUMN IF NOT EXISTS %s %s", table, column, definition);
}

std::vector<std::string> ReplaceViewSQL(DatastoreType type, std::string_view view,
                                        std::string_view select) {
  if (type == kMSSQL) {
    return {vfmt::Sprintf(
                "IF EXISTS (SELECT * FROM sys.views WHERE name = '%s') BEGIN DROP VIEW %s END",
                view, view),
            vfmt::Sprintf("CREATE VIEW %s AS %s", view, select)};
  }
  return {vfmt::Sprintf("CREATE OR REPLACE VIEW %s AS %s", view, select)};
}

wyrerr::Err RunSchema(const SqlDB& db, std::string_view sql, std::string_view step) {
  auto r = db.db().Exec(sql);
  if (!r.ok()) return wyrerr::New(wyrerr::ErrInitDBFailed, std::string(step), r.err());
  return nullptr;
}

wyrerr::Err RunSchema(const SqlDB& db, const std::vector<std::string>& sqls,
                      std::string_view step) {
  for (const auto& s : sqls) {
    if (auto err = RunSchema(db, s, step)) return err;
  }
  return nullptr;
}

wyrerr::Err StartJournal(SqlDB& db, const JournalStart& j) {
  wyrerr::Err err = RunSchema(db, j.create, j.createFailed);
  if (!err) err = RunSchema(db, j.migrate, j.migrateFailed);
  for (const StartStep& st : j.steps) {
    if (err) break;
    wyrerr::Err e = st.run(db);
    if (e && !st.failed.empty())
      err = wyrerr::New(wyrerr::ErrInitDBFailed, std::string(st.failed), e);
  }
  for (const StartPrep& p : j.preps) {
    if (err) break;
    if (wyrerr::Err e = db.Prepare(p.slot, p.sql, p.sql)) {
      err = wyrerr::New(wyrerr::ErrInitDBFailed, vfmt::Sprintf(p.failed, p.sql), e);
    }
  }
  if (err) qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Debugf("%s", j.failedLine);
  return err;
}

std::string DropTriggerSQL(const TimeTrigger& t) {
  return vfmt::Sprintf(
      "IF EXISTS (SELECT * FROM sys.triggers WHERE name='%s') BEGIN DROP TRIGGER %s END", t.name,
      t.name);
}

std::string CreateTriggerSQL(const TimeTrigger& t) {
  return vfmt::Sprintf(
      "CREATE TRIGGER %s ON %s AFTER UPDATE AS SET NOCOUNT ON; UPDATE t set %s=GETDATE() FROM %s "
      "AS t INNER JOIN INSERTED AS i on t.%s = i.%s",
      t.name, t.table, t.column, t.table, t.key, t.key);
}

wyrerr::Err ManageTimeTrigger(const SqlDB& db, const TimeTrigger& t) {
  if (!db.IsMSSQL()) return nullptr;
  if (auto r = db.db().Exec(DropTriggerSQL(t)); !r.ok()) return r.err();
  if (auto r = db.db().Exec(CreateTriggerSQL(t)); !r.ok()) return r.err();
  return nullptr;
}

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
