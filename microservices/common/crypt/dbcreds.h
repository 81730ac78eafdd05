#pragma once
// The settings the database opening connects with, from the named
// parameters of the configuration store; only the address, user and
// password fall back to the environment (DB_URI, DB_USER, DB_PASS).

#include <string>

#include "shared/wyrerr/wyrerr.h"

namespace wyrcrypt {

struct DBCreds {
  std::string uri;
  std::string user;
  std::string password;  // opened; wiped when the record goes
  wyrerr::Err err;       // the values are what was read before it
  ~DBCreds();
};

// "dburi", "dbuser" and the sealed "db_cred" together, or all three from
// the environment when "dburi" cannot be read or is empty.
DBCreds GetDBCreds();

struct DBSecureInfo {
  std::string secure;  // "dbsecure" as stored; "yes" means on
  std::string ca;
  std::string cert;
  std::string key;
  wyrerr::Err err;  // the first failed read; the values before it are set
};

// All four parameters, whatever the switch says; a path still under the old
// installation prefix is repaired and written back.
DBSecureInfo GetDBSecureInfo();

// "dbconnparam".
wyrerr::Result<std::string> GetDBConnParam();

// `path` with every "qor_prefixes/letc_qor" replaced by "qor", written back
// to parameter `name` when it contains "qor_prefixes" (a failed write is
// only logged).
std::string fixPath(const std::string& path, const std::string& name);

}  // namespace wyrcrypt
