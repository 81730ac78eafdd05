/*
 * Collects key/value pairs and joins them into one ODBC connection string. Set stores pairs
 * unchecked, in the order their keys first came; Build checks each key and quotes each value as it
 * writes, so a bad key shows up only there.
 */
#include "shared/sqlclient/connstr.h"

#include <algorithm>
#include <cctype>

namespace sqlclient {
namespace {

bool PlainKey(std::string_view key) {
  if (key.empty() || key.front() == ' ' || key.back() == ' ') return false;
  return std::all_of(key.begin(), key.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ' '; });
}

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Doubling the closing brace keeps it from ending the quoted part early: a}b becomes {a}}b}. An
// empty value gives {}.
std::string QuoteValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('{');
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

ConnString& ConnString::Set(std::string_view key, std::string_view value) {
  for (auto& [k, v] : pairs_) {
    if (SameKey(k, key)) {
      // Only the value changes: the pair keeps its place and the spelling of its first key.
      v = std::string(value);
      return *this;
    }
  }
  pairs_.emplace_back(std::string(key), std::string(value));
  return *this;
}

wyrerr::Result<std::string> ConnString::Build() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    // The key is not echoed: a caller could have swapped key and value.
    if (!PlainKey(k)) return wyrerr::Plain("connection string: a key is not a plain word");
    out += k;
    out += '=';
    out += QuoteValue(v);
    out += ';';
  }
  return out;
}

}  // namespace sqlclient
