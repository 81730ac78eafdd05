#pragma once
// Test support: settings that point Init at the private MariaDB, under a
// database name of its own so parallel tests never collide.

#include <unistd.h>

#include <atomic>
#include <string>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "shared/sqlclient/connstr.h"
#include "testing/testenv/testenv.h"

namespace wyrsql::testing {

inline std::string UniqueDBName(std::string_view tag) {
  static std::atomic<int> n{0};
  return "wyrsql_" + std::string(tag) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(n++);
}

inline DBCreds MariadbCreds(const testenv::Env& e) {
  return {e.MariadbHost() + ":" + std::to_string(e.MariadbPort()), e.MariadbUser(),
          e.MariadbPass()};
}

// Options for Init on the private MariaDB, plain unless `secure` is given.
inline InitOptions MariadbOptions(const testenv::Env& e, std::string database,
                                  DBCreds creds, DBSecureInfo secure = {"no", "", "", ""}) {
  InitOptions o;
  o.database = std::move(database);
  o.getDBCreds = [creds]() -> wyrerr::Result<DBCreds> { return creds; };
  o.getDBSecureInfo = [secure]() -> wyrerr::Result<DBSecureInfo> { return secure; };
  o.getDBConnParam = []() -> wyrerr::Result<std::string> { return std::string(); };
  o.connectUsingIP = [] { return std::string(); };
  return o;
}

// A server-level pool for checks and clean-up, outside the handle.
inline sqlclient::DB AdminPool(const testenv::Env& e) {
  sqlclient::ConnString cs;
  cs.Set("DRIVER", sqlclient::kMariaDBDriver)
      .Set("SERVER", e.MariadbHost())
      .Set("PORT", std::to_string(e.MariadbPort()))
      .Set("UID", e.MariadbUser())
      .Set("PWD", e.MariadbPass());
  return *sqlclient::DB::Open(*cs.Build());
}

// Drops the database when the test ends.
class ScopedDatabase {
 public:
  ScopedDatabase(const testenv::Env& e, std::string_view tag)
      : admin_(AdminPool(e)), name_(UniqueDBName(tag)) {}
  ~ScopedDatabase() {
    (void)admin_.Exec("DROP DATABASE IF EXISTS " + name_);
    admin_.Close();
  }
  const std::string& name() const { return name_; }
  const sqlclient::DB& admin() const { return admin_; }

 private:
  sqlclient::DB admin_;
  std::string name_;
};

}  // namespace wyrsql::testing
