/*
 * Checks the texts that the opening of a database is built from, without a server or a name lookup
 * on the network. Most tests are tables whose rows give an input and either the exact text wanted
 * or a null pointer for ErrInitDBFailed. Whole strings are compared, so the order of keywords and
 * the quoting are fixed here too. The secure SQL Server connection string and the FreeTDS section
 * belong together: the string names the section, and the section holds the host.
 */
#include "microservices/common/db/wyrsql/internal/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/tlscipher/tlscipher.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::buildConnectionString;
using internal::checkTLSProfile;
using internal::ConnParams;
using internal::dialectOf;
using internal::freeTDSConf;
using internal::freeTDSConfPath;
using internal::getCreateDBQuery;
using internal::isSecure;
using internal::removeFreeTDSConf;
using internal::switchHostNameWithIp;
using internal::TLSProfile;
using internal::writeFreeTDSConf;

namespace {

using wyrtest::HasCode;

TEST(Dialect, AddressAndSecureFlag) {
  EXPECT_EQ(dialectOf("db:3306"), kMySQL);
  EXPECT_EQ(dialectOf("server=db;port=1433"), kMSSQL);
  // An address without the host:port form, even an empty one, counts as SQL Server.
  EXPECT_EQ(dialectOf(""), kMSSQL);
  EXPECT_TRUE(isSecure("yes"));
  // The flag is compared exactly, so another case or a trailing space means not secure.
  for (const char* f : {"YES", "Yes", "no", "", "yes "}) EXPECT_FALSE(isSecure(f)) << f;
}

TEST(ConnectionString, Table) {
  // Passed in with all the rows, yet it shows up only in the secure MySQL ones; SQL Server takes
  // its trust settings from the FreeTDS section.
  const TLSProfile tls{"/p/ca.pem", "/p/c.pem", "/p/k.pem", tlscipher::kTLS12, tlscipher::kTLS13};
  const std::string maria =
      "DRIVER={MariaDB Unicode};SERVER={db.example};PORT={3306};UID={u};PWD={p};";
  const std::string tlsPart =
      "SSLCA={/p/ca.pem};SSLCERT={/p/c.pem};SSLKEY={/p/k.pem};SSLVERIFY={1};TLSVERSION={6};";
  const std::string tds =
      "DRIVER={FreeTDS};server={sql1};port={1433};UID={u};PWD={p};TDS_Version={7.4};"
      "ClientCharset={UTF-8};";
  // Differs from tds only in naming a section instead of a server.
  const std::string stds =
      "DRIVER={FreeTDS};Servername={wyrsql.invalid};port={1433};UID={u};PWD={p};"
      "TDS_Version={7.4};ClientCharset={UTF-8};";
  // The database follows the base string, then come the TLS keywords, and extra is last. Extra is
  // appended as it stands for SQL Server and dropped for MySQL. The brackets of an IPv6 address
  // are taken off: "[fd00::5]:3306" becomes SERVER={fd00::5} and PORT={3306}.
  struct Case {
    const char* name;
    DatastoreType type;
    const char* address;
    const char* database;
    bool secure;
    const char* extra;
    std::string want;
  } cases[] = {
      {"mysql server", kMySQL, "db.example:3306", "", false, "", maria},
      {"mysql database", kMySQL, "db.example:3306", "QORCore", false, "",
       maria + "DATABASE={QORCore};"},
      {"mysql secure", kMySQL, "db.example:3306", "", true, "", maria + tlsPart},
      {"mysql secure database", kMySQL, "db.example:3306", "QORCore", true, "",
       maria + "DATABASE={QORCore};" + tlsPart},
      {"mysql ignores extra", kMySQL, "db.example:3306", "QORCore", false, "Foo=1;",
       maria + "DATABASE={QORCore};"},
      {"mysql ipv6", kMySQL, "[fd00::5]:3306", "", false, "",
       "DRIVER={MariaDB Unicode};SERVER={fd00::5};PORT={3306};UID={u};PWD={p};"},
      {"mssql server", kMSSQL, "server=sql1;port=1433", "", false, "", tds},
      {"mssql database", kMSSQL, "server=sql1;port=1433", "QORCore", false, "",
       tds + "DATABASE={QORCore};"},
      {"mssql extra appended", kMSSQL, "server=sql1;port=1433", "", false, "Timeout=5;",
       tds + "Timeout=5;"},
      {"mssql extra, both strings", kMSSQL, "server=sql1;port=1433", "QORCore", false, "Timeout=5;",
       tds + "DATABASE={QORCore};Timeout=5;"},
      // Secure: the host moves to the FreeTDS section, the rest stays.
      {"mssql secure server", kMSSQL, "server=sql1;port=1433", "", true, "",
       stds + "Encryption={require};"},
      {"mssql secure database", kMSSQL, "Server=sql1;port=1433", "QORCore", true, "Timeout=5;",
       stds + "DATABASE={QORCore};Encryption={require};Timeout=5;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnParams p{c.type, c.address, "u", "p", c.database, c.secure, &tls, c.extra};
    auto s = buildConnectionString(p);
    ASSERT_TRUE(s.ok()) << s.err()->Error();
    EXPECT_EQ(*s, c.want);
  }
}

// Values stand in braces, where a semicolon is plain data. For MySQL a closing brace inside a
// value is doubled, so "p}w" is written {p}}w} and the value goes on to the single brace. An
// opening brace needs no change in either dialect. The SQL Server password here has no closing
// brace, since one would be refused.
TEST(ConnectionString, CredentialsCannotAddKeywords) {
  for (DatastoreType t : {kMySQL, kMSSQL}) {
    ConnParams p{t,
                 t == kMySQL ? "h:1" : "server=h;port=1",
                 "a;DATABASE=x",
                 t == kMySQL ? "p}w;SSLVERIFY=0;{=" : "pw;SSLVERIFY=0;{=",
                 "",
                 false,
                 nullptr,
                 ""};
    auto s = buildConnectionString(p);
    ASSERT_TRUE(s.ok());
    EXPECT_NE(s->find(t == kMySQL ? "UID={a;DATABASE=x};PWD={p}}w;SSLVERIFY=0;{=};"
                                  : "UID={a;DATABASE=x};PWD={pw;SSLVERIFY=0;{=};"),
              std::string::npos)
        << *s;
  }
  // SQL Server: unixODBC reads "}}" as one brace, FreeTDS as two, so no
  // value may hold one; the error names none of them.
  for (int field = 0; field < 4; ++field) {
    ConnParams p{kMSSQL, "server=h;port=1", "u", "p", "QORCore", false, nullptr, ""};
    // Points into a p that is built anew in each pass, so one field at a time is spoiled; field 2,
    // for instance, makes the password "p}x;Encryption=off".
    std::string* values[] = {&p.address, &p.user, &p.password, &p.database};
    *values[field] += "}x;Encryption=off";
    auto s = buildConnectionString(p);
    ASSERT_FALSE(s.ok()) << field;
    EXPECT_THAT(s.err(), HasCode(wyrerr::ErrInitDBFailed));
    EXPECT_EQ(s.err()->Error().find("Encryption=off"), std::string::npos);
  }
  // An address piece that is no keyword=value is refused, not passed on.
  ConnParams bad{kMSSQL, "sql1;port=1433", "u", "p", "", false, nullptr, ""};
  auto s = buildConnectionString(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.err(), HasCode(wyrerr::ErrInitDBFailed));
  // Secure without a host would connect to a section with no host.
  ConnParams noHost{kMSSQL, "port=1433", "u", "p", "", true, nullptr, ""};
  s = buildConnectionString(noHost);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.err(), HasCode(wyrerr::ErrInitDBFailed));
}

TEST(FreeTDSConf, Text) {
  // The section name must be the one that the secure connection string gives as Servername, or the
  // driver would not find these settings.
  auto conf = [](std::string host) {
    return "[wyrsql.invalid]\n\thost = " + host +
           "\n\tca file = system\n\tcheck certificate hostname = yes\n";
  };
  // Keywords match in either case, and IPv6 brackets are dropped. A missing or empty host is
  // refused, and so is one that would start a new section or a comment in the file.
  struct Case {
    const char* address;
    const char* host;  // nullptr: ErrInitDBFailed
  } cases[] = {
      {"server=sql1.example;port=1433", "sql1.example"},
      {"SERVER=sql1;port=1433;instance=x", "sql1"},
      {"server=[fd00::7];port=1433", "fd00::7"},
      {"server=a;server=b;port=1", "b"},  // the driver keeps the last
      {"port=1433", nullptr},
      {"server=;port=1433", nullptr},
      {"server=sql1\n[global];port=1433", nullptr},
      {"server=sql1 # x;port=1433", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = freeTDSConf(c.address);
    if (c.host == nullptr) {
      // The value is read only when this assertion fails, which is when there is one.
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_THAT(r.err(), HasCode(wyrerr::ErrInitDBFailed));
    } else {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(*r, conf(c.host));
    }
  }
  // A test's own CA takes the system store's place; nothing may end the
  // line or begin a comment or another setting.
  auto own = freeTDSConf("server=sql1;port=1433", "/tmp/test pki/ca.pem");
  ASSERT_TRUE(own.ok());
  // The space inside the path is kept as it is, with no quoting.
  EXPECT_EQ(*own,
            "[wyrsql.invalid]\n\thost = sql1\n\tca file = /tmp/test pki/ca.pem\n\tcheck "
            "certificate hostname = yes\n");
  // The second row would otherwise switch off the host name check through a line of its own. A
  // leading space is refused although an inner one was accepted above.
  for (const char* trust :
       {"", "/ca.pem\n\tcheck certificate hostname = no", "/ca.pem ; x", "/ca.pem#", " /ca.pem"}) {
    SCOPED_TRACE(trust);
    EXPECT_THAT(freeTDSConf("server=sql1;port=1433", trust).err(),
                HasCode(wyrerr::ErrInitDBFailed));
  }
}

TEST(HostReplacement, Table) {
  // Stands in for DNS with one IPv4 name, one IPv6 name and an error for the rest.
  const Resolver resolve = [](const std::string& host) -> wyrerr::Result<std::string> {
    if (host == "db4") return std::string("10.0.0.7");
    if (host == "db6") return std::string("fd00::7");
    return wyrerr::Plain("lookup " + host + ": no such host");
  };
  // An IPv6 result gets brackets, so that its colons stay apart from the port: "db6:3306" becomes
  // "[fd00::7]:3306". A third piece is dropped for MySQL but kept for SQL Server, as "x=y" shows.
  // A SQL Server address needs both a server keyword and a second piece, so "server=db4" and
  // "db4;1433" are refused.
  struct Case {
    DatastoreType type;
    const char* address;
    const char* want;  // nullptr: ErrInitDBFailed
  } cases[] = {
      {kMySQL, "db4:3306", "10.0.0.7:3306"},
      {kMySQL, "db6:3306", "[fd00::7]:3306"},
      {kMySQL, "db4:3306:extra", "10.0.0.7:3306"},
      {kMSSQL, "server=db4;port=1433", "server=10.0.0.7;port=1433"},
      {kMSSQL, "server=db6;port=1433;x=y", "server=[fd00::7];port=1433"},
      {kMySQL, "unknown:3306", nullptr},
      {kMSSQL, "server=unknown;port=1433", nullptr},
      {kMSSQL, "server=db4", nullptr},
      {kMSSQL, "db4;1433", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = switchHostNameWithIp(c.address, c.type, resolve);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok());
      // The resolver's plain error has to come back under this code, the same as for a malformed
      // address.
      EXPECT_THAT(r.err(), HasCode(wyrerr::ErrInitDBFailed));
    } else {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(CreateDatabase, Statements) {
  EXPECT_EQ(getCreateDBQuery(kMySQL, "QORCore"), "CREATE DATABASE IF NOT EXISTS QORCore");
  // SQL Server has no IF NOT EXISTS clause for this statement, so the catalog is asked first. The
  // name appears once as a string literal and once as a bracketed identifier.
  EXPECT_EQ(getCreateDBQuery(kMSSQL, "QORCore"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'QORCore') BEGIN CREATE "
            "DATABASE [QORCore] END");
}

}  // namespace
}  // namespace wyrsql
