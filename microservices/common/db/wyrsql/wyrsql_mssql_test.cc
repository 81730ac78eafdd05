// The SQL Server dialect through FreeTDS's ODBC driver, against the
// loopback stand-in (testing/tdsfake): the whole start, its login, a
// journal operation of each kind and the retries of a layout change, as
// the wire carries them. The stand-in answers from the scripts below and
// evaluates no SQL, so what a real server would refuse is not seen here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/internal/connect.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrtime/wyrtime.h"
#include "testing/tdsfake/tdsfake.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

using namespace std::chrono_literals;
using tdsfake::Answer;
using tdsfake::Kind;
using tdsfake::ProcIs;
using tdsfake::Request;
using tdsfake::SqlHas;
using tdsfake::Type;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;
using wyrtest::HasText;
using wyrtest::IsOk;
using wyrtest::LogCapture;

constexpr char kUser[] = "wyr_sa";
constexpr char kPassword[] = "s3cr;et={1";
constexpr char kChanging[] = "Changing the database layout";

// Init's settings for the stand-in: the address form of the SQL Server
// dialect ("server=...;port=..."), its user and password.
InitOptions StandInOptions(const tdsfake::Server& db, std::string secure = "no") {
  InitOptions o;
  const DBCreds creds{"server=127.0.0.1;port=" + std::to_string(db.Port()), kUser, kPassword};
  o.getDBCreds = [creds]() -> wyrerr::Result<DBCreds> { return creds; };
  o.getDBSecureInfo = [secure]() -> wyrerr::Result<DBSecureInfo> {
    return DBSecureInfo{secure, "", "", ""};
  };
  o.getDBConnParam = []() -> wyrerr::Result<std::string> { return std::string(); };
  o.connectUsingIP = [] { return std::string(); };
  o.schemaLocks.pause = 0ms;
  return o;
}

const FileJournalsSchemaSQL kFiles = FileJournalsSchema(kMSSQL);
constexpr char kCascadeKey[] = "FK__core_file__chunk__2A4B4B5E";

// The catalogue as a database without the layout ("missing": every guard
// answers that its block must run, and the file journal still has its
// old cascading key) or with it ("made").
void ScriptCatalogue(tdsfake::Server& db, bool missing) {
  db.On(SqlHas("SELECT CASE WHEN "), Answer().Rows({{"", Type::kInt}}, {{missing ? 1 : 0}}));
  std::vector<std::vector<tdsfake::Value>> key;
  if (missing) key.push_back({kCascadeKey});
  db.On([](const Request& r) { return r.sql == kFiles.findCascadeKey; },
        Answer().Rows({{"CONSTRAINT_NAME", Type::kNVarChar, 128}}, key));
}

// The layout changes of the start, in its order: each journal's texts as
// its text test pins them.
std::vector<std::string> StartChanges() {
  const CloudAccountsSchemaSQL accounts = CloudAccountsSchema(kMSSQL);
  const AgentsSchemaSQL agents = AgentsSchema(kMSSQL);
  const PoliciesSchemaSQL policies = PoliciesSchema(kMSSQL);
  const TiersSchemaSQL tiers = TiersSchema(kMSSQL);
  const RunHistorySchemaSQL runs = RunHistorySchema(kMSSQL);
  const EncryptSchemaSQL enc = EncryptSchema(kMSSQL);
  using internal::ReplaceTriggerSQL;
  std::vector<std::string> c = {
      internal::getCreateDBQuery(kMSSQL, kDatabaseName),
      accounts.create,
      accounts.migrate,
      ReplaceTriggerSQL(internal::kCloudAccountTrigger),
      agents.create,
      agents.migrate,
      ReplaceTriggerSQL(internal::kAgentTrigger),
      policies.create,
      policies.migrate,
      ReplaceTriggerSQL(internal::kPoliciesTrigger),
      tiers.create,
      tiers.migrate,
      ReplaceTriggerSQL(internal::kTierTrigger),
      tiers.view,
      runs.create,
      runs.migrate,
      runs.view,
      enc.createJournal,
      enc.createPool,
      enc.createPolicy,
      IntegritySchema(kMSSQL).create,
      kFiles.createObject,
  };
  c.insert(c.end(), kFiles.objectIndexes.begin(), kFiles.objectIndexes.end());
  c.push_back(kFiles.createChunk);
  c.push_back(ReplaceTriggerSQL(internal::kChunkTrigger));
  c.push_back(kFiles.createFile);
  return c;
}
std::vector<std::string> FileChangesAfterTheKey() {
  std::vector<std::string> c = {kFiles.renameOffset};
  c.insert(c.end(), kFiles.fileIndexes.begin(), kFiles.fileIndexes.end());
  for (const std::string* s : {&kFiles.createMonitor, &kFiles.indexMonitor, &kFiles.createMetadata,
                               &kFiles.addYBRProcessed}) {
    c.push_back(*s);
  }
  c.push_back(internal::ReplaceTriggerSQL(internal::kMetadataTrigger));
  return c;
}

// What the start sends as batches: each change's guards asked first, the
// change itself when they say it is missing (an unguarded one always).
std::vector<std::string> StartBatches(bool missing) {
  std::vector<std::string> out;
  auto change = [&](const std::string& c) {
    const std::string pending = internal::PendingChangeSQL(c);
    if (!pending.empty()) out.push_back(pending);
    if (missing || pending.empty()) out.push_back(internal::WithLockWait(kMSSQL, 2s, c));
  };
  for (const std::string& c : StartChanges()) change(c);
  out.push_back(kFiles.findCascadeKey);
  if (missing) {
    change(vfmt::Sprintf(kFiles.dropKey, QuoteIdentifier(kMSSQL, kCascadeKey)));
    change(kFiles.addPlainKey);
  }
  for (const std::string& c : FileChangesAfterTheKey()) change(c);
  return out;
}

// The batches recorded, without the pool's own round-trip checks.
std::vector<std::string> Batches(const std::vector<Request>& reqs) {
  std::vector<std::string> out;
  for (const Request& r : reqs) {
    if (r.kind == Kind::kBatch && r.sql != "SELECT 1") out.push_back(r.sql);
  }
  return out;
}

bool IsLayoutChange(const Request& r) {
  return r.kind == Kind::kBatch && r.sql.starts_with("SET LOCK_TIMEOUT");
}

class MssqlStart : public ::testing::Test {
 protected:
  void TearDown() override {
    handle_.Fini();
    SetInitOptions({});
  }

  tdsfake::Server db_{{.user = kUser, .password = kPassword}};
  SqlDB handle_;
};

// The first start finds nothing and makes the whole layout; the second,
// on the layout made, only asks the catalogue. Both run to their end.
TEST_F(MssqlStart, RunsToItsEndOnAMissingAndOnACurrentLayout) {
  SetInitOptions(StandInOptions(db_));
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "made");
    db_.ClearScript();
    db_.ClearRecords();
    ScriptCatalogue(db_, missing);
    LogCapture log;
    ASSERT_THAT(handle_.Init(), IsOk()) << log.Text();
    EXPECT_TRUE(handle_.IsMSSQL());
    EXPECT_TRUE(log.Has("info", "Init Core journals succeeded"));
    const std::vector<Request> reqs = db_.Requests();
    EXPECT_THAT(Batches(reqs), ElementsAreArray(StartBatches(missing)));

    // Each change ran on a connection of its own, which ran nothing else
    // (the lock time-out it sets never reaches the handle's pool), and was
    // logged as a change.
    std::set<int> layout;
    int changes = 0;
    for (const Request& r : reqs) {
      if (!IsLayoutChange(r)) continue;
      ++changes;
      EXPECT_TRUE(layout.insert(r.connection).second) << r.sql;
    }
    for (const Request& r : reqs) {
      if (layout.count(r.connection) != 0 && r.kind != Kind::kAttention) {
        EXPECT_TRUE(IsLayoutChange(r)) << r.connection << ": " << r.sql;
      }
    }
    EXPECT_EQ(log.Count("info", kChanging), changes) << log.Text();
    if (!missing) {
      EXPECT_EQ(changes, 0);
    }

    // Every login as the strings say: the server-level one names no
    // database, the others "QORCore"; plain TDS 7.4 without encryption.
    std::set<int> serverLevel;
    for (const Request& r : reqs) {
      if (r.sql.find("sys.databases") != std::string::npos) serverLevel.insert(r.connection);
    }
    const std::vector<tdsfake::Login> logins = db_.Logins();
    ASSERT_GT(logins.size(), serverLevel.size());
    for (const tdsfake::Login& l : logins) {
      SCOPED_TRACE(l.connection);
      EXPECT_FALSE(l.refused) << l.refusal;
      EXPECT_EQ(l.user, kUser);
      EXPECT_TRUE(l.password_given);
      EXPECT_EQ(l.tds_version, 0x74000004u);
      EXPECT_EQ(l.encryption, tdsfake::Encryption::kOff);
      EXPECT_TRUE(l.utf8_feature);
      EXPECT_EQ(l.database, serverLevel.count(l.connection) ? "" : std::string(kDatabaseName));
    }
    EXPECT_EQ(log.Text().find(kPassword), std::string::npos) << "the password in the log";
    handle_.Fini();
  }
}

// The secure string names the FreeTDS section that Init writes (its host
// is how the driver finds the stand-in) and makes the driver require
// encryption at pre-login. A stand-in without a certificate answers
// "encryption not supported"; the start ends at its first connection,
// before any login, with the driver's connection failure and the line a
// refused login gets on MariaDB. (Under TLS: tls_mssql_test.cc.)
TEST_F(MssqlStart, SecureStringRequiresEncryptionAndTheRefusalIsClear) {
  SetInitOptions(StandInOptions(db_, "yes"));
  LogCapture log;
  wyrerr::Err err = handle_.Init();
  ASSERT_NE(err, nullptr);
  const sqlclient::DbError* dbe = sqlclient::AsDbError(err);
  ASSERT_NE(dbe, nullptr) << err->Error();
  EXPECT_EQ(dbe->kind(), sqlclient::ErrorKind::kDriver);
  EXPECT_EQ(dbe->sqlstate(), "08001") << err->Error();
  EXPECT_THAT(err->Error(), HasSubstr("connect failed"));
  EXPECT_TRUE(log.Has("error", "Unable to create Database QORCore, sql: connect failed"))
      << log.Text();
  EXPECT_EQ(log.Text().find(kPassword), std::string::npos);
  EXPECT_EQ(err->Error().find(kPassword), std::string::npos);

  const std::vector<tdsfake::Login> logins = db_.Logins();
  ASSERT_THAT(logins, SizeIs(1));
  EXPECT_EQ(logins[0].encryption, tdsfake::Encryption::kOn);
  EXPECT_TRUE(logins[0].refused);
  EXPECT_THAT(logins[0].refusal, HasSubstr("requires encryption"));
  EXPECT_THAT(db_.Requests(), IsEmpty());
}

// Quoted the ODBC way, a "}" reached the server doubled (FreeTDS keeps
// "}}") and the login failed as with a wrong password; a "};" ended the
// value there and the rest was read as keywords. The start refuses such a
// setting before any connection, without echoing it.
TEST_F(MssqlStart, BraceInThePasswordFailsBeforeAnyConnection) {
  InitOptions o = StandInOptions(db_);
  const DBCreds creds{"server=127.0.0.1;port=" + std::to_string(db_.Port()), kUser,
                      "pw}};Encryption=off"};
  o.getDBCreds = [creds]() -> wyrerr::Result<DBCreds> { return creds; };
  SetInitOptions(o);
  wyrerr::Err err = handle_.Init();
  EXPECT_THAT(err, HasCode(wyrerr::ErrInitDBFailed));
  EXPECT_THAT(err, HasMessage(HasSubstr("holds \"}\"")));
  EXPECT_EQ(err->Error().find("Encryption=off"), std::string::npos);
  EXPECT_THAT(db_.Logins(), IsEmpty());
}

// A layout change that times out waiting for a lock (1222; the batch goes
// on to reset its time-out) is tried again, three times in all, as on
// MariaDB; the third time-out fails the start with the step's message and
// the server's error beneath, and the start goes no further.
TEST_F(MssqlStart, LockTimeOutIsTriedThreeTimes) {
  const std::string agents = AgentsSchema(kMSSQL).create;
  struct Case {
    const char* what;
    int timeOuts;
    bool started;
  } cases[] = {
      {"the third try runs", 2, true},
      {"three time-outs", 3, false},
  };
  SetInitOptions(StandInOptions(db_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.ClearScript();
    db_.ClearRecords();
    db_.On([&](const Request& r) { return r.sql == internal::WithLockWait(kMSSQL, 2s, agents); },
           Answer().Done().Error(1222, "Lock request time out period exceeded.", 16, 56).Done(),
           c.timeOuts);
    ScriptCatalogue(db_, true);
    LogCapture log;
    wyrerr::Err err = handle_.Init();
    int sent = 0;
    bool policiesAsked = false;
    for (const Request& r : db_.Requests()) {
      sent += r.sql == internal::WithLockWait(kMSSQL, 2s, agents);
      policiesAsked |= r.sql.find("policy_policies") != std::string::npos;
    }
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(policiesAsked, c.started);
    EXPECT_EQ(log.Count("warning", "waits for a lock that another session holds, try 1 of 3"), 1);
    EXPECT_EQ(log.Count("warning", "waits for a lock that another session holds, try 2 of 3"), 1);
    if (c.started) {
      EXPECT_THAT(err, IsOk());
      EXPECT_FALSE(log.Has("Gave up"));
    } else {
      EXPECT_THAT(err, HasCode(wyrerr::ErrInitDBFailed));
      EXPECT_THAT(err, HasMessage("Error creating agents table"));
      ASSERT_THAT(err, HasCauses(SizeIs(1)));
      const sqlclient::DbError* dbe = sqlclient::AsDbError(wyrerr::AsErrorT(err)->OrigErrs()[0]);
      ASSERT_NE(dbe, nullptr);
      EXPECT_EQ(dbe->native(), 1222);
      EXPECT_THAT(err->Error(), HasSubstr("Lock request time out period exceeded."));
      EXPECT_EQ(log.Count("error", "Gave up changing the database layout"), 1) << log.Text();
      EXPECT_TRUE(log.Has("error", "Agent table initialization failed"));
      EXPECT_NE(handle_.Begin().err(), nullptr) << "no pool may stay open";
    }
    handle_.Fini();
  }
}

// ---- journal operations ----

// The statement text as the driver sends it: "?" numbered as @P1, @P2, ...
std::string Markers(std::string_view sql) {
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += "@P" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<tdsfake::Value> Values(const Request& r) {
  std::vector<tdsfake::Value> out;
  for (const tdsfake::Param& p : r.args) out.push_back(p.value);
  return out;
}

wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(y, mo, d, h, mi, s, ns, wyrtime::Zone::UTC());
}

// ---- statements compiled at start ----

bool IsStartPrepare(const Request& r) { return r.kind == Kind::kRpc && r.proc == "sp_prepare"; }

// A declared type without its length: NVARCHAR(7) and NVARCHAR(1) compile alike.
std::vector<std::string> TypeNames(const Request& r) {
  std::vector<std::string> out;
  for (std::string t : r.DeclaredTypes()) {
    if (t.find("VAR") != std::string::npos) t = t.substr(0, t.find('('));
    out.push_back(t);
  }
  return out;
}

int MarkerCount(std::string_view sql) {
  int n = 0;
  for (std::size_t at = sql.find("@P"); at != std::string_view::npos; at = sql.find("@P", at + 1)) {
    ++n;
  }
  return n;
}

// Every statement the journals prepare reaches the server at start,
// declared as its runs declare it: one type per marker, never the
// driver's varchar(4000) stand-in for an unbound one; the operations that
// run them send the same types.
TEST_F(MssqlStart, EveryPreparedStatementIsCompiledAtStartAsItRuns) {
  SetInitOptions(StandInOptions(db_));
  ScriptCatalogue(db_, false);
  ASSERT_THAT(handle_.Init(), IsOk());
  std::map<std::string, Request> compiled;  // by text
  for (const Request& r : db_.Statements()) {
    if (!IsStartPrepare(r)) continue;
    SCOPED_TRACE(r.sql);
    EXPECT_TRUE(compiled.emplace(r.sql, r).second) << "compiled twice";
    EXPECT_EQ(static_cast<int>(r.DeclaredTypes().size()), MarkerCount(r.sql)) << r.declared;
    for (const std::string& t : r.DeclaredTypes()) EXPECT_FALSE(t.starts_with("VARCHAR")) << t;
  }
  EXPECT_THAT(compiled, SizeIs(33));

  db_.ClearRecords();
  db_.On(ProcIs("sp_prepexec"), Answer().Count(1));
  const std::string text = "x";
  (void)AddToAgentsListJournal(handle_, "agent-id-1", text, false, text, text, {text});
  (void)DeleteFromCloudAccountJournal(handle_, 7);
  qalmsg::DbPolicy policy;
  policy.PolicyName = text;
  (void)AddToPoliciesJournalTx(handle_, nullptr, policy);
  (void)DeleteFromPolicyListJournal(handle_, 4);
  qalmsg::DbRunHistory run;
  run.StartTime = UTC(2024, 5, 1, 10, 0, 0);
  (void)AddToRunHistoryJournal(handle_, run);
  (void)FindByRunIDInRunHistory(handle_, 5);
  (void)FindRunningJobInRunHistory(handle_, 3);
  {
    auto tx = handle_.Begin();
    ASSERT_THAT(tx, IsOk());
    (void)AddtoEncryptPoolwithTx(handle_, 1, sqlclient::Bytes(32, 1), *tx);
  }
  (void)AddToIntegrityRunHistoryJournal(handle_, "Running");
  (void)UpdateIntegrityStausInRunHistory(handle_, "Completed");
  (void)UpdateIntegrityLastUpdateInRunHistory(handle_);
  const qalmsg::FileT after{"file-1", UTC(2024, 5, 1, 10, 0, 0)};
  (void)GetAllFilesForStatusCheck(handle_, &after);
  qalmsg::MetadataInfo info;
  info.FileID = "file-1";
  (void)RetrievefromMetadataJournal(handle_, info);

  std::set<std::string> ran;
  for (const Request& r : db_.Statements()) {
    if (r.proc != "sp_prepexec") continue;
    auto it = compiled.find(r.sql);
    if (it == compiled.end()) continue;
    SCOPED_TRACE(r.sql);
    ran.insert(r.sql);
    EXPECT_EQ(TypeNames(r), TypeNames(it->second)) << "at start " << it->second.declared;
  }
  EXPECT_THAT(ran, SizeIs(13));
}

// A statement the server refuses to compile fails the start at its
// preparation, with the step's error as the journal's Part gives it (the
// encryption journal's is the driver's own) and the server's message
// beneath; the start goes no further and leaves no pool open.
TEST_F(MssqlStart, AStatementTheServerCannotCompileFailsTheStart) {
  constexpr char kRefusal[] = "Invalid column name 'fileidd'.";
  struct Case {
    std::string sql;
    const char* message;  // nullptr: the driver's error itself
    const char* logged;
  } cases[] = {
      {AgentsSchema(kMSSQL).remove,
       "Error preparing statement for deleting from agents table, query: DELETE FROM "
       "policy_agents WHERE id = ?",
       "Agent table initialization failed"},
      {RunHistorySchema(kMSSQL).insert,
       "Error preparing statement for inserting to run-history table",
       "Init run history journal failed"},
      {"INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)", nullptr,
       "Prepared statement for inserting into encrypt journal failed"},
      {kFiles.updateMetadata, "Prepared statement for updating into metadata journal failed",
       "Init Metadata journal failed"},
  };
  SetInitOptions(StandInOptions(db_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    db_.ClearScript();
    db_.ClearRecords();
    const std::string sent = Markers(c.sql);
    db_.On([&](const Request& r) { return IsStartPrepare(r) && r.sql == sent; },
           Answer().Error(207, kRefusal, 16, 1));
    ScriptCatalogue(db_, false);
    LogCapture log;
    wyrerr::Err err = handle_.Init();
    ASSERT_NE(err, nullptr);
    if (c.message != nullptr) {
      EXPECT_THAT(err, HasCode(wyrerr::ErrInitDBFailed));
      EXPECT_THAT(err, HasMessage(c.message));
    } else {
      ASSERT_NE(sqlclient::AsDbError(err), nullptr) << err->Error();
      EXPECT_EQ(sqlclient::AsDbError(err)->native(), 207);
    }
    EXPECT_THAT(err->Error(), HasSubstr(kRefusal));
    EXPECT_TRUE(log.Has("error", c.logged)) << log.Text();
    EXPECT_FALSE(log.Has("Init Core journals succeeded"));
    EXPECT_NE(handle_.Begin().err(), nullptr) << "no pool may stay open";
    // After it only the driver's unprepares of the statements made before.
    std::string last;
    for (const Request& r : db_.Statements()) {
      if (r.proc != "sp_unprepare") last = r.sql;
    }
    EXPECT_EQ(last, sent) << "the start went on";
    handle_.Fini();
  }
}

// A handle started on a current layout; each test scripts the answers of
// its operation and reads what the driver sent for it.
class MssqlJournals : public MssqlStart {
 protected:
  void SetUp() override {
    SetInitOptions(StandInOptions(db_));
    ScriptCatalogue(db_, false);
    ASSERT_THAT(handle_.Init(), IsOk());
    db_.ClearScript();
    db_.ClearRecords();
  }

  // The requests that ran a statement holding `part` (not its prepare or
  // unprepare, which the driver sends on its own).
  std::vector<Request> Ran(std::string_view part) const {
    std::vector<Request> out;
    for (const Request& r : db_.Statements()) {
      if (r.proc == "sp_prepare" || r.proc == "sp_unprepare") continue;
      if (r.sql.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  LogCapture log_;
};

// The layout helpers stay callable after the start, and their batches
// (each with its lock time-out) still go on connections of their own that
// run nothing else and never serve the handle's pool.
TEST_F(MssqlJournals, LayoutChangesAfterTheStartStayOffThePool) {
  db_.On(SqlHas("SELECT CASE WHEN "), Answer().Rows({{"", Type::kInt}}, {{1}}));
  for (int i = 0; i < 3; ++i) (void)FindByRunIDInRunHistory(handle_, 5);
  for (auto helper : {manageFileIndexes, manageObjectIndexes, managePolicyRunHistoryView}) {
    EXPECT_THAT(helper(handle_), IsOk());
    (void)FindByRunIDInRunHistory(handle_, 5);
  }
  {
    auto tx = handle_.Begin();
    ASSERT_THAT(tx, IsOk());
    EXPECT_THAT(tx->Commit(), IsOk());
  }
  std::map<int, int> changes;  // by connection
  std::set<int> others;
  for (const Request& r : db_.Requests()) {
    if (IsLayoutChange(r)) {
      ++changes[r.connection];
    } else if (r.kind != Kind::kAttention) {
      others.insert(r.connection);
    }
  }
  EXPECT_THAT(changes, SizeIs(kFiles.fileIndexes.size() + kFiles.objectIndexes.size() + 1));
  for (const auto& [connection, n] : changes) {
    EXPECT_EQ(n, 1) << "connection " << connection;
    EXPECT_EQ(others.count(connection), 0u) << "connection " << connection;
  }
  EXPECT_THAT(others, ::testing::Not(IsEmpty()));
}

const std::vector<tdsfake::Column> kPageColumns = {
    {"id", Type::kBigInt},
    {"instance", Type::kInt},
    {"cloudtierid", Type::kInt},
    {"starttime", Type::kDateTime},
    {"endtime", Type::kDateTime},
    {"lastupdatedtime", Type::kDateTime},
    {"status", Type::kNVarChar, 32},
    {"errordetails", Type::kNVarChar, 200},
    {"triggersource", Type::kNVarChar, 32},
    {"filesmigrated", Type::kBigInt},
    {"datasize", Type::kBigInt},
    {"filesdeleted", Type::kBigInt},
    {"datasizedeleted", Type::kBigInt},
};

// The new id comes from the SCOPE_IDENTITY the prepared insert ends with;
// the run is given back with it and its times as given, while the table
// gets them cut to seconds. A refused insert is the journal's failure with
// the server's error beneath, though its batch goes on to a NULL id.
TEST_F(MssqlJournals, InsertReadsItsNewID) {
  qalmsg::DbRunHistory in;
  in.Instance = 1;
  in.ClTierID = 3;
  in.StartTime = UTC(2024, 5, 1, 10, 0, 0, 700'000'000);
  in.EndTime = in.StartTime;
  in.LastUpdateTime = UTC(2024, 6, 1, 0, 0, 0);
  in.Status = "running";
  in.ErrorDetails = "none yet";
  in.TriggerSource = "scheduler";
  in.FilesMigrated = 5;
  in.DataSize = 4096;
  in.FilesDeleted = 2;
  in.DataSizeDeleted = 100;
  in.EstimatedSpace = 77;
  in.EstimateForRecall = 1;
  in.PolicyID = 8;

  db_.On(SqlHas("INSERT INTO policy_runhistory"),
         Answer().Count(1).Rows({{"", Type::kBigInt}}, {{41}}), 1);
  auto out = AddToRunHistoryJournal(handle_, in);
  ASSERT_THAT(out, IsOk());
  qalmsg::DbRunHistory want = in;
  want.ID = 41;
  EXPECT_EQ(jsoncodec::Encode(*out), jsoncodec::Encode(want));
  const std::vector<Request> ran = Ran("INSERT INTO policy_runhistory");
  ASSERT_THAT(ran, SizeIs(1));
  EXPECT_EQ(ran[0].sql, Markers(RunHistorySchema(kMSSQL).insert));
  const tdsfake::DateTime start{2024, 5, 1, 10, 0, 0, 0};
  EXPECT_THAT(Values(ran[0]), ElementsAre(1, 3, start, start, start, "running", "none yet",
                                          "scheduler", "", 5, 4096, 2, 100, 77, 1, 8));

  db_.On(SqlHas("INSERT INTO policy_runhistory"),
         Answer()
             .Error(547, "The INSERT statement conflicted with the FOREIGN KEY constraint.")
             .Rows({{"", Type::kBigInt}}, {{tdsfake::kNull}}));
  auto refused = AddToRunHistoryJournal(handle_, in);
  EXPECT_THAT(refused.err(), HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(refused.err(), HasMessage("Error adding new run details to WYR, cloud-tier: 3"));
  EXPECT_THAT(refused.err(), HasCauses(ElementsAre(HasText(HasSubstr("native 547")))));
  EXPECT_TRUE(
      log_.Has("error", "Error while inserting data in mssql and getting the last insert id"));
}

// The answer's row count decides, as on MariaDB: a changed row is a
// success, none sends the read by id that tells a missing tier from an
// unchanged one.
TEST_F(MssqlJournals, UpdateReadsItsCount) {
  qalmsg::ModifyTierRequestT sec;
  sec.SecondaryVolume = "renamed";
  sec.SecondaryVolumeChangeRequired = true;
  const std::vector<tdsfake::Column> tierColumns = {
      {"id", Type::kInt},
      {"agentid", Type::kVarChar, 36},
      {"primaryvolume", Type::kNVarChar, 16},
      {"secondaryvolume", Type::kNVarChar, 16},
      {"cloudaccountid", Type::kInt},
      {"bucketname", Type::kNVarChar, 64},
      {"region", Type::kNVarChar, 64},
      {"encryption", Type::kTinyInt},
      {"active", Type::kTinyInt},
      {"policyid", Type::kInt},
      {"isrecall", Type::kTinyInt},
      {"schedule", Type::kVarChar, 256},
      {"nextrun", Type::kDateTime},
      {"nextstoprun", Type::kDateTime},
      {"shadowvolume", Type::kNVarChar, 256},
      {"epoch", Type::kVarChar, 256},
  };
  const std::vector<tdsfake::Value> tier = {77,
                                            "agent-id-1",
                                            "vol1",
                                            "renamed",
                                            2,
                                            "bucket",
                                            "r1",
                                            1,
                                            1,
                                            4,
                                            0,
                                            "{}",
                                            tdsfake::DateTime{2027, 3, 14, 16, 0, 0, 0},
                                            tdsfake::kNull,
                                            tdsfake::kNull,
                                            tdsfake::kNull};
  struct Case {
    const char* what;
    Answer update;
    std::vector<std::vector<tdsfake::Value>> found;  // the read by id's rows
    std::string error;  // "" for success; else the text up to the driver's
  } cases[] = {
      {"one row changed", Answer().Count(1), {}, ""},
      {"a count-less result (the trigger's) before the count", Answer().Done().Count(1), {}, ""},
      {"unknown id",
       Answer().Count(0),
       {},
       "ErrUnknownClTier: Requested tier not found in QOR, tier ID: 77"},
      {"the stored values again change no row",
       Answer().Count(0),
       {tier},
       "ErrDBAccessFailed: Error updating tier in QOR, ID: 77, No rows effected"},
      {"a failed statement",
       Answer().Error(547, "The UPDATE statement conflicted."),
       {},
       "ErrDBAccessFailed: Error updating tier in QOR, tier ID 77 with error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.ClearScript();
    db_.ClearRecords();
    db_.On(SqlHas("UPDATE policy_tiers"), c.update);
    db_.On(SqlHas("FROM policy_tiers WHERE id"), Answer().Rows(tierColumns, c.found));
    wyrerr::Err err = ModifyInTiersJournal(handle_, 77, sec);
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, HasText(::testing::StartsWith(c.error)));
    }
    const std::vector<Request> ran = Ran("UPDATE policy_tiers");
    ASSERT_THAT(ran, SizeIs(1));
    EXPECT_EQ(ran[0].sql, Markers(BuildTierModify(77, sec).sql));
    EXPECT_THAT(Values(ran[0]), ElementsAre("renamed", 77));
  }
}

// A page of runs: TOP takes one row past the page, which says whether the
// page is the last and is not returned; the rows decode as on MariaDB
// (the page columns only, times in the local zone, NULL as zero).
TEST_F(MssqlJournals, PageOfRuns) {
  testenv::ScopedTZ tz("Europe/Berlin");
  auto row = [](std::int64_t id) -> std::vector<tdsfake::Value> {
    return {id,
            1,
            3,
            tdsfake::DateTime{2024, 5, 1, 10, 0, 0, 0},
            tdsfake::kNull,
            tdsfake::DateTime{2024, 5, 1, 11, 30, 0, 0},
            "stopped",
            "e",
            "manual",
            3,
            4,
            tdsfake::kNull,
            6};
  };
  auto run = [](qalmsg::RunIDT id) {
    qalmsg::DbRunHistory r;
    r.ID = id;
    r.Instance = 1;
    r.ClTierID = 3;
    r.StartTime = UTC(2024, 5, 1, 10, 0, 0).Local();
    r.LastUpdateTime = UTC(2024, 5, 1, 11, 30, 0).Local();
    r.Status = "stopped";
    r.ErrorDetails = "e";
    r.TriggerSource = "manual";
    r.FilesMigrated = 3;
    r.DataSize = 4;
    r.DataSizeDeleted = 6;
    return jsoncodec::Encode(r);
  };
  struct Case {
    const char* what;
    qalmsg::TierIDT tier;
    qalmsg::RunIDT after;
    bool ascending;
    std::vector<std::int64_t> answered;
    std::vector<tdsfake::Value> args;
    std::vector<std::string> want;
    bool last;
  } cases[] = {
      {"a full page and more", 3, 0, true, {11, 12, 13}, {3, 3}, {run(11), run(12)}, false},
      {"the last page", 3, 12, true, {13}, {3, 3, 12}, {run(13)}, true},
      {"all tiers, descending, nothing", 0, 11, false, {}, {3, 11}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.ClearScript();
    db_.ClearRecords();
    std::vector<std::vector<tdsfake::Value>> rows;
    for (std::int64_t id : c.answered) rows.push_back(row(id));
    db_.On(SqlHas("FROM policy_runhistory"), Answer().Rows(kPageColumns, rows));
    auto page = GetPartlyFromRunHistory(handle_, c.tier, c.after, c.ascending, 2);
    ASSERT_THAT(page, IsOk());
    std::vector<std::string> got;
    for (const qalmsg::DbRunHistory& r : page->Runs) got.push_back(jsoncodec::Encode(r));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page->LastPage, c.last);
    const std::vector<Request> ran = Ran("FROM policy_runhistory");
    ASSERT_THAT(ran, SizeIs(1));
    EXPECT_EQ(ran[0].sql, Markers(RunPageSQL(kMSSQL, c.tier, c.after, c.ascending, 2).sql));
    EXPECT_EQ(Values(ran[0]), c.args);
  }
}

// The read of one run by id: no row is the journal's own "not found", a
// row decodes to what MariaDB's read of the same stored run gives (with a
// size within SQL Server's signed BIGINT, the column's type there).
TEST_F(MssqlJournals, OneRunByID) {
  testenv::ScopedTZ tz("Europe/Berlin");
  std::vector<tdsfake::Column> columns = kPageColumns;
  columns.insert(columns.begin() + 9, {"stopsource", Type::kNVarChar, 32});
  columns.push_back({"estimatedspace", Type::kBigInt});
  columns.push_back({"estimateforrecall", Type::kTinyInt});
  db_.On(SqlHas("WHERE id = @P1"), Answer().Rows(columns), 1);
  auto none = FindByRunIDInRunHistory(handle_, 424242);
  EXPECT_THAT(none.err(), HasText("ErrUnknownRunInfo: Queried run details not found in WYR, No "
                                  "rows found with run ID: 424242"));

  db_.On(SqlHas("WHERE id = @P1"),
         Answer().Rows(columns,
                       {{5, 1, 3, tdsfake::DateTime{2024, 5, 1, 10, 0, 0, 0}, tdsfake::kNull,
                         tdsfake::DateTime{2024, 5, 1, 10, 0, 0, 0}, "running", "say \"hi\" <&>",
                         "scheduler", "", 0, std::int64_t{9007199254740993}, 0, 0, 0, 2}}));
  auto got = FindByRunIDInRunHistory(handle_, 5);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(
      jsoncodec::Encode(*got),
      "{\"ID\":5,\"Instance\":1,\"ClTierID\":3,\"StartTime\":\"2024-05-01T12:00:00+02:00\","
      "\"EndTime\":\"0001-01-01T00:00:00Z\",\"Status\":\"running\",\"ErrorDetails\":\"say "
      "\\\"hi\\\" \\u003c\\u0026\\u003e\",\"TriggerSource\":\"scheduler\",\"StopSource\":\"\","
      "\"FilesMigrated\":0,\"DataSize\":9007199254740993,\"FilesDeleted\":0,"
      "\"DataSizeDeleted\":0,\"LastUpdateTime\":\"2024-05-01T12:00:00+02:00\","
      "\"EstimatedSpace\":0,\"EstimateForRecall\":2,\"PolicyID\":0}");
  for (const Request& r : Ran("WHERE id = @P1")) {
    EXPECT_EQ(r.sql, Markers(RunHistorySchema(kMSSQL).byID));
  }
}

// A transaction's statements go on its own connection between the begin
// and its end: a tier added and committed (its new id read inside), a
// pool key added and rolled back.
TEST_F(MssqlJournals, TransactionsCommittedAndRolledBack) {
  db_.On(SqlHas("INSERT INTO policy_tiers"), Answer().Count(1).Rows({{"", Type::kBigInt}}, {{9}}));
  db_.On(SqlHas("INSERT INTO encrypt_pool"), Answer().Count(1));
  qalmsg::DbTier t;
  t.AgentID = "agent-id-1";
  t.PrimaryVolume = "vol1";
  t.SecondaryVolume = "sec-vol1";
  t.CloudAccountID = 2;
  t.CloudStorageResrcName = "bucket";
  t.Region = "r1";
  t.Encryption = 1;
  t.Active = 1;
  t.PolicyID = 4;
  t.IsRecall = 2;
  t.Schedule = "{}";
  t.NextRun = UTC(2027, 3, 14, 16, 0, 0);
  {
    auto tx = handle_.Begin();
    ASSERT_THAT(tx, IsOk());
    auto added = AddToTiersWithTx(handle_, *tx, t);
    ASSERT_THAT(added, IsOk());
    EXPECT_EQ(added->ID, 9u);
    ASSERT_THAT(tx->Commit(), IsOk());
  }
  const sqlclient::Bytes key(32, 0xa5);
  {
    auto tx = handle_.Begin();
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(AddtoEncryptPoolwithTx(handle_, 7, key, *tx), IsOk());
    ASSERT_THAT(tx->Rollback(), IsOk());
  }

  std::vector<std::string> seen;
  int connection = 0;  // the open transaction's
  for (const Request& r : db_.Requests()) {
    if (r.proc == "sp_prepare" || r.proc == "sp_unprepare" || r.kind == Kind::kAttention ||
        r.sql == "SELECT 1") {
      continue;
    }
    if (connection == 0) connection = r.connection;
    EXPECT_EQ(r.connection, connection) << r.proc << " " << r.sql;
    if (r.kind == Kind::kTransaction) {
      seen.push_back(r.proc + (r.begins_next ? "+begin" : ""));
      if (r.proc != "begin" && !r.begins_next) connection = 0;
    } else {
      seen.push_back(r.sql.substr(0, r.sql.find(" (")));
      if (r.sql.starts_with("INSERT INTO encrypt_pool")) {
        EXPECT_THAT(Values(r), ElementsAre(7, tdsfake::Bytes(key.begin(), key.end())));
      }
    }
  }
  EXPECT_THAT(seen, ElementsAre("begin", "INSERT INTO policy_tiers", "commit+begin", "rollback",
                                "begin", "INSERT INTO encrypt_pool", "rollback+begin", "rollback"));
}

}  // namespace
}  // namespace wyrsql
