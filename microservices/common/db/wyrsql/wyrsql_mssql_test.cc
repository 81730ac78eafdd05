// The SQL Server dialect through FreeTDS's ODBC driver, against the
// loopback stand-in (testing/tdsfake): the whole start, its login, a
// journal operation of each kind and the retries of a layout change, as
// the wire carries them. The stand-in answers from the scripts below and
// evaluates no SQL, so what a real server would refuse is not seen here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "microservices/common/db/wyrsql/testing_mssql.h"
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

using namespace test;  // NOLINT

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
      runs.runningIndex,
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
// the server's error beneath, and the start goes no further. The time-out
// comes after a statement of the batch answered with a count, so the call
// itself returns a success: only the batch read to its end shows it.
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
           Answer()
               .Done()
               .Count(0)
               .Error(1222, "Lock request time out period exceeded.", 16, 56)
               .Done(),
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

}  // namespace
}  // namespace wyrsql
