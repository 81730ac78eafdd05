/*
 * Reads run history through wyrsql and reshapes the rows, either one run as texts or a page of
 * runs with an end flag. Failures are logged at debug and the error is handed back as it came.
 */
#include "microservices/common/policy/runqueries.h"

#include <utility>

#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/runpages.h"
#include "microservices/common/policy/runreports.h"
#include "shared/qlog/qlog.h"

namespace policy {
namespace {

// Its error is fixed at null, so the page query builds its own fields when it has an error to
// attach.
const qlog::LogFields kLog{qlog::kModPolicy, qlog::kOpRead, nullptr};

}  // namespace

RunDetailsView ConvertRunHistoryFromDbFormat(const qalmsg::DbRunHistory& row) {
  RunDetailsView v;
  v.ID = std::to_string(row.ID);
  v.TierID = std::to_string(row.ClTierID);
  v.StartTime = row.StartTime.String();
  v.EndTime = row.EndTime.String();
  v.Status = row.Status;
  v.FilesMigrated = std::to_string(row.FilesMigrated);
  v.EstimatedSpace = row.EstimatedSpace;
  v.EstimatedType = row.EstimateForRecall;
  return v;
}

wyrerr::Result<RunDetailsView> GetRunDetails(const Engine& e, std::string_view runID) {
  // Parsing comes first, so a malformed id such as "+1" never causes a query.
  auto id = ConvertRunIDFromStr(runID);
  if (!id.ok()) {
    kLog.Debugf("Invalid runID: %s", runID);
    return id.err();
  }
  auto row = wyrsql::FindByRunIDInRunHistory(e.db(), *id);
  if (!row.ok()) {
    kLog.Debugf("Error finding run-history for run: %d", *id);
    return row.err();
  }
  return ConvertRunHistoryFromDbFormat(*row);
}

wyrerr::Result<RunListPage> GetPartlyFromRunHistory(const Engine& e,
                                                    const qalmsg::GetRunListRequestT& query) {
  // LastRunID itself is left out: of runs 1 to 12, 10 ascending gives 11 and 12, and 3 descending
  // gives 2 and 1.
  auto page = wyrsql::GetPartlyFromRunHistory(e.db(), query.ClTierID, query.LastRunID,
                                              query.AscOrder, query.MaxEntries);
  if (!page.ok()) {
    qlog::LogFields{kLog.module, kLog.operation, page.err()}.Debugf(
        "%s", "Error fetching run-histories from DB");
    return page.err();
  }
  kLog.Debugf("Number of records: %d, maxRecs: %d, eofReached: %v", page->Runs.size(),
              query.MaxEntries, page->LastPage);
  RunListPage out;
  out.EOFReached = page->LastPage;
  out.Runs.reserve(page->Runs.size());
  for (const qalmsg::DbRunHistory& r : page->Runs) {
    // The deletion figures are not copied and keep their defaults.
    qalmsg::RunDetailsT d;
    d.ID = r.ID;
    d.ClTierID = r.ClTierID;
    d.StartTime = r.StartTime;
    d.EndTime = r.EndTime;
    d.Status = r.Status;
    d.MigratedFileCount = r.FilesMigrated;
    d.MigratedDataSize = r.DataSize;
    out.Runs.push_back(std::move(d));
  }
  return out;
}

}  // namespace policy
