/*
 * Reads tiers from the database views and converts each row into the record handed to callers. The
 * three tier lists share one routine and differ only in the list they ask for, while the
 * single-tier lookup and the status list have their own paths. Errors are logged at debug level
 * and returned unchanged. A list is returned whole or not at all.
 */
#include "microservices/common/policy/tierviews.h"

#include <utility>

#include "microservices/common/db/wyrsql/tierviews.h"
#include "shared/qlog/qlog.h"

namespace policy {
namespace {

void Failed(std::string_view what, const wyrerr::Err& err) {
  qlog::LogFields{qlog::kModPolicy, qlog::kOpGet, err}.Debug(what);
}

// Each row goes straight into its record: a list of the rows beside the
// list of records cost as many fresh pages again.
wyrerr::Result<std::vector<TierView>> ViewList(const Engine& e, wyrsql::TiersViewList list) {
  static constexpr std::string_view kFailed = "Error fetching all tier view details";
  std::vector<TierView> out;
  // The first callback receives a row count and reserves room before the rows arrive; the second
  // returns the conversion's error, which ends up in err.
  wyrerr::Err err = wyrsql::ForEachInTiersView(
      e.db(), list, [&](std::size_t n) { out.reserve(n); },
      [&](qalmsg::DbTierView&& row) {
        // The record is appended before it is filled, so a failed conversion leaves a partial one
        // in out; that is harmless because out is dropped on error.
        return ConvertTierViewFromDbFormat(out.emplace_back(), std::move(row));
      });
  if (err) {
    Failed(kFailed, err);
    return err;
  }
  return out;
}

}  // namespace

wyrerr::Result<std::vector<TierView>> GetAllTiersView(const Engine& e) {
  return ViewList(e, wyrsql::TiersViewList::kAll);
}

wyrerr::Result<std::vector<TierView>> GetAllCloudTiersView(const Engine& e) {
  return ViewList(e, wyrsql::TiersViewList::kCloud);
}

wyrerr::Result<std::vector<TierView>> GetAllYBRTiersView(const Engine& e) {
  return ViewList(e, wyrsql::TiersViewList::kYBR);
}

wyrerr::Result<TierView> GetCloudTiersView(const Engine& e, bool byName, qalmsg::TierIDT tier,
                                           std::string_view agentName,
                                           std::string_view primaryVolume) {
  const qlog::LogFields log{qlog::kModPolicy, qlog::kOpGet, nullptr};
  // Only one key is used: by name the id is ignored, by id both names are.
  auto row = byName ? wyrsql::FindByTierNameInTiersView(e.db(), agentName, primaryVolume)
                    : wyrsql::FindByIDInTiersView(e.db(), tier);
  if (!row.ok()) {
    if (byName) {
      log.Debugf("Error fetching cloud tier view details for %s/%s: %d", agentName, primaryVolume,
                 tier);
    } else {
      log.Debugf("Error fetching cloud tier view details for ID: %d", tier);
    }
    return row.err();
  }
  TierView v;
  // The row is passed without a move, since the message below still reads its names.
  if (wyrerr::Err err = ConvertTierViewFromDbFormat(v, *row)) {
    log.Debugf("Error fetching cloud tier view details for tier: %s/%s", row->AgentName,
               row->PrimaryVolume);
    return err;
  }
  return v;
}

wyrerr::Result<std::vector<qalmsg::TierStatusView>> GetAllTiersStatus(const Engine& e) {
  const qlog::LogFields log{qlog::kModPolicy, qlog::kOpGet, nullptr};
  std::vector<qalmsg::TierStatusView> out;
  wyrerr::Err err = wyrsql::ForEachInTiersStatusView(
      e.db(), wyrsql::kTierStatusDeadline, [&](std::size_t n) { out.reserve(n); },
      [&](qalmsg::DbTierStatusView&& row) {
        // Must come before the next line: the size is still this row's zero-based index, and the
        // row has not been moved from.
        log.Debugf("ind: %d, tier: %v", out.size(), row);
        ConvertTierStatusViewFromDbFormat(out.emplace_back(), std::move(row));
        // An empty error means carry on; this conversion reports no failure, so no row can stop
        // the list from here.
        return wyrerr::Err{};
      });
  if (err) {
    Failed("Error fetching tier view details", err);
    return err;
  }
  return out;
}

}  // namespace policy
