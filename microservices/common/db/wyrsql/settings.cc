// Production's settings for the opening: the database settings of the
// configuration store (environment fall-backs inside them), the
// environment switch and the system resolver.
#include <cstdlib>

#include "microservices/common/crypt/dbcreds.h"
#include "microservices/common/db/wyrsql/wyrsql.h"

namespace wyrsql {

InitOptions DefaultInitOptions() {
  InitOptions o;
  o.getDBCreds = []() -> wyrerr::Result<DBCreds> {
    wyrcrypt::DBCreds c = wyrcrypt::GetDBCreds();
    if (c.err) return c.err;
    return DBCreds{c.uri, c.user, c.password};
  };
  o.getDBSecureInfo = []() -> wyrerr::Result<DBSecureInfo> {
    wyrcrypt::DBSecureInfo s = wyrcrypt::GetDBSecureInfo();
    if (s.err) return s.err;
    return DBSecureInfo{s.secure, s.ca, s.cert, s.key};
  };
  o.getDBConnParam = [] { return wyrcrypt::GetDBConnParam(); };
  o.connectUsingIP = [] {
    const char* v = std::getenv("CONNECT_DB_USING_IP");
    return std::string(v != nullptr ? v : "");
  };
  o.resolve = SystemResolve;
  return o;
}

}  // namespace wyrsql
