#include "microservices/common/policy/tierschedules.h"

#include <string>

#include "microservices/common/db/wyrsql/tiers.h"
#include "microservices/common/schedule/schedule.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace policy {
namespace {

const qlog::LogFields kLog{qlog::kModPolicy, qlog::kOpRead, nullptr};

// The row and its schedule: the first JSON value of the stored text.
struct StoredSchedule {
  qalmsg::DbTier row;
  schedule::ScheduleT schedule;
};

wyrerr::Result<StoredSchedule> ReadSchedule(const Engine& e, qalmsg::TierIDT tier) {
  auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier);
  if (!row.ok()) {
    kLog.Debugf("Error fetching tier details for ID: %d", tier);
    return row.err();
  }
  StoredSchedule s{std::move(*row), {}};
  if (wyrerr::Err err = jsoncodec::DecodeStream(s.row.Schedule, s.schedule)) {
    return wyrerr::New(
        wyrerr::ErrDBCorrupted,
        vfmt::Sprintf("Error decoding schedule for tier: %d, DB seems to be corrupted", tier),
        std::move(err));
  }
  return s;
}

}  // namespace

wyrerr::Result<TierTimes> CalcNextTriggerTimeForTier(const Engine& e, qalmsg::TierIDT tier,
                                                     bool afterRun) {
  auto s = ReadSchedule(e, tier);
  if (!s.ok()) return s.err();
  auto next = schedule::CalcNextTriggerTimeForSchedule(std::to_string(tier), afterRun, s->schedule,
                                                       e.clock());
  if (!next.ok()) return next.err();
  return TierTimes{s->row.NextRun, *next};
}

wyrerr::Result<TierTimes> CalcNextStopRunTimeForTier(const Engine& e, qalmsg::TierIDT tier,
                                                     const wyrtime::Time& start) {
  auto s = ReadSchedule(e, tier);
  if (!s.ok()) return s.err();
  auto stop =
      schedule::CalcNextStopRunTimeForSchedule(std::to_string(tier), start, s->schedule.Duration);
  if (!stop.ok()) return stop.err();
  return TierTimes{s->row.NextStopRun, *stop};
}

wyrerr::Err AddTierSchedule(Engine& e, qalmsg::TierIDT tier) {
  if (auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier); !row.ok()) {
    kLog.Debugf("Error fetching cloud tier details for ID: %d", tier);
    return row.err();
  }
  auto start = CalcNextTriggerTimeForTier(e, tier, false);
  if (!start.ok()) return start.err();
  auto stop = CalcNextStopRunTimeForTierUsingSchedule(e, tier, start->computed);
  if (!stop.ok()) return stop.err();
  kLog.Debugf("Adding a new schedule %d with trigger time %s and stop time %s", tier,
              start->computed.String(), stop->computed.String());
  e.tierScheduler().AddNewSchedule(tier, start->computed, stop->computed);
  return nullptr;
}

}  // namespace policy
