/*
 * Turns the schedule text stored with a tier into start and stop times, either returned beside the
 * times the row already holds or registered as a scheduler entry. Each path decodes the text
 * first, so a row that does not decode gives the same ErrDBCorrupted everywhere. Starts are
 * computed from the engine's clock, stops from a given start plus the schedule's duration. Nothing
 * here writes the row back.
 */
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

// The tier id serves only the error message; the decoder's own error is wrapped as the cause.
wyrerr::Result<schedule::ScheduleT> DecodeSchedule(qalmsg::TierIDT tier, std::string_view text) {
  schedule::ScheduleT out;
  if (wyrerr::Err err = jsoncodec::DecodeStream(text, out)) {
    return wyrerr::New(
        wyrerr::ErrDBCorrupted,
        vfmt::Sprintf("Error decoding schedule for tier: %d, DB seems to be corrupted", tier),
        std::move(err));
  }
  return out;
}

wyrerr::Result<StoredSchedule> ReadSchedule(const Engine& e, qalmsg::TierIDT tier) {
  auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier);
  if (!row.ok()) {
    kLog.Debugf("Error fetching tier details for ID: %d", tier);
    return row.err();
  }
  auto decoded = DecodeSchedule(tier, row->Schedule);
  if (!decoded.ok()) return decoded.err();
  // The row is moved only here, after its Schedule text has been decoded.
  return StoredSchedule{std::move(*row), std::move(*decoded)};
}

// The entry's first start from now and the stop after it.
wyrerr::Err AddEntry(Engine& e, qalmsg::TierIDT tier, const schedule::ScheduleT& s) {
  const std::string name = std::to_string(tier);
  // With afterRun false, a "once" schedule whose date is still ahead yields that date; true would
  // yield noTime.
  auto start = schedule::CalcNextTriggerTimeForSchedule(name, false, s, e.clock());
  if (!start.ok()) return start.err();
  // The stop builds on the start just computed: 16:00 with duration 60 gives 17:00, and a noTime
  // start gives a noTime stop.
  auto stop = schedule::CalcNextStopRunTimeForSchedule(name, *start, s.Duration);
  if (!stop.ok()) return stop.err();
  kLog.Debugf("Adding a new schedule %d with trigger time %s and stop time %s", tier,
              start->String(), stop->String());
  // Reached only when both times were computed, so a refused schedule leaves no entry. Existing
  // entries are not looked up: a second call for the same tier adds a second one.
  e.tierScheduler().AddNewSchedule(tier, *start, *stop);
  return nullptr;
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
  // The caller's start is taken as it is; neither the clock nor the row's NextRun plays a part.
  auto stop =
      schedule::CalcNextStopRunTimeForSchedule(std::to_string(tier), start, s->schedule.Duration);
  if (!stop.ok()) return stop.err();
  return TierTimes{s->row.NextStopRun, *stop};
}

wyrerr::Err AddTierSchedule(Engine& e, qalmsg::TierIDT tier) {
  auto row = wyrsql::FindByIDInTiersJournal(e.db(), tier);
  if (!row.ok()) {
    kLog.Debugf("Error fetching cloud tier details for ID: %d", tier);
    return row.err();
  }
  return AddTierScheduleFromText(e, tier, row->Schedule);
}

wyrerr::Err AddTierScheduleFromText(Engine& e, qalmsg::TierIDT tier, std::string_view schedule) {
  auto s = DecodeSchedule(tier, schedule);
  if (!s.ok()) return s.err();
  return AddEntry(e, tier, *s);
}

}  // namespace policy
