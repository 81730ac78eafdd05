#pragma once
// What the REST handlers hand the engine about runs, and what it gives
// back: an agent's status report, the query of one page of the run
// history and one run of such a page. None has JSON keys of its own.

#include <cstdint>
#include <string>

#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace qalmsg {

// One status report of the agent carrying out instance `Instance` of run
// `ID`; the tier travels beside it.
struct UpdateJobStatusWithInstanceRequest {
  std::uint64_t ID = 0;
  std::uint32_t Instance = 0;
  std::string Status;
  std::string ErrorDetails;  // stored with every status but "completed"
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
  WYR_RECORD(UpdateJobStatusWithInstanceRequest, WYR_FIELD(ID), WYR_FIELD(Instance),
             WYR_FIELD(Status), WYR_FIELD(ErrorDetails), WYR_FIELD(EstimatedSpace),
             WYR_FIELD(EstimateForRecall));
};

// One page: the runs of ClTierID (0: every tier) after LastRunID (0: from
// the first in the order), ascending or descending by id.
struct GetRunListRequestT {
  TierIDT ClTierID = 0;
  RunIDT LastRunID = 0;
  bool AscOrder = false;
  std::uint16_t MaxEntries = 0;
  WYR_RECORD(GetRunListRequestT, WYR_FIELD(ClTierID), WYR_FIELD(LastRunID), WYR_FIELD(AscOrder),
             WYR_FIELD(MaxEntries));
};

// One run of a page. The deleted counters are always 0.
struct RunDetailsT {
  RunIDT ID = 0;
  TierIDT ClTierID = 0;
  wyrtime::Time StartTime;
  wyrtime::Time EndTime;  // the zero time while the run goes on
  std::string Status;
  std::uint64_t MigratedFileCount = 0;
  std::uint64_t MigratedDataSize = 0;
  std::uint64_t DeletedFileCount = 0;
  std::uint64_t DeletedDataSize = 0;
  WYR_RECORD(RunDetailsT, WYR_FIELD(ID), WYR_FIELD(ClTierID), WYR_FIELD(StartTime),
             WYR_FIELD(EndTime), WYR_FIELD(Status), WYR_FIELD(MigratedFileCount),
             WYR_FIELD(MigratedDataSize), WYR_FIELD(DeletedFileCount), WYR_FIELD(DeletedDataSize));
};

}  // namespace qalmsg
