#pragma once
// The SET list of an UPDATE built from the flagged pairs of a change record
// (cloud accounts, policies, tiers, runs). The fragments are each table's
// own; this only joins them and collects their arguments in order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/sqlclient/sqlclient.h"

namespace wyrsql::internal {

class SetList {
 public:
  // Adds the pair when flagged: `first` when it is the first pair, `later`
  // (which carries its own separator) after another. Returns `flagged`.
  bool Add(bool flagged, std::string_view first, std::string_view later, sqlclient::Value v);
  // The same with ", " before every fragment but the first.
  bool Add(bool flagged, std::string_view fragment, sqlclient::Value v);
  // One more argument for a fragment with a second "?", added right after it.
  void AddArg(sqlclient::Value v) { args_.push_back(std::move(v)); }
  // Text after the last pair, e.g. a column set to itself.
  void Append(std::string_view text) { set_ += text; }

  bool empty() const { return args_.empty(); }
  // "UPDATE <table> SET <list> WHERE id = ?"; empty when no pair was added.
  std::string Statement(std::string_view table) const;
  // The pairs' arguments in order, `id` last; taken after Statement.
  std::vector<sqlclient::Value> TakeArgs(sqlclient::Value id);

 private:
  std::string set_;
  std::vector<sqlclient::Value> args_;
};

}  // namespace wyrsql::internal
