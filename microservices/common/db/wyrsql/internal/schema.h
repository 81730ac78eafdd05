#pragma once
// Schema rules of the start steps, per dialect: tables created when
// missing, columns added when missing, views replaced, and the SQL Server
// triggers that keep a modify-time or time column current. The *SQL
// builders give statement text only; the Run/Ensure forms execute it.

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql::internal {

// SQL Server: "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='t' AND
// xtype='U') BEGIN statement END", the statement run only while the table
// is missing; IfTableExistsSQL the same with "IF EXISTS".
std::string IfTableMissingSQL(std::string_view table, std::string_view statement);
std::string IfTableExistsSQL(std::string_view table, std::string_view statement);
// MySQL/MariaDB: "CREATE TABLE IF NOT EXISTS t (body)"; SQL Server:
// "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='t' AND xtype='U')
// BEGIN CREATE TABLE t (body) END".
std::string CreateTableIfMissingSQL(DatastoreType type, std::string_view table,
                                    std::string_view body);
// MySQL/MariaDB: "ALTER TABLE t ADD COLUMN IF NOT EXISTS c definition";
// SQL Server: the ALTER TABLE inside a test of INFORMATION_SCHEMA.COLUMNS.
std::string AddColumnIfMissingSQL(DatastoreType type, std::string_view table,
                                  std::string_view column, std::string_view definition);
// The statement that (re)creates a view: MySQL/MariaDB "CREATE OR REPLACE
// VIEW v AS select"; SQL Server one batch that drops and re-creates the
// view unless its stored text is already "CREATE VIEW v AS select".
std::string ReplaceViewSQL(DatastoreType type, std::string_view view, std::string_view select);

// ---- changes of the layout ----
//
// A start on a database whose layout is current runs no schema statement:
// each change first asks the catalogue whether it is made. A schema
// statement takes the metadata lock of its table, and while it waits for
// it every later reader of that table waits behind it, in every instance
// on the database; so a change that must run waits for the lock only
// briefly (SchemaLockWait), and is tried again a few times.

// One change. MySQL/MariaDB: `done` is a condition on the catalogue of the
// current database (the builders below), true once the change is made;
// `change` runs only when it is false, and always when `done` is empty.
// SQL Server: `done` is not looked at; `change` is a batch whose own IFs
// test the catalogue, and those tests are asked first (PendingChangeSQL).
struct SchemaChange {
  std::string done;
  std::string change;
};

// SQL Server: the guards of a batch made of guarded blocks ("IF condition
// BEGIN ... END", one or more) as one query that answers 1 when a block
// would run: "SELECT CASE WHEN (c1) OR (c2) THEN 1 ELSE 0 END". Empty when
// the batch has a statement outside a guard; it then always runs.
std::string PendingChangeSQL(std::string_view batch);

// Conditions for `done` (MySQL/MariaDB), each true or false in a SELECT.
std::string TableExists(std::string_view table);
// Every one of `columns` is in the table.
std::string ColumnsExist(std::string_view table, std::initializer_list<std::string_view> columns);
// The column is in the table and its row of information_schema.COLUMNS
// meets `condition` (e.g. "DATA_TYPE = 'int'").
std::string ColumnIs(std::string_view table, std::string_view column, std::string_view condition);
std::string IndexExists(std::string_view table, std::string_view index);
// The view has the columns `columns` (names joined by ",") in that order
// and its definition holds `mark` (the server keeps only its own rewriting
// of a view's text, so the text itself cannot be compared).
std::string ViewIs(std::string_view view, std::string_view columns, std::string_view mark);

// The change as sent: MySQL/MariaDB under "SET STATEMENT lock_wait_timeout=
// ..., innodb_lock_wait_timeout=... FOR"; SQL Server between "SET
// LOCK_TIMEOUT ms;" and "; SET LOCK_TIMEOUT -1", so that a batch run to
// its end leaves no time-out on its connection (one cut short does: hence
// the layout pool, SqlDB::layoutDB).
std::string WithLockWait(DatastoreType type, std::chrono::seconds wait, std::string_view change);

// The limits of a layout pool (SqlDB::layoutDB): no idle connection, so
// each change runs on a connection that is closed after it.
sqlclient::PoolLimits LayoutPoolLimits(std::chrono::milliseconds wait);

// Runs the change unless it is made: the catalogue asked on the handle's
// pool, the change sent on its layout pool (SqlDB::layoutDB; without one
// the change fails and nothing is sent). Tried `tries` times while the
// lock wait runs out, then that failure; the driver's error as it came. An
// Init cancelled meanwhile ends it at its next try.
wyrerr::Err ApplySchemaChange(const SqlDB& db, const SchemaChange& c);
// The same; a failure is ErrInitDBFailed with `step` as its message and the
// error beneath.
wyrerr::Err RunSchema(const SqlDB& db, const SchemaChange& c, std::string_view step);

// The failure of a step that stopped because Init was cancelled.
wyrerr::Err InitCancelledErr();

// ---- the start step of a service table ----

// A step after the migration (triggers, a view). Its failure is
// ErrInitDBFailed with `failed` as the message; with `failed` empty the
// failure is ignored.
struct StartStep {
  wyrerr::Err (*run)(const SqlDB& db);
  std::string_view failed;
};
// A statement the start step prepares; `failed` is a format that takes
// the statement's text; `like` its arguments' types (SqlDB::Prepare).
struct StartPrep {
  const StmtSlot& slot;
  std::string_view sql;
  std::string_view failed;
  std::span<const sqlclient::Value> like;
};
struct JournalStart {
  std::string_view create;
  std::string_view createFailed;
  std::string_view migrate;
  std::string_view migrateFailed;
  std::span<const StartStep> steps;
  std::span<const StartPrep> preps;
  std::string_view failedLine;  // the debug line of a failed start
  // MySQL/MariaDB: the table `create` makes, and the condition that the
  // migration is made (SchemaChange::done); empty: run the statement.
  std::string_view table = {};
  std::string_view migrateDone = {};
};
// Creates the table, migrates it, runs the steps and prepares the
// statements, in that order, each change only when the catalogue says it
// is not made; the first failure ends it, each as ErrInitDBFailed with the
// driver's error beneath.
wyrerr::Err StartJournal(SqlDB& db, const JournalStart& j);

// ---- SQL Server modify-time triggers ----

struct TimeTrigger {
  std::string_view name;    // "agents_modifytime_trigger"
  std::string_view table;   // "policy_agents"
  std::string_view column;  // "modifytime"
  std::string_view key;     // "id"
};
// The trigger's text: it sets the column to GETDATE() on the updated rows.
// NOCOUNT keeps its own update out of the row count the caller's UPDATE
// reports.
std::string CreateTriggerSQL(const TimeTrigger& t);
// One batch that drops and re-creates the trigger unless its stored text
// is already CreateTriggerSQL's.
std::string ReplaceTriggerSQL(const TimeTrigger& t);
// MySQL/MariaDB: nothing. SQL Server: re-creates the trigger when it is
// missing or differs; the driver's error as it came.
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
