#pragma once
// The opening's building blocks: dialect and secure flag, host
// replacement, the TLS profile and the ODBC connection strings. Package
// internal; declared here so they can be tested as tables.

#include <cstdint>
#include <string>
#include <string_view>

#include "microservices/common/db/wyrsql/datastore.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql::internal {

// An address with ":" is MySQL/MariaDB ("host:port"); one without is SQL
// Server ("server=host;port=1433", more driver keywords may follow).
DatastoreType dialectOf(std::string_view address);
// Exactly "yes".
bool isSecure(std::string_view flag);

// The address with its host replaced by the first address the resolver
// gives (IPv6 in brackets). A failed lookup, or a SQL Server address
// without "server=" and "port=" pieces, is ErrInitDBFailed: an empty
// address would reach the driver's default host with real credentials.
wyrerr::Result<std::string> switchHostNameWithIp(std::string_view address, DatastoreType type,
                                                 const Resolver& resolve);

// The MySQL/MariaDB TLS profile: files checked with OpenSSL before any
// connection, and the protocol versions of the service's TLS settings.
struct TLSProfile {
  std::string ca;
  std::string cert;
  std::string key;
  std::uint16_t minVersion = 0;
  std::uint16_t maxVersion = 0;
};
// The files of the secure settings and the versions of the TLS settings
// file; nothing is read yet.
TLSProfile makeTLSProfile(const DBSecureInfo& info);
// The CA file must hold at least one PEM certificate and the certificate
// and key must load as a pair; the file or TLS error as it came.
wyrerr::Err checkTLSProfile(const TLSProfile& p);

struct ConnParams {
  DatastoreType type = kMySQL;
  std::string address;
  std::string user;
  std::string password;
  std::string database;  // empty: server level
  bool secure = false;
  const TLSProfile* tls = nullptr;  // MySQL/MariaDB, secure
  std::string extra;                // SQL Server only, appended unchanged
};
// The ODBC connection string. Every value is quoted, so user names and
// passwords cannot cut it short or add keywords. Never log the result.
// SQL Server: a value holding "}" is refused (ErrInitDBFailed), as no
// quoting of it reads the same to unixODBC, which takes "}}" as one brace,
// and to FreeTDS 1.3, which keeps "}}" and ends a value at its first "};".
// SQL Server, secure: the "server" piece is replaced by Servername naming
// kFreeTDSSection, whose file (freeTDSConf) holds the host.
wyrerr::Result<std::string> buildConnectionString(const ConnParams& p);

// FreeTDS 1.3 takes its certificate checks ("ca file", "check certificate
// hostname") only from a freetds.conf section chosen by Servername; its
// connection string has no key for them, and [global] is not read for a
// plain Server= connection. A section the driver cannot find falls back to
// a host lookup of its name: ".invalid" never resolves, so a lost file
// fails the connection instead of skipping the checks.
inline constexpr std::string_view kFreeTDSSection = "wyrsql.invalid";
// The section for the host of a SQL Server address: the certificate checked
// against `trust` ("system": the system trust store; else a CA file) and
// its name against the host.
wyrerr::Result<std::string> freeTDSConf(std::string_view address,
                                        std::string_view trust = "system");
// Replaces this process's private freetds.conf (0600, in a 0700 directory
// of its own) and, when the directory is new, points FREETDSCONF at it.
// setenv races with getenv in other threads: Init only, before any pool.
wyrerr::Err writeFreeTDSConf(std::string_view text);
// Removes the file and its directory; the next write makes a new one.
void removeFreeTDSConf();
// The file's path; empty when none is written.
std::string freeTDSConfPath();

std::string getCreateDBQuery(DatastoreType type, std::string_view name);

}  // namespace wyrsql::internal
