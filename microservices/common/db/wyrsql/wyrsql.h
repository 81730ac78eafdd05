#pragma once
// The database layer: the process's one handle (`SqlDB`, reached through
// `Instance()`) on the database "QORCore", on MySQL/MariaDB or SQL Server.
//
// How a journal is written (every journal of this package follows it):
// - Files of its own: <journal>.h declares its operations, <journal>.cc
//   defines them and its start/stop steps. Beside them a journal adds two
//   lines to the core: its steps' declarations in internal/journals.h and
//   its row in the journal table of wyrsql.cc (kEngineJournals or
//   kCoreJournals, with the log lines of its start), which Init starts in
//   order and Fini stops.
// - Operations are free functions of namespace wyrsql taking the handle
//   first, e.g.
//     wyrerr::Result<qalmsg::DbAgent> FindByAgentIDInAgentsListJournal(
//         const SqlDB& db, std::string_view agentID);
//   Transactions are passed as `sqlclient::Tx&` (or `sqlclient::Tx*` where
//   the transaction may be absent).
// - Prepared statements: a `StmtSlot` at namespace scope in the journal's
//   .cc names one; `db.Prepare(slot, mysql, mssql, like)` in the start
//   step prepares it on that handle (`like`: its arguments' types), `db.Stmt(slot)` runs it, and
//   `db.CloseStmt(slot)` in the stop step closes it (the handle's Fini
//   closes any of its own left; other handles keep theirs).
// - Text that differs by dialect: `db.Pick(mysqlText, mssqlText)`; schema
//   statements through internal/schema.h.
// - Times: written with `ToDBTime(t)`, read into
//   `std::optional<sqlclient::DateTime>` and turned into a `NullTime`
//   (internal/nulltime.h).
// - Failures: `wyrerr::New(code, message, driverErr)`, logged by the
//   operation itself before it returns.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/datastore.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// How long a schema change of a start step waits for a lock that another
// session holds (an open transaction that read the table, say), and how
// often it is tried before the start fails. The wait is short so that the
// statement never keeps the readers of a live instance, which queue behind
// it, waiting for long.
struct SchemaLockWait {
  std::chrono::seconds wait{2};
  int tries = 3;
  std::chrono::milliseconds pause{2000};  // between two tries
};

// The handle's pool: at most this many connections open, and a call that
// finds them all in use waits this long for one, then fails (its journal's
// database error), so that requests and background passes are answered
// while connections are held elsewhere.
inline constexpr int kPoolMaxOpen = 150;
inline constexpr std::chrono::milliseconds kPoolWait{5000};

inline constexpr std::string_view kSystemTrust = "system";

// Where Init takes its settings from. The defaults are production's: the
// database settings of the configuration store, the environment and the
// system resolver; tests replace them.
struct InitOptions {
  std::string database{kDatabaseName};
  std::function<wyrerr::Result<DBCreds>()> getDBCreds;
  std::function<wyrerr::Result<DBSecureInfo>()> getDBSecureInfo;
  std::function<wyrerr::Result<std::string>()> getDBConnParam;
  // The value of CONNECT_DB_USING_IP ("" when unset).
  std::function<std::string()> connectUsingIP;
  Resolver resolve;
  SchemaLockWait schemaLocks;
  // The pool's cap and wait; tests lower them.
  int poolMaxOpen = kPoolMaxOpen;
  std::chrono::milliseconds poolWait = kPoolWait;
  // What FreeTDS checks a secure SQL Server's certificate against: "system",
  // the operating system's trust store; a test names its own CA file.
  std::string mssqlTrust{kSystemTrust};
};
InitOptions DefaultInitOptions();
// Replaces the options of later Init calls; fields left empty keep the
// defaults.
void SetInitOptions(InitOptions options);

// Names one prepared statement of a journal. Define it at namespace scope in
// the journal's .cc; the statement itself lives in the handle it was
// prepared on (`SqlDB::Stmt`), from the start step until that handle's Fini.
class StmtSlot {
 public:
  explicit StmtSlot(std::string_view name);
  StmtSlot(const StmtSlot&) = delete;
  StmtSlot& operator=(const StmtSlot&) = delete;

  const std::string& name() const { return name_; }

 private:
  friend class SqlDB;
  std::string name_;
  std::size_t index_;  // its place in every handle's statement table
};

class SqlDB {
 public:
  // Opens the database and starts every journal; the first failure ends it.
  wyrerr::Err Init();
  // Stops the journals and closes the pool; harmless when not open.
  void Fini();
  // Makes an Init in progress on this handle (or its copies) give up at its
  // next step or lock wait, and any later one at once. Any task may call it.
  void CancelInit() const { cancelled_->store(true); }
  bool InitCancelled() const { return cancelled_->load(); }

  // A transaction owned by the caller, who commits or rolls it back.
  wyrerr::Result<sqlclient::Tx> Begin() const;

  // The new row id of an insert; on failure the driver's error as it came,
  // which the journal wraps in its own code.
  template <class... A>
  wyrerr::Result<std::int64_t> InsertWrapperStmt(const StmtSlot& stmt, const A&... a) const {
    auto v = sqlclient::PackArgs(a...);
    return InsertWrapperStmtArgs(stmt, v);
  }
  template <class... A>
  wyrerr::Result<std::int64_t> InsertWrapperQuery(std::string_view sql, const A&... a) const {
    auto v = sqlclient::PackArgs(a...);
    return InsertWrapperQueryArgs(sql, v);
  }
  template <class... A>
  wyrerr::Result<std::int64_t> InsertWrapperTx(sqlclient::Tx& tx, std::string_view sql,
                                               const A&... a) const {
    auto v = sqlclient::PackArgs(a...);
    return InsertWrapperTxArgs(tx, sql, v);
  }
  wyrerr::Result<std::int64_t> InsertWrapperStmtArgs(const StmtSlot& stmt,
                                                     std::span<const sqlclient::Value> args) const;
  wyrerr::Result<std::int64_t> InsertWrapperQueryArgs(std::string_view sql,
                                                      std::span<const sqlclient::Value> args) const;
  wyrerr::Result<std::int64_t> InsertWrapperTxArgs(sqlclient::Tx& tx, std::string_view sql,
                                                   std::span<const sqlclient::Value> args) const;

  DatastoreType dbType() const { return db_type_; }
  bool IsMSSQL() const { return db_type_ == kMSSQL; }
  std::string_view Pick(std::string_view mysql, std::string_view mssql) const {
    return IsMSSQL() ? mssql : mysql;
  }
  // The pool; copies share it.
  const sqlclient::DB& db() const { return db_; }
  // The pool that the layout changes run on (internal/schema.h): on
  // MySQL/MariaDB the handle's own. On SQL Server a change sets a lock
  // time-out for its batch, and a batch cut short (a deadlock victim, a
  // cancel) leaves it set on its connection; so Init gives the changes a
  // pool of their own that keeps no idle connection, kept until Fini for
  // whoever changes the layout later, and none of its connections reaches
  // the handle's pool. nullptr on a SQL Server handle without one (tests):
  // its changes fail.
  const sqlclient::DB* layoutDB() const {
    if (layout_db_) return &*layout_db_;
    return IsMSSQL() ? nullptr : &db_;
  }
  // The database the pool works in ("QORCore" outside tests).
  const std::string& database() const { return database_; }

  // Prepares the dialect's text into this handle's statement of the slot;
  // the driver's error as it came. `like` holds one value per "?" of the
  // type its runs bind (sqlclient::DB::Prepare), so that SQL Server
  // compiles it here as it will run it. Start steps only: no task may use
  // the handle while its statements are prepared or closed.
  wyrerr::Err Prepare(const StmtSlot& slot, std::string_view mysql, std::string_view mssql,
                      std::span<const sqlclient::Value> like);
  void CloseStmt(const StmtSlot& slot);
  // This handle's statement of the slot; one that fails as closed when the
  // slot was not prepared here (or is closed).
  const sqlclient::Stmt& Stmt(const StmtSlot& slot) const;

  const SchemaLockWait& schemaLocks() const { return schema_locks_; }
  void SetSchemaLockWait(const SchemaLockWait& w) { schema_locks_ = w; }

  // Tests: a handle on a pool opened elsewhere, without the journals.
  void SetForTest(DatastoreType type, sqlclient::DB db,
                  std::string database = std::string(kDatabaseName)) {
    db_type_ = type;
    db_ = std::move(db);
    database_ = std::move(database);
  }
  // Tests: the layout changes on a pool of their own (nullopt: the handle's).
  void SetLayoutDBForTest(std::optional<sqlclient::DB> db) { layout_db_ = std::move(db); }

 private:
  // Creates the database on the server-level pool unless it exists.
  wyrerr::Err CreateDatabase(const sqlclient::DB& server, const std::string& name) const;
  void CloseLayoutDB();

  DatastoreType db_type_ = kMySQL;
  sqlclient::DB db_;
  std::optional<sqlclient::DB> layout_db_;  // SQL Server, from Init to Fini
  std::string database_{kDatabaseName};
  std::vector<sqlclient::Stmt> stmts_;  // by StmtSlot::index_
  SchemaLockWait schema_locks_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// The process's one handle, made on first use.
SqlDB& Instance();

}  // namespace wyrsql
