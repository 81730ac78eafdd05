#include "microservices/common/policy/tierviews.h"

#include <utility>

#include "microservices/common/db/wyrsql/tierviews.h"
#include "shared/qlog/qlog.h"

namespace policy {
namespace {

void Failed(std::string_view what, const wyrerr::Err& err) {
  qlog::LogFields{qlog::kModPolicy, qlog::kOpGet, err}.Debug(what);
}

wyrerr::Result<std::vector<TierView>> Convert(
    wyrerr::Result<std::vector<qalmsg::DbTierView>> rows) {
  static constexpr std::string_view kFailed = "Error fetching all tier view details";
  if (!rows.ok()) {
    Failed(kFailed, rows.err());
    return rows.err();
  }
  std::vector<TierView> out;
  out.reserve(rows->size());
  for (qalmsg::DbTierView& row : *rows) {
    TierView& v = out.emplace_back();
    if (wyrerr::Err err = ConvertTierViewFromDbFormat(v, std::move(row))) {
      Failed(kFailed, err);
      return err;
    }
  }
  return out;
}

}  // namespace

wyrerr::Result<std::vector<TierView>> GetAllTiersView(const Engine& e) {
  return Convert(wyrsql::GetAllInTiersView(e.db()));
}

wyrerr::Result<std::vector<TierView>> GetAllCloudTiersView(const Engine& e) {
  return Convert(wyrsql::GetCloudInTiersView(e.db()));
}

wyrerr::Result<std::vector<TierView>> GetAllYBRTiersView(const Engine& e) {
  return Convert(wyrsql::GetYBRInTiersView(e.db()));
}

wyrerr::Result<TierView> GetCloudTiersView(const Engine& e, bool byName, qalmsg::TierIDT tier,
                                           std::string_view agentName,
                                           std::string_view primaryVolume) {
  const qlog::LogFields log{qlog::kModPolicy, qlog::kOpGet, nullptr};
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
  if (wyrerr::Err err = ConvertTierViewFromDbFormat(v, *row)) {
    log.Debugf("Error fetching cloud tier view details for tier: %s/%s", row->AgentName,
               row->PrimaryVolume);
    return err;
  }
  return v;
}

wyrerr::Result<std::vector<qalmsg::TierStatusView>> GetAllTiersStatus(const Engine& e) {
  const qlog::LogFields log{qlog::kModPolicy, qlog::kOpGet, nullptr};
  auto rows = wyrsql::GetAllInTiersStatusView(e.db());
  if (!rows.ok()) {
    Failed("Error fetching tier view details", rows.err());
    return rows.err();
  }
  std::vector<qalmsg::TierStatusView> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    log.Debugf("ind: %d, tier: %v", i, (*rows)[i]);
    ConvertTierStatusViewFromDbFormat(out[i], std::move((*rows)[i]));
  }
  return out;
}

}  // namespace policy
