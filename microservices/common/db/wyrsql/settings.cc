// Production's settings for the opening.
#include <cstdlib>

#include "microservices/common/db/wyrsql/wyrsql.h"

namespace wyrsql {

InitOptions DefaultInitOptions() {
  InitOptions o;
  const auto missing = [] {
    return wyrerr::New(wyrerr::ErrInitDBFailed, "Database settings are not available");
  };
  o.getDBCreds = [missing]() -> wyrerr::Result<DBCreds> { return missing(); };
  o.getDBSecureInfo = [missing]() -> wyrerr::Result<DBSecureInfo> { return missing(); };
  o.getDBConnParam = [missing]() -> wyrerr::Result<std::string> { return missing(); };
  o.connectUsingIP = [] {
    const char* v = std::getenv("CONNECT_DB_USING_IP");
    return std::string(v != nullptr ? v : "");
  };
  o.resolve = SystemResolve;
  return o;
}

}  // namespace wyrsql
