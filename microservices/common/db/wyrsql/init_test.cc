/*
 * Starts and stops the database layer against a live MariaDB server and checks what each start
 * leaves behind: the schema, the log, the returned error and the open pool. A test puts its
 * settings in place with SetInitOptions, then calls Init, which reads them, so the order matters
 * and a change of settings needs another Init. ScopedDatabase supplies a name and an admin
 * connection of its own, which lets a test look at the server independently of the handle being
 * tested. Other tests cover transactions, new row ids and the separation of two handles.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/filestatus.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

using wyrtest::HasCode;

using test::MariadbCreds;
using test::MariadbOptions;
using test::ScopedDatabase;
using wyrtest::LogCapture;

class InitTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so the bodies use env_ without a null check.
  void SetUp() override {
    if (testenv::Get() == nullptr) GTEST_SKIP() << "local services not running";
    env_ = testenv::Get();
  }
  // Runs after a skip and after tests that already called Fini, so Fini has to accept a handle
  // that was never started or is already closed. The options outlive a test, and some hold lambdas
  // that refer to its local variables or to the fixture; resetting them drops those before the
  // next test.
  void TearDown() override {
    db_.Fini();
    SetInitOptions({});
  }
  // Asks through the admin connection, so it also works before Init has created the database.
  bool DatabaseExists(const ScopedDatabase& s) {
    std::int64_t n = 0;
    EXPECT_EQ(
        s.admin()
            .QueryRow("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
                      s.name())
            .Scan(&n),
        nullptr);
    return n == 1;
  }
  // Sorted by name, so that two results can be compared directly as lists.
  // information_schema.TABLES lists views as well as tables.
  std::vector<std::string> Tables(const ScopedDatabase& s) {
    std::vector<std::string> out;
    auto rows = s.admin().Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY 1",
        s.name());
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string t;
      EXPECT_EQ(rows->Scan(&t), nullptr);
      out.push_back(t);
    }
    return out;
  }

  const testenv::Env* env_ = nullptr;
  SqlDB db_;
};

// A second start on the layout the first made sends no schema statement:
// another session holds a transaction that read every table and view, and
// a schema statement would wait for it and fail within the short lock wait.
TEST_F(InitTest, CreatesDatabaseAndSecondInitChangesNothing) {
  ScopedDatabase s(*env_, "init");
  LogCapture log;
  InitOptions o = MariadbOptions(*env_, s.name(), MariadbCreds(*env_));
  // One try with a one-second wait makes a blocked schema statement fail quickly instead of
  // holding up the test.
  o.schemaLocks = {.wait = std::chrono::seconds(1), .tries = 1};
  SetInitOptions(o);
  // ScopedDatabase has only reserved the name so far; this proves that the database found after
  // Init was created by Init.
  ASSERT_FALSE(DatabaseExists(s));
  ASSERT_EQ(db_.Init(), nullptr);
  EXPECT_TRUE(DatabaseExists(s));
  EXPECT_EQ(db_.dbType(), kMySQL);
  std::string current;
  ASSERT_EQ(db_.db().QueryRow("SELECT DATABASE()").Scan(&current), nullptr);
  EXPECT_EQ(current, s.name());
  const auto tables = Tables(s);
  db_.Fini();
  // Taken after Fini so that the closing message is included. Take also empties the capture,
  // otherwise the layout changes of the first start would be counted against the second one below.
  const std::string first = log.Take();
  for (const char* want :
       {"Successfully opened SQL package", "Init Core journals succeeded",
        "Cloud account table initialization succeeded", "Init Metadata journal succeeded",
        "Closing out DB", "Changing the database layout: CREATE TABLE IF NOT EXISTS"}) {
    EXPECT_NE(first.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(first.find(env_->MariadbPass()), std::string::npos) << "password in the log";

  sqlclient::DB holderPool = test::OpenOn(*env_, s.name());
  auto holder = holderPool.Begin();
  ASSERT_TRUE(holder.ok());
  // In MySQL a read inside a transaction keeps a metadata lock on the table until the transaction
  // ends, so these locks last through the second Init and are released by the Commit after it.
  for (const std::string& t : tables) {
    ASSERT_TRUE(holder->Query("SELECT * FROM `" + t + "` LIMIT 1").ok()) << t;
  }
  EXPECT_EQ(db_.Init(), nullptr) << log.Text();
  EXPECT_EQ(log.Count("Changing the database layout"), 0) << log.Text();
  EXPECT_EQ(Tables(s), tables);
  EXPECT_EQ(holder->Commit(), nullptr);
  holderPool.Close();
}

TEST_F(InitTest, VerifiedTLSWithClientCertificate) {
  ScopedDatabase s(*env_, "tls");
  // This account is refused without TLS and a client certificate.
  DBCreds creds{env_->MariadbHost() + ":" + std::to_string(env_->MariadbPort()),
                env_->MariadbX509User(), env_->MariadbX509Pass()};
  DBSecureInfo sec{"yes", env_->TlsCa(), env_->TlsClientCert(), env_->TlsClientKey()};
  SetInitOptions(MariadbOptions(*env_, s.name(), creds, sec));
  ASSERT_EQ(db_.Init(), nullptr);
  std::string name;
  std::string cipher;
  // Ssl_cipher is empty on a plain connection, so a value here shows that this session is really
  // encrypted.
  ASSERT_EQ(db_.db().QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(&name, &cipher),
            nullptr);
  EXPECT_FALSE(cipher.empty());
  db_.Fini();

  // The same account with the flag in capitals is not secure, so refused.
  sec.secure = "YES";
  SetInitOptions(MariadbOptions(*env_, s.name(), creds, sec));
  EXPECT_NE(db_.Init(), nullptr);

  // A CA that did not sign the server's certificate fails verification.
  sec = {"yes", env_->TlsClientCert(), env_->TlsClientCert(), env_->TlsClientKey()};
  // The client's certificate takes the CA's place: it is readable PEM, so loading it succeeds and
  // the failure comes from checking the server against it.
  SetInitOptions(MariadbOptions(*env_, s.name(), creds, sec));
  EXPECT_NE(db_.Init(), nullptr);
}

TEST_F(InitTest, BadCAFailsBeforeAnyConnection) {
  testenv::TempDir dir;
  const std::string junk = (dir.path() / "ca.pem").string();
  {
    std::FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("nothing\n", f);
    std::fclose(f);
  }
  // Nothing listens on this port: reaching it would be another error.
  DBCreds creds{"127.0.0.1:" + std::to_string(testenv::FreePort()), "u", "p"};
  // One CA file can be read but holds no certificate, the other does not exist. The second wanted
  // text stops after the colon because the system's own wording follows.
  struct Case {
    const char* ca;
    const char* want;
  } cases[] = {
      {junk.c_str(), "Failed to Append certs from pem"},
      {"/nonexistent/ca.pem", "open /nonexistent/ca.pem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca);
    LogCapture log;
    // The client certificate and key are the working ones, which leaves the CA as the only bad
    // part.
    SetInitOptions(MariadbOptions(*env_, "unused", creds,
                                  {"yes", c.ca, env_->TlsClientCert(), env_->TlsClientKey()}));
    wyrerr::Err err = db_.Init();
    ASSERT_NE(err, nullptr);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(err->Error().rfind(c.want, 0), 0u) << err->Error();
    EXPECT_EQ(log.Text().find("Failed to open a database connection"), std::string::npos);
  }
}

TEST_F(InitTest, StartFailures) {
  const std::string addr = env_->MariadbHost() + ":" + std::to_string(env_->MariadbPort());
  // The overrides below address these rows by index, so a row added or moved here needs the
  // indexes changed too. Row 3 needs no override, as its wrong password is already in the
  // credentials.
  struct Case {
    const char* name;
    InitOptions o;
    const char* logged;
  } cases[] = {
      {"creds", MariadbOptions(*env_, "x", {}), "Error while getting datastore config"},
      {"secure info", MariadbOptions(*env_, "x", MariadbCreds(*env_)),
       "Error while getting database secure config"},
      {"conn param", MariadbOptions(*env_, "x", MariadbCreds(*env_)),
       "Error while getting database conn param"},
      {"wrong password", MariadbOptions(*env_, "x", {addr, env_->MariadbUser(), "wrong;pw"}),
       "Unable to create Database x"},
      {"lookup fails", MariadbOptions(*env_, "x", {"no-such-host.invalid:3306", "u", "secret"}),
       "Error while trying to resolve"},
  };
  cases[0].o.getDBCreds = []() -> wyrerr::Result<DBCreds> {
    return wyrerr::New(wyrerr::ErrInitDBFailed, "Failed to get DB details");
  };
  cases[1].o.getDBSecureInfo = []() -> wyrerr::Result<DBSecureInfo> {
    return wyrerr::Plain("store down");
  };
  cases[2].o.getDBConnParam = []() -> wyrerr::Result<std::string> {
    return wyrerr::Plain("store down");
  };
  // The resolver is only consulted when this returns "yes"; the failing one below then makes the
  // lookup error independent of real DNS.
  cases[4].o.connectUsingIP = [] { return std::string("yes"); };
  cases[4].o.resolve = [](const std::string&) -> wyrerr::Result<std::string> {
    return wyrerr::Plain("no such host");
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SetInitOptions(c.o);
    ASSERT_NE(db_.Init(), nullptr);
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("wrong;pw"), std::string::npos);
    EXPECT_NE(db_.Begin().err(), nullptr) << "no pool may stay open";
  }
}

TEST_F(InitTest, ConnectUsingIPAndQuotedPassword) {
  ScopedDatabase s(*env_, "ip");
  // A password that would cut an unquoted connection string short.
  const std::string user = "wyrsql_q" + std::to_string(getpid());
  const std::string pass = "p;w}d={x";
  // Accounts belong to the whole server and do not go away with the scoped database, so the name
  // carries the process id and the account is dropped by hand below.
  ASSERT_TRUE(s.admin().Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'p;w}d={x'").ok());
  ASSERT_TRUE(s.admin().Exec("GRANT ALL PRIVILEGES ON *.* TO '" + user + "'@'%'").ok());
  InitOptions o = MariadbOptions(
      *env_, s.name(), {"wyrsql-db-host:" + std::to_string(env_->MariadbPort()), user, pass});
  int lookups = 0;
  o.connectUsingIP = [] { return std::string("yes"); };
  // Receives the bare host: with the port still attached the name would not match and Init would
  // fail.
  o.resolve = [&](const std::string& host) -> wyrerr::Result<std::string> {
    ++lookups;
    if (host != "wyrsql-db-host") return wyrerr::Plain("unexpected host " + host);
    return env_->MariadbHost();
  };
  SetInitOptions(o);
  wyrerr::Err err = db_.Init();
  (void)s.admin().Exec("DROP USER '" + user + "'@'%'");
  // Checked only after the account is dropped, because a failed assertion leaves the test at once
  // and would leave the account on the server.
  ASSERT_THAT(err, wyrtest::IsOk());
  EXPECT_EQ(lookups, 2);  // once for each connection string

  // Only exactly "yes" switches the lookup on.
  db_.Fini();
  lookups = 0;
  // Back to the real address, since the made-up host name cannot be reached without the lookup.
  // The counting resolver stays in the options, so a count of 0 shows it was not called.
  o.getDBCreds = [this]() -> wyrerr::Result<DBCreds> { return MariadbCreds(*env_); };
  o.connectUsingIP = [] { return std::string("YES"); };
  SetInitOptions(o);
  ASSERT_EQ(db_.Init(), nullptr);
  EXPECT_EQ(lookups, 0);
}

TEST_F(InitTest, FreeTDSReachedAndFailsClearly) {
  LogCapture log;
  // The form of the address picks the dialect: "server=...;port=..." leads to SQL Server, while
  // the host:port form used elsewhere leads to MySQL. The free port has no listener, so the
  // connection attempt must fail.
  InitOptions o = MariadbOptions(
      *env_, "x", {"server=127.0.0.1;port=" + std::to_string(testenv::FreePort()), "sa", "secret"});
  SetInitOptions(o);
  wyrerr::Err err = db_.Init();
  ASSERT_NE(err, nullptr);
  // The dialect is set even though Init failed.
  EXPECT_EQ(db_.dbType(), kMSSQL);
  const sqlclient::DbError* dbe = sqlclient::AsDbError(err);
  ASSERT_NE(dbe, nullptr) << err->Error();
  // A driver error with an SQLSTATE shows that the driver was loaded and reported the failure
  // itself.
  EXPECT_EQ(dbe->kind(), sqlclient::ErrorKind::kDriver);
  EXPECT_FALSE(dbe->sqlstate().empty()) << err->Error();
  EXPECT_NE(log.Text().find("Unable to create Database x"), std::string::npos) << log.Text();
}

TEST_F(InitTest, TransactionsAndNewIDs) {
  ScopedDatabase s(*env_, "tx");
  SetInitOptions(MariadbOptions(*env_, s.name(), MariadbCreds(*env_)));
  ASSERT_EQ(db_.Init(), nullptr);
  ASSERT_TRUE(db_.db()
                  .Exec("CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(16) "
                        "NOT NULL UNIQUE)")
                  .ok());
  // Starts at -1 so that a failed read cannot pass for an empty table.
  auto count = [&] {
    std::int64_t n = -1;
    EXPECT_EQ(db_.db().QueryRow("SELECT COUNT(*) FROM t").Scan(&n), nullptr);
    return n;
  };

  auto id1 = db_.InsertWrapperQuery("INSERT INTO t (name) VALUES (?)", "a");
  ASSERT_THAT(id1, wyrtest::IsOk());
  EXPECT_GT(*id1, 0);

  static StmtSlot slot("test insert");
  ASSERT_EQ(db_.Prepare(slot, "INSERT INTO t (name) VALUES (?)", "unused", sqlclient::PackArgs("")),
            nullptr);
  auto id2 = db_.InsertWrapperStmt(slot, "b");
  ASSERT_TRUE(id2.ok());
  // Exactly one higher, as no other insert ran between the two.
  EXPECT_EQ(*id2, *id1 + 1);
  EXPECT_FALSE(db_.InsertWrapperStmt(slot, "b").ok()) << "duplicate name";
  EXPECT_FALSE(db_.InsertWrapperQuery("INSERT INTO t (name) VALUES (?)", "a").ok());

  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    auto id3 = db_.InsertWrapperTx(*tx, "INSERT INTO t (name) VALUES (?)", "c");
    ASSERT_TRUE(id3.ok());
    // Only greater, not one higher: InnoDB can use up an id for an insert it then refuses, and two
    // duplicates were refused since "b".
    EXPECT_GT(*id3, *id2);
    // In MySQL a duplicate key undoes only the failed statement, so the transaction is still open
    // for the rollback.
    EXPECT_FALSE(db_.InsertWrapperTx(*tx, "INSERT INTO t (name) VALUES (?)", "c").ok());
    ASSERT_EQ(tx->Rollback(), nullptr);
  }
  EXPECT_EQ(count(), 2) << "the rolled-back insert left a row";
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.InsertWrapperTx(*tx, "INSERT INTO t (name) VALUES (?)", "d").ok());
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  // "a", "b" and the committed "d"; "c" was rolled back.
  EXPECT_EQ(count(), 3);

  db_.Fini();
  EXPECT_FALSE(db_.Stmt(slot).Exec("e").ok()) << "Fini closes the prepared statements";
  // Begin on a closed handle must return an error that carries its code, its message and exactly
  // one cause.
  auto tx = db_.Begin();
  ASSERT_FALSE(tx.ok());
  const wyrerr::ErrorT* coded = wyrerr::AsErrorT(tx.err());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), wyrerr::ErrDBAccessFailed);
  EXPECT_EQ(coded->Message(), "Creating a transaction failed");
  EXPECT_EQ(coded->OrigErrs().size(), 1u);
}

// Statements belong to the handle that prepared them: a second handle's
// Init does not take them over and its Fini does not close them.
TEST_F(InitTest, FiniClosesOnlyItsOwnStatements) {
  ScopedDatabase s(*env_, "twohandles");
  SetInitOptions(MariadbOptions(*env_, s.name(), MariadbCreds(*env_)));
  ASSERT_EQ(db_.Init(), nullptr);
  SqlDB other;
  // Both handles are now started on the same database, so each has prepared the same journal
  // statements for itself.
  ASSERT_EQ(other.Init(), nullptr);
  // Each statement runs on its own handle's pool.
  auto added = AddToAgentsListJournal(other, "a1", "agent-1", false, "h:1", "f", {});
  ASSERT_THAT(added, wyrtest::IsOk());
  other.Fini();

  // One journal statement of each kind: insert, select by key, streamed rows.
  auto again = AddToAgentsListJournal(db_, "a2", "agent-2", false, "h:2", "f", {});
  EXPECT_THAT(again, wyrtest::IsOk());
  // No run with this number was stored. The error code tells a statement that ran and found
  // nothing from one that was closed, which would also give an error.
  auto run = FindByRunIDInRunHistory(db_, 12345);
  EXPECT_THAT(run.err(), HasCode(wyrerr::ErrUnknownRunInfo))
      << "the statement ran and found no run";
  auto files = RetrievefromFileJournal(db_, "f");
  EXPECT_THAT(files, wyrtest::IsOk());

  EXPECT_FALSE(RetrievefromFileJournal(other, "f").ok()) << "Fini closed the other's own";
  // A slot this handle never prepared must give an error when executed, not a crash.
  EXPECT_FALSE(other.Stmt(StmtSlot("never prepared")).Exec().ok());
}

TEST(InstanceTest, OneHandle) {
  SqlDB* a = &Instance();
  SqlDB* b = nullptr;
  // A handle kept per thread would give this thread another address. The join comes before b is
  // read, so the write is finished by then.
  std::thread t([&] { b = &Instance(); });
  t.join();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace wyrsql
