/*
 * Brings a SqlDB handle up and down and carries its prepared statements and inserts. Init takes a
 * snapshot of the shared options, turns it into connection strings, creates the database through a
 * short-lived server-level pool, opens the handle's own pool and then runs the two journal tables
 * in order. The journals receive the handle, whose statement table is indexed by process-wide slot
 * numbers. Fini undoes all this, and Init calls it itself when a journal fails. The insert helpers
 * return the new row's id in both dialects.
 */
#include "microservices/common/db/wyrsql/wyrsql.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "microservices/common/db/wyrsql/internal/connect.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "shared/qlog/qlog.h"

namespace wyrsql {

using internal::buildConnectionString;
using internal::checkTLSProfile;
using internal::ConnParams;
using internal::dialectOf;
using internal::freeTDSConf;
using internal::getCreateDBQuery;
using internal::isSecure;
using internal::makeTLSProfile;
using internal::removeFreeTDSConf;
using internal::switchHostNameWithIp;
using internal::TLSProfile;
using internal::writeFreeTDSConf;

namespace {

// A null error gives "<nil>", so the result can be handed to a log format without a check first.
std::string Text(const wyrerr::Err& e) { return e ? e->Error() : std::string("<nil>"); }

// No error is attached to these fields, so the lines logged through them carry the error's text in
// the message.
const qlog::LogFields kDBLog{qlog::kModDatabase, qlog::kOpInit, nullptr};

// ---- options ----

std::mutex g_options_mu;
// Call with g_options_mu held, as the reference reaches the shared object itself. The
// function-local static builds the defaults at the first call, not during static initialisation.
InitOptions& OptionsRef() {
  static InitOptions o = DefaultInitOptions();
  return o;
}
// Returns a copy made under the lock, so a start that is already running keeps its settings when
// SetInitOptions is called meanwhile.
InitOptions CurrentOptions() {
  std::lock_guard l(g_options_mu);
  return OptionsRef();
}

// Slots take the next place in every handle's statement table.
constinit std::atomic<std::size_t> g_slotCount{0};

// ---- journals, in start order ----

struct Journal {
  wyrerr::Err (*start)(SqlDB&);
  // May be null for a journal with nothing to stop; Fini checks before the call.
  void (*stop)(SqlDB&);
  const char* ok;
  // When policyLine is false this is a format and needs one %s for the error's text; when true it
  // is logged as plain text.
  const char* failed;
  bool policyLine;  // the first three log with "POLICY" and the error as the entry's error
};

// StartJournals runs these from first to last and Fini stops them from last to first, so a new
// entry's place decides both.
const std::array<Journal, 7> kEngineJournals{{
    {internal::initCloudAccountJournal, internal::finiCloudAccountJournal,
     "Cloud account table initialization succeeded", "Cloud account table initialization failed",
     true},
    {internal::initAgentsListJournal, internal::finiAgentsListJournal,
     "Agent table initialization succeeded", "Agent table initialization failed", true},
    {internal::initPolicyJournal, internal::finiPolicyJournal,
     "Policy table initialization succeeded", "Policy table initialization failed", true},
    {internal::initTiersJournal, internal::finiCloudTiersJournal,
     "Init jobs list journal succeeded\n", "Init jobs list journal failed, %s\n", false},
    {internal::initRunHistoryJournal, internal::finiRunHistoryJournal,
     "Init run history journal succeeded\n", "Init run history journal failed, %s\n", false},
    {internal::initEncryptJournal, internal::finiEncryptJournal, "Init Encrypt journal succeeded\n",
     "Init Encrypt journal failed, %s\n", false},
    {internal::initIntegrityRunHistoryJournal, nullptr,
     "Init integrity tool run history journal succeeded\n",
     "Init integrity tool run history journal failed, %s\n", false},
}};

// Started only after all the engine journals. Fini stops this table first, and in the same order
// as it was started, not in reverse.
const std::array<Journal, 4> kCoreJournals{{
    {internal::initObjectJournal, internal::finiObjectJournal, "Init Object journal succeeded\n",
     "Init Object journal failed, %s\n", false},
    {internal::initChunkJournal, internal::finiChunkJournal, "Init Chunk journal succeeded\n",
     "Init Chunk journal failed, %s\n", false},
    {internal::initFileJournal, internal::finiFileJournal, "Init File journal succeeded\n",
     "Init File journal failed, %s\n", false},
    {internal::initMetadataJournal, internal::finiMetadataJournal,
     "Init Metadata journal succeeded\n", "Init Metadata journal failed, %s\n", false},
}};

// Stops at the first error and leaves the journals already started as they are; the caller has to
// run Fini.
template <std::size_t N>
wyrerr::Err StartJournals(SqlDB& db, const std::array<Journal, N>& journals) {
  for (const Journal& j : journals) {
    // Cancellation is looked at before each journal, not during one. A cancelled start takes the
    // same path as a failed one: the journal that was next logs its failed line with the cancel
    // error.
    wyrerr::Err err = db.InitCancelled() ? internal::InitCancelledErr() : j.start(db);
    if (j.policyLine) {
      qlog::LogFields f{qlog::kModPolicy, qlog::kOpInit, err};
      if (err) {
        f.Error(j.failed);
      } else {
        f.Debug(j.ok);
      }
    } else if (err) {
      kDBLog.Errorf(j.failed, Text(err));
    } else {
      kDBLog.Debugf(j.ok);
    }
    if (err) return err;
  }
  return nullptr;
}

// The connection string of the server (`database` empty) or of one
// database: the extra parameters asked first, then the host replaced.
wyrerr::Result<std::string> ConnectionString(const InitOptions& o, DatastoreType type,
                                             const DBCreds& creds, const std::string& database,
                                             bool secure, const TLSProfile& tls) {
  // Asked anew on each call, so one Init asks twice: for the server string and for the database
  // string.
  auto extra = o.getDBConnParam();
  if (!extra.ok()) {
    qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, extra.err()}.Errorf(
        "Error while getting database conn param: %s", Text(extra.err()));
    kDBLog.Errorf("Error while getting database connection string : %s", Text(extra.err()));
    return extra.err();
  }
  ConnParams p;
  p.type = type;
  p.address = creds.address;
  // Only the exact text "yes" turns the replacement on; anything else keeps the address as
  // configured.
  if (o.connectUsingIP() == "yes") {
    auto a = switchHostNameWithIp(creds.address, type, o.resolve);
    if (!a.ok()) return a.err();
    p.address = *a;
  }
  p.user = creds.user;
  p.password = creds.password;
  p.database = database;
  p.secure = secure;
  // Borrowed, not copied: `tls` has to outlive the buildConnectionString call below.
  p.tls = &tls;
  p.extra = *extra;
  auto conn = buildConnectionString(p);
  if (conn.ok() && secure && type == kMSSQL) {
    // The string names the section: it must be on disk before any pool opens.
    auto conf = freeTDSConf(p.address, o.mssqlTrust);
    // The section is made from p.address, after a possible switch to the IP, so it matches the
    // address in the string. A failure to build it and a failure to write it end the same way, and
    // the finished string is dropped.
    wyrerr::Err err = conf.ok() ? writeFreeTDSConf(*conf) : conf.err();
    if (err) {
      kDBLog.Errorf("Error while writing the FreeTDS configuration: %s", Text(err));
      return err;
    }
  }
  return conn;
}

// The first pool serves only the creation of the database.
struct ClosingPool {
  // Closed by the destructor, so the early returns in Init release it too, including the one where
  // Open failed and this is still a default-made DB.
  sqlclient::DB db;
  ~ClosingPool() { db.Close(); }
};

}  // namespace

// Gives the first address the system's resolver returns, in numeric form. No family is set in the
// hints, so that may be IPv4 or IPv6.
wyrerr::Result<std::string> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return wyrerr::Plain("lookup " + host + ": " + gai_strerror(rc));
  // Frees the list on both returns below; `buf` holds its own copy of the text by then.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  char buf[NI_MAXHOST];
  if (res == nullptr || getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0,
                                    NI_NUMERICHOST) != 0) {
    return wyrerr::Plain("lookup " + host + ": no such host");
  }
  return std::string(buf);
}

// Empty names and unset callbacks fall back to the defaults, so passing {} restores them. The
// remaining fields, such as schemaLocks, poolMaxOpen and poolWait, are taken as given. A handle
// already started is not touched; the next Init reads the new values.
void SetInitOptions(InitOptions options) {
  InitOptions d = DefaultInitOptions();
  if (options.database.empty()) options.database = d.database;
  if (!options.getDBCreds) options.getDBCreds = d.getDBCreds;
  if (!options.getDBSecureInfo) options.getDBSecureInfo = d.getDBSecureInfo;
  if (!options.getDBConnParam) options.getDBConnParam = d.getDBConnParam;
  if (!options.connectUsingIP) options.connectUsingIP = d.connectUsingIP;
  if (!options.resolve) options.resolve = d.resolve;
  if (options.mssqlTrust.empty()) options.mssqlTrust = d.mssqlTrust;
  std::lock_guard l(g_options_mu);
  OptionsRef() = std::move(options);
}

// The atomic counter is constant-initialised, so slots defined as globals in other source files
// can take their numbers before this file's dynamic initialisation. Numbers are not reused.
StmtSlot::StmtSlot(std::string_view name) : name_(name), index_(g_slotCount.fetch_add(1)) {}

// The process-wide handle, made at the first call but not connected; Init has to run before it can
// serve queries.
SqlDB& Instance() {
  static SqlDB db;
  return db;
}

// Failures before the journals clean up only what was opened so far; from the journals on, Fini
// does it. The order is fixed by what each step needs: the dialect before the strings, the
// database before the pool that names it, the pool before the journals.
wyrerr::Err SqlDB::Init() {
  const InitOptions o = CurrentOptions();

  // 1-3: settings and dialect.
  auto creds = o.getDBCreds();
  if (!creds.ok()) {
    kDBLog.Errorf("Error while getting datastore config, exiting, err: %s\n", Text(creds.err()));
    return creds.err();
  }
  const DatastoreType type = dialectOf(creds->address);
  auto sec = o.getDBSecureInfo();
  if (!sec.ok()) {
    kDBLog.Errorf("Error while getting database secure config: %s", Text(sec.err()));
    return sec.err();
  }
  // Set before any connection, because CreateDatabase reads the dialect from the handle and copies
  // the handle for its schema change.
  db_type_ = type;
  schema_locks_ = o.schemaLocks;
  const bool secure = isSecure(sec->secure);
  const TLSProfile tls = makeTLSProfile(*sec);

  // 4-5: server-level string; the TLS files are checked before any connection.
  auto serverStr = ConnectionString(o, type, *creds, "", secure, tls);
  if (!serverStr.ok()) return serverStr.err();
  if (secure && type == kMySQL) {
    if (auto err = checkTLSProfile(tls)) return err;
  }

  // 6-7: create the database when missing.
  {
    // The inner block closes this pool before the handle's own pool is opened.
    ClosingPool first;
    auto opened = sqlclient::DB::Open(*serverStr);
    if (!opened.ok()) {
      kDBLog.Errorf("Failed to open a database connection. %s\n", Text(opened.err()));
      return opened.err();
    }
    first.db = *opened;
    // At most one open connection and no idle one kept, enough for the single task of this pool.
    first.db.SetLimits(sqlclient::PoolLimits{std::chrono::seconds(0), 0, 1});
    if (auto err = CreateDatabase(first.db, o.database)) {
      kDBLog.Errorf("Unable to create Database %s, %s\n", o.database, Text(err));
      return err;
    }
  }

  // 8-11: the handle's pool.
  auto dbStr = ConnectionString(o, type, *creds, o.database, secure, tls);
  if (!dbStr.ok()) return dbStr.err();
  auto pool = sqlclient::DB::Open(*dbStr);
  if (!pool.ok()) {
    kDBLog.Errorf("Error opening DB, %s\n", Text(pool.err()));
    return pool.err();
  }
  db_ = *pool;
  database_ = o.database;
  db_.SetLimits(sqlclient::PoolLimits{std::chrono::seconds(300), 10, o.poolMaxOpen, o.poolWait});
  // A database that does not answer ends the start here, before any journal runs. The handle goes
  // back to an empty DB, so no closed pool stays behind in it.
  if (auto err = db_.Ping()) {
    kDBLog.Errorf("Error opening DB, %s\n", Text(err));
    db_.Close();
    db_ = sqlclient::DB();
    return err;
  }
  kDBLog.Debugf("Successfully opened SQL package\n");
  // SQL Server gets a second pool on the same string, with limits of its own, for layout work.
  // With MySQL layout_db_ stays unset.
  if (type == kMSSQL) {
    auto layout = sqlclient::DB::Open(*dbStr);
    if (!layout.ok()) {
      kDBLog.Errorf("Error opening DB, %s\n", Text(layout.err()));
      db_.Close();
      db_ = sqlclient::DB();
      return layout.err();
    }
    layout->SetLimits(internal::LayoutPoolLimits(o.poolWait));
    layout_db_ = *layout;
  }

  // 13: the journals, in their fixed order.
  if (auto err = StartJournals(*this, kEngineJournals)) {
    kDBLog.Errorf("Init policy journals failed, %s\n", Text(err));
    Fini();
    return err;
  }
  if (auto err = StartJournals(*this, kCoreJournals)) {
    kDBLog.Errorf("Init Core journals failed, %s\n", Text(err));
    Fini();
    return err;
  }
  kDBLog.Infof("Init Core journals succeeded\n");
  return nullptr;
}

// Does nothing when there is no layout pool, so it may be called before Fini, which calls it
// again.
void SqlDB::CloseLayoutDB() {
  if (!layout_db_) return;
  layout_db_->Close();
  layout_db_.reset();
}

wyrerr::Err SqlDB::CreateDatabase(const sqlclient::DB& server, const std::string& name) const {
  // The same rules as the journals' changes, on the server-level pool.
  SqlDB s = *this;
  // Only the copy is pointed at the server pool; this handle's own pools stay as they were.
  s.db_ = server;
  s.layout_db_ = server;  // which keeps no idle connection either
  // Outside SQL Server the schema list is asked first: a count of 1 returns without any change, 0
  // goes on to the creation. The row ends with this block, before the change needs the pool's only
  // connection.
  if (!IsMSSQL()) {
    std::int64_t n = 0;
    auto row = server.QueryRow(
        "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", name);
    if (wyrerr::Err err = row.Scan(&n)) return err;
    if (n != 0) return nullptr;
  }
  return internal::ApplySchemaChange(s, {"", getCreateDBQuery(db_type_, name)});
}

// Order matters: journals stop while the pool is still open, then the remaining statements close,
// then the pools. The FreeTDS file goes last, since the secure SQL Server string refers to a
// section in it. The members are left empty, so a second call finds nothing more to close.
void SqlDB::Fini() {
  kDBLog.Debugf("Closing out DB\n");
  for (const Journal& j : kCoreJournals) {
    if (j.stop != nullptr) j.stop(*this);
  }
  for (auto it = kEngineJournals.rbegin(); it != kEngineJournals.rend(); ++it) {
    if (it->stop != nullptr) it->stop(*this);
  }
  for (sqlclient::Stmt& s : stmts_) s.Close();
  stmts_.clear();
  CloseLayoutDB();
  db_.Close();
  db_ = sqlclient::DB();
  removeFreeTDSConf();
}

// Wraps the client's error in ErrDBAccessFailed and keeps it as the cause, whereas Prepare passes
// it on unchanged.
wyrerr::Result<sqlclient::Tx> SqlDB::Begin() const {
  auto tx = db_.Begin();
  if (!tx.ok()) {
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Creating a transaction failed", tx.err());
  }
  return std::move(tx).value();
}

wyrerr::Err SqlDB::Prepare(const StmtSlot& slot, std::string_view mysql, std::string_view mssql,
                           std::span<const sqlclient::Value> like) {
  auto st = db_.Prepare(std::string(Pick(mysql, mssql)), like);
  if (!st.ok()) return st.err();
  // The table grows on demand: with 3 places and a slot numbered 5 it becomes 6 long, and places 3
  // and 4 hold empty statements. Growing may move the elements, so a reference from Stmt() must
  // not be kept across a Prepare.
  if (stmts_.size() <= slot.index_) stmts_.resize(slot.index_ + 1);
  stmts_[slot.index_] = *st;
  return nullptr;
}

// Empties the place but does not erase it, because the other slots' numbers are positions in this
// table. The slot can be prepared again afterwards; one that was never prepared is ignored.
void SqlDB::CloseStmt(const StmtSlot& slot) {
  if (slot.index_ >= stmts_.size()) return;
  stmts_[slot.index_].Close();
  stmts_[slot.index_] = sqlclient::Stmt();
}

// A slot beyond the table yields a shared empty statement instead of an out-of-range read.
const sqlclient::Stmt& SqlDB::Stmt(const StmtSlot& slot) const {
  static const sqlclient::Stmt kNone;
  return slot.index_ < stmts_.size() ? stmts_[slot.index_] : kNone;
}

namespace {

// Has to travel in the same batch as the insert: SCOPE_IDENTITY() sees only identities made in its
// own scope, so a separate batch would not get this row's id.
constexpr std::string_view kScopeIdentity = "; select SCOPE_IDENTITY()";

// Takes the query's result unchecked, so a failed query and a failed read of the id share one log
// line and one return.
wyrerr::Result<std::int64_t> ReadNewID(wyrerr::Result<sqlclient::Rows> rows) {
  wyrerr::Err err = rows.err();
  std::int64_t id = 0;
  if (!err) {
    sqlclient::Row row(std::move(rows).value());
    err = row.Scan(&id);
  }
  if (err) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Error(
        "Error while inserting data in mssql and getting the last insert id");
    return err;
  }
  return id;
}

}  // namespace

// Nothing is appended here, so the SQL Server text given to Prepare must itself return the new id
// as the first column of its row. On the other branch the error is returned without a log line,
// unlike in the two helpers below.
wyrerr::Result<std::int64_t> SqlDB::InsertWrapperStmtArgs(
    const StmtSlot& stmt, std::span<const sqlclient::Value> args) const {
  if (IsMSSQL()) return ReadNewID(Stmt(stmt).QueryArgs(std::nullopt, args));
  auto r = Stmt(stmt).ExecArgs(args);
  if (!r.ok()) return r.err();
  return r->last_insert_id;
}

wyrerr::Result<std::int64_t> SqlDB::InsertWrapperQueryArgs(
    std::string_view sql, std::span<const sqlclient::Value> args) const {
  if (IsMSSQL()) {
    // The insert comes back as a query whose one row is the id; for the other dialect the id
    // arrives with the result of the execution.
    return ReadNewID(
        db_.QueryArgs(std::nullopt, std::string(sql) + std::string(kScopeIdentity), args));
  }
  auto r = db_.ExecArgs(sql, args);
  if (!r.ok()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, r.err()}.Error("Error while inserting data");
    return r.err();
  }
  return r->last_insert_id;
}

// Runs on the caller's transaction and neither commits nor rolls back, also on error; ending `tx`
// stays with the caller.
wyrerr::Result<std::int64_t> SqlDB::InsertWrapperTxArgs(
    sqlclient::Tx& tx, std::string_view sql, std::span<const sqlclient::Value> args) const {
  if (IsMSSQL()) {
    return ReadNewID(tx.QueryArgs(std::string(sql) + std::string(kScopeIdentity), args));
  }
  auto r = tx.ExecArgs(sql, args);
  if (!r.ok()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, r.err()}.Error("Error while inserting data");
    return r.err();
  }
  return r->last_insert_id;
}

}  // namespace wyrsql
