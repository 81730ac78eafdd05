/*
 * Builds an UPDATE by id from optional columns, keeping the SET text and its bound values in the
 * same order.
 */
#include "microservices/common/db/wyrsql/internal/setlist.h"

#include <utility>

namespace wyrsql::internal {

bool SetList::Add(bool flagged, std::string_view first, std::string_view later,
                  sqlclient::Value v) {
  if (!flagged) return false;
  set_ += args_.empty() ? first : later;
  args_.push_back(std::move(v));
  return true;
}

bool SetList::Add(bool flagged, std::string_view fragment, sqlclient::Value v) {
  // Joins with a comma only after an earlier value: "a = ?" then "b = ?" gives "a = ?, b = ?".
  if (flagged && !args_.empty()) set_ += ", ";
  return Add(flagged, fragment, fragment, std::move(v));
}

std::string SetList::Statement(std::string_view table) const {
  if (args_.empty()) return {};
  std::string out = "UPDATE ";
  out += table;
  out += " SET ";
  out += set_;
  out += " WHERE id = ?";
  return out;
}

std::vector<sqlclient::Value> SetList::TakeArgs(sqlclient::Value id) {
  std::vector<sqlclient::Value> out = std::move(args_);
  // Statement returns an empty string from here on, so call it first.
  args_.clear();
  out.push_back(std::move(id));
  return out;
}

}  // namespace wyrsql::internal
