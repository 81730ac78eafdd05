#pragma once
// Schema rules of the start steps, per dialect: tables created when
// missing, columns added when missing, views replaced, and the SQL Server
// triggers that keep a modify-time or time column current. The *SQL
// builders give statement text only; the Run/Ensure forms execute it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql::internal {

// MySQL/MariaDB: "CREATE TABLE IF NOT EXISTS t (body)"; SQL Server:
// "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='t' AND xtype='U')
// BEGIN CREATE TABLE t (body) END".
std::string CreateTableIfMissingSQL(DatastoreType type, std::string_view table,
                                    std::string_view body);
// MySQL/MariaDB: "ALTER TABLE t ADD COLUMN IF NOT EXISTS c definition";
// SQL Server: the ALTER TABLE inside a test of INFORMATION_SCHEMA.COLUMNS.
std::string AddColumnIfMissingSQL(DatastoreType type, std::string_view table,
                                  std::string_view column, std::string_view definition);
// The statements that (re)create a view, in order: MySQL/MariaDB one
// "CREATE OR REPLACE VIEW v AS select"; SQL Server the drop when present,
// then "CREATE VIEW v AS select" (which must open its own batch).
std::vector<std::string> ReplaceViewSQL(DatastoreType type, std::string_view view,
                                        std::string_view select);

// Executes one schema statement; a failure is ErrInitDBFailed with `step`
// as its message and the driver's error beneath.
wyrerr::Err RunSchema(const SqlDB& db, std::string_view sql, std::string_view step);
// Executes the statements in order, stopping at the first failure.
wyrerr::Err RunSchema(const SqlDB& db, const std::vector<std::string>& sqls, std::string_view step);

// ---- the start step of a service table ----

// A step after the migration (triggers, a view). Its failure is
// ErrInitDBFailed with `failed` as the message; with `failed` empty the
// failure is ignored.
struct StartStep {
  wyrerr::Err (*run)(const SqlDB& db);
  std::string_view failed;
};
// A statement the start step prepares; `failed` is a format that takes
// the statement's text.
struct StartPrep {
  const StmtSlot& slot;
  std::string_view sql;
  std::string_view failed;
};
struct JournalStart {
  std::string_view create;
  std::string_view createFailed;
  std::string_view migrate;
  std::string_view migrateFailed;
  std::span<const StartStep> steps;
  std::span<const StartPrep> preps;
  std::string_view failedLine;  // the debug line of a failed start
};
// Creates the table, migrates it, runs the steps and prepares the
// statements, in that order; the first failure ends it, each as
// ErrInitDBFailed with the driver's error beneath.
wyrerr::Err StartJournal(SqlDB& db, const JournalStart& j);

// ---- SQL Server modify-time triggers ----

struct TimeTrigger {
  std::string_view name;    // "agents_modifytime_trigger"
  std::string_view table;   // "policy_agents"
  std::string_view column;  // "modifytime"
  std::string_view key;     // "id"
};
// "IF EXISTS (SELECT * FROM sys.triggers WHERE name='n') BEGIN DROP
// TRIGGER n END".
std::string DropTriggerSQL(const TimeTrigger& t);
// The trigger sets the column to GETDATE() on the updated rows. NOCOUNT
// keeps its own update out of the row count the caller's UPDATE reports.
std::string CreateTriggerSQL(const TimeTrigger& t);
// MySQL/MariaDB: nothing. SQL Server: drops and re-creates the trigger;
// the driver's error as it came.
wyrerr::Err ManageTimeTrigger(const SqlDB& db, const TimeTrigger& t);

inline constexpr TimeTrigger kCloudAccountTrigger{"cloudaccounts_modifytime_trigger",
                                                  "policy_cloudaccounts", "modifytime", "id"};
inline constexpr TimeTrigger kAgentTrigger{"agents_modifytime_trigger", "policy_agents",
                                           "modifytime", "id"};
inline constexpr TimeTrigger kPoliciesTrigger{"policies_modifytime_trigger", "policy_policies",
                                              "modifytime", "id"};
inline constexpr TimeTrigger kTierTrigger{"policytier_modifytime_trigger", "policy_tiers",
                                          "modifytime", "id"};
inline constexpr TimeTrigger kChunkTrigger{"chunkjournal_time_trigger", "core_chunk_journal",
                                           "time", "chunkid"};
inline constexpr TimeTrigger kMetadataTrigger{"metajournal_time_trigger", "core_metadata_journal",
                                              "time", "fileid"};

wyrerr::Err managePolicyCloudAccountTriggers(const SqlDB& db);
wyrerr::Err managePolicyAgentTriggers(const SqlDB& db);
wyrerr::Err managePoliciesTriggers(const SqlDB& db);
wyrerr::Err managePolicyTierTriggers(const SqlDB& db);
wyrerr::Err manageCoreChunkTriggers(const SqlDB& db);
wyrerr::Err manageCoreMetadataJournalTriggers(const SqlDB& db);

}  // namespace wyrsql::internal
