#pragma once
// ODBC connection strings built from key/value pairs. Every value is quoted
// the ODBC way ({...} with "}" doubled), so a password holding ";", "=" or
// "}" can neither cut the string short nor add keywords. Connection strings
// carry secrets: never log one.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

namespace sqlclient {

inline constexpr std::string_view kMariaDBDriver = "MariaDB Unicode";
inline constexpr std::string_view kFreeTDSDriver = "FreeTDS";

// "{" + value with every "}" doubled + "}".
std::string QuoteValue(std::string_view value);

class ConnString {
 public:
  // Keys are plain words (letters, digits, "_" and blanks); a later Set of
  // the same key (any letter case) replaces the earlier value.
  ConnString& Set(std::string_view key, std::string_view value);
  // The string, or an error naming the first key that is not a plain word.
  wyrerr::Result<std::string> Build() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace sqlclient
