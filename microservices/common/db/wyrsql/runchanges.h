#pragma once
// Changes of a run in policy_runhistory: one UPDATE of the flagged pairs
// of a change record, the instance and counters added to the stored
// values by the database itself, so concurrent reports never lose a count.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/ids.h"
#include "microservices/common/qalmsg/runhistory.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace wyrsql {

// Nothing is sent when no pair is flagged; a run id without a row changes
// nothing and succeeds.
wyrerr::Err ModifyInRunHistory(const SqlDB& db, qalmsg::RunIDT id,
                               qalmsg::RunHistoryModifyRequestT req);

// "completed" with end and last update at `end`; a zero estimate leaves
// the stored one.
wyrerr::Err CompleteJobInRunHistory(const SqlDB& db, qalmsg::RunIDT id, const wyrtime::Time& end,
                                    std::uint64_t estimatedSpace, std::uint8_t estimateKind);
// Status, error details (empty clears them) and last update; the end time
// too unless the run goes on ("running", "Yet to Start"); the stop source
// when given.
wyrerr::Err UpdateJobStatusInRunHistory(const SqlDB& db, qalmsg::RunIDT id, std::string_view status,
                                        std::string_view errorDetails, std::string_view stopSource,
                                        const wyrtime::Time& at);
// Status, error details and last update (cut to whole seconds); the end
// time stays.
wyrerr::Err UpdateJobFailureInRunHistory(const SqlDB& db, qalmsg::RunIDT id,
                                         std::string_view status, std::string_view errorDetails,
                                         const wyrtime::Time& at);
// The migrated counters moved by signed deltas and the last update set to
// `at`, in one UPDATE: a positive delta adds, a negative one subtracts and
// the counter stops at 0, a zero delta leaves its counter alone. Both
// deltas 0 still set the last update. The UPDATE is committed on its own,
// so a change that fails with its connection lost is not counted.
wyrerr::Err AddMigrationStatsInRunHistory(const SqlDB& db, qalmsg::RunIDT id,
                                          std::int64_t filesDelta, std::int64_t dataSizeDelta,
                                          const wyrtime::Time& at);
// One more instance, last update now.
wyrerr::Err IncrementInstanceInRunHistory(const SqlDB& db, qalmsg::RunIDT id);

// The change records the helpers send.
qalmsg::RunHistoryModifyRequestT CompleteJobChange(const wyrtime::Time& end,
                                                   std::uint64_t estimatedSpace,
                                                   std::uint8_t estimateKind);
qalmsg::RunHistoryModifyRequestT JobStatusChange(std::string_view status,
                                                 std::string_view errorDetails,
                                                 std::string_view stopSource,
                                                 const wyrtime::Time& at);
qalmsg::RunHistoryModifyRequestT JobFailureChange(std::string_view status,
                                                  std::string_view errorDetails,
                                                  const wyrtime::Time& at);

struct RunModifySQL {
  std::string sql;  // empty when no pair is flagged
  std::vector<sqlclient::Value> args;
};
RunModifySQL BuildRunHistoryModify(qalmsg::RunIDT id, const qalmsg::RunHistoryModifyRequestT& req);
RunModifySQL BuildMigrationStatsChange(qalmsg::RunIDT id, std::int64_t filesDelta,
                                       std::int64_t dataSizeDelta, const wyrtime::Time& at);

// The clock of the run and integrity writes that take the current time;
// null restores the system clock. For tests.
void SetRunClock(const wyrtime::Clock* clock);
const wyrtime::Clock& RunClock();

}  // namespace wyrsql
