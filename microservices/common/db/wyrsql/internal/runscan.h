#pragma once
// A row of policy_runhistory read into a run. Every read of runs selects
// the table's columns in its order, id .. datasizedeleted; the page of
// runs leaves out stopsource, the read by id adds the two estimate columns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "microservices/common/qalmsg/runhistory.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql::internal {

// The columns a read has beside the thirteen every read has.
struct RunColumns {
  bool stopSource = true;  // stopsource, after triggersource
  bool estimate = false;   // estimatedspace and estimateforrecall, last
};

// One per row read.
class RunScan {
 public:
  explicit RunScan(RunColumns columns) : columns_(columns) {}

  // The current row of `row` (a sqlclient::Row or sqlclient::Rows) into
  // `r`: NULL as zero or empty, the times in the local zone. The fields
  // without a column keep their values.
  template <class R>
  wyrerr::Err Read(R& row, qalmsg::DbRunHistory& r) {
    std::array<sqlclient::ScanTarget, kMaxColumns> targets;
    if (wyrerr::Err err = row.ScanInto(Targets(r, targets))) return err;
    return Fill(r);
  }

 private:
  static constexpr std::size_t kMaxColumns = 16;
  std::span<const sqlclient::ScanTarget> Targets(qalmsg::DbRunHistory& r,
                                                 std::array<sqlclient::ScanTarget, kMaxColumns>& t);
  wyrerr::Err Fill(qalmsg::DbRunHistory& r) const;

  RunColumns columns_;
  std::optional<std::uint32_t> instance_;
  std::optional<sqlclient::DateTime> start_, end_, last_;
  std::optional<std::string> status_, details_, trigger_, stop_;
  std::optional<std::uint64_t> files_migrated_, files_deleted_, size_deleted_;
  std::optional<std::uint64_t> estimated_;
  std::optional<std::int32_t> estimate_kind_;
};

}  // namespace wyrsql::internal
