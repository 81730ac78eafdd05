#pragma once
// Reads of the run history for the management console: one run as texts
// and one page of runs. Neither changes anything or takes a lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "microservices/common/qalmsg/runs.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace policy {

// One run for display. Times in the text form of wyrtime::Time::String()
// ("2006-01-02 15:04:05.999999999 -0700 MST"; a time the row does not hold
// is "0001-01-01 00:00:00 +0000 UTC").
struct RunDetailsView {
  std::string ID;
  std::string TierID;
  std::string StartTime;
  std::string EndTime;
  std::string Status;
  std::string FilesMigrated;  // decimal
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimatedType = 0;  // the row's EstimateForRecall
  WYR_RECORD(RunDetailsView, WYR_FIELD(ID), WYR_FIELD(TierID), WYR_FIELD(StartTime),
             WYR_FIELD(EndTime), WYR_FIELD(Status), WYR_FIELD(FilesMigrated),
             WYR_FIELD(EstimatedSpace), WYR_FIELD(EstimatedType));
};

RunDetailsView ConvertRunHistoryFromDbFormat(const qalmsg::DbRunHistory& row);

// The run named by its decimal id (ConvertRunIDFromStr); an unknown run is
// ErrUnknownRunInfo, a database failure ErrDBAccessFailed.
wyrerr::Result<RunDetailsView> GetRunDetails(const Engine& e, std::string_view runID);

struct RunListPage {
  std::vector<qalmsg::RunDetailsT> Runs;  // in the page's order
  bool EOFReached = false;                // no further run follows the page
};
wyrerr::Result<RunListPage> GetPartlyFromRunHistory(const Engine& e,
                                                    const qalmsg::GetRunListRequestT& query);

}  // namespace policy
