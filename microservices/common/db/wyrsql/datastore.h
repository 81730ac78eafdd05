#pragma once
// What the opening of the database works from: the dialect, the database
// name and the settings it is given. Kept apart from wyrsql.h so that the
// opening's building blocks (connect.h) need nothing of the handle.

#include <functional>
#include <string>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// The dialect. Every statement that differs takes its SQL Server text when
// the value is kMSSQL and the MySQL/MariaDB text otherwise.
enum DatastoreType : int {
  kMySQL = 0,
  kMSSQL = 1,
};

inline constexpr std::string_view kDatabaseName = "QORCore";

// What the settings operations give the opening.
struct DBCreds {
  std::string address;
  std::string user;
  std::string password;
};
struct DBSecureInfo {
  std::string secure;  // exactly "yes" means secure
  std::string clientCA;
  std::string clientCert;
  std::string clientKey;
};

// First address of a host name, as text, or the lookup's error.
using Resolver = std::function<wyrerr::Result<std::string>(const std::string& host)>;
wyrerr::Result<std::string> SystemResolve(const std::string& host);

}  // namespace wyrsql
