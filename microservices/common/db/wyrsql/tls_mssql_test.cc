// The SQL Server start under TLS through FreeTDS's driver, against the
// stand-in with certificates of the test PKI: the plain string's login is
// encrypted (a server with a certificate always asks for that much); the
// secure string encrypts the whole connection and has the driver check the
// certificate and its name, and a certificate it cannot trust ends the
// start before any login, without the password in any line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/wyrsql.h"
#include "testing/fakepeer/fakepeer.h"
#include "testing/tdsfake/tdsfake.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {
namespace {

using namespace std::chrono_literals;
using tdsfake::Answer;
using tdsfake::Request;
using tdsfake::SqlHas;
using tdsfake::Type;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wyrtest::IsOk;
using wyrtest::LogCapture;

constexpr char kUser[] = "wyr_sa";
constexpr char kPassword[] = "tls-s3cr;et={1";

InitOptions Options(const tdsfake::Server& db, bool secure, std::string trust) {
  InitOptions o;
  const DBCreds creds{"server=127.0.0.1;port=" + std::to_string(db.Port()), kUser, kPassword};
  o.getDBCreds = [creds]() -> wyrerr::Result<DBCreds> { return creds; };
  o.getDBSecureInfo = [secure]() -> wyrerr::Result<DBSecureInfo> {
    return DBSecureInfo{secure ? "yes" : "no", "", "", ""};
  };
  o.getDBConnParam = []() -> wyrerr::Result<std::string> { return std::string(); };
  o.connectUsingIP = [] { return std::string(); };
  o.schemaLocks.pause = 0ms;
  o.mssqlTrust = std::move(trust);
  return o;
}

// A layout already made: every guard says its change is done.
void ScriptMadeLayout(tdsfake::Server& db) {
  db.On(SqlHas("SELECT CASE WHEN "), Answer().Rows({{"", Type::kInt}}, {{0}}));
  const std::string findKey = FileJournalsSchema(kMSSQL).findCascadeKey;
  db.On([findKey](const Request& r) { return r.sql == findKey; },
        Answer().Rows({{"CONSTRAINT_NAME", Type::kNVarChar, 128}}));
}

class MssqlTls : public ::testing::Test {
 protected:
  void SetUp() override {
    WYR_REQUIRE_SERVICES();
    pki_ = fakepeer::TestPKI();
  }
  void TearDown() override {
    handle_.Fini();
    SetInitOptions({});
  }
  tdsfake::Options Server(const std::string& cert, const std::string& key) const {
    return {.user = kUser, .password = kPassword, .cert_file = cert, .key_file = key};
  }

  fakepeer::PKI pki_;
  testenv::TempDir dir_;
  SqlDB handle_;
};

// The plain string offers encryption: its login goes under TLS and the
// rest in the clear. The secure one asks for it: every connection is under
// TLS, with the test PKI's certificate (for 127.0.0.1) checked against the
// test CA. Both starts run to their end.
TEST_F(MssqlTls, PlainAndSecureStartsRunToTheirEnd) {
  struct Case {
    const char* what;
    bool secure;
    tdsfake::Encryption asked;
    tdsfake::Tls tls;
  } cases[] = {
      {"plain", false, tdsfake::Encryption::kOff, tdsfake::Tls::kLoginOnly},
      {"secure", true, tdsfake::Encryption::kOn, tdsfake::Tls::kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tdsfake::Server db(Server(pki_.server_cert, pki_.server_key));
    ScriptMadeLayout(db);
    SetInitOptions(Options(db, c.secure, pki_.ca));
    LogCapture log;
    ASSERT_THAT(handle_.Init(), IsOk()) << log.Text();
    EXPECT_TRUE(log.Has("info", "Init Core journals succeeded"));
    EXPECT_FALSE(db.Statements().empty());
    const std::vector<tdsfake::Login> logins = db.Logins();
    ASSERT_FALSE(logins.empty());
    for (const tdsfake::Login& l : logins) {
      SCOPED_TRACE(l.connection);
      EXPECT_FALSE(l.refused) << l.refusal;
      EXPECT_EQ(l.encryption, c.asked);
      EXPECT_EQ(l.tls, c.tls);
      EXPECT_EQ(l.user, kUser);
    }
    EXPECT_EQ(log.Text().find(kPassword), std::string::npos) << "the password in the log";
    handle_.Fini();
  }
}

// A certificate the driver must not trust ends the start at its first
// connection, before any login: one of another CA, one of the test CA for
// another name, and the test PKI's own while the trust is the service's
// default, the system store, which does not hold the test CA.
TEST_F(MssqlTls, SecureStartFailsOnACertificateItCannotTrust) {
  const fakepeer::Leaf otherCA = fakepeer::MintLeaf(dir_.path(), {"IP:127.0.0.1"}, true);
  const fakepeer::Leaf otherName = fakepeer::MintLeaf(dir_.path(), {"DNS:db.example.invalid"});
  struct Case {
    const char* what;
    std::string cert, key, trust;
  } cases[] = {
      {"another CA", otherCA.cert_file, otherCA.key_file, pki_.ca},
      {"another name", otherName.cert_file, otherName.key_file, pki_.ca},
      {"the system store", pki_.server_cert, pki_.server_key, std::string(kSystemTrust)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tdsfake::Server db(Server(c.cert, c.key));
    ScriptMadeLayout(db);
    SetInitOptions(Options(db, true, c.trust));
    LogCapture log;
    wyrerr::Err err = handle_.Init();
    ASSERT_NE(err, nullptr);
    const sqlclient::DbError* dbe = sqlclient::AsDbError(err);
    ASSERT_NE(dbe, nullptr) << err->Error();
    EXPECT_EQ(dbe->sqlstate(), "08001") << err->Error();
    EXPECT_THAT(err->Error(), HasSubstr("connect failed"));
    EXPECT_TRUE(log.Has("error", "Unable to create Database QORCore, sql: connect failed"))
        << log.Text();
    EXPECT_EQ(log.Text().find(kPassword), std::string::npos) << log.Text();
    EXPECT_EQ(err->Error().find(kPassword), std::string::npos);
    // The stand-in records the refusal once the driver has hung up.
    ASSERT_TRUE(db.WaitForLogin([](const tdsfake::Login& l) { return l.refused; }));
    const std::vector<tdsfake::Login> logins = db.Logins();
    for (const tdsfake::Login& l : logins) {
      EXPECT_EQ(l.encryption, tdsfake::Encryption::kOn);
      EXPECT_TRUE(l.refused);
      EXPECT_THAT(l.refusal, HasSubstr("the TLS handshake failed"));
      EXPECT_FALSE(l.password_given);
    }
    EXPECT_THAT(db.Requests(), IsEmpty());
    handle_.Fini();
  }
}

}  // namespace
}  // namespace wyrsql
