#pragma once
// Tier schedules: the stored record, its validation, and the next start and
// stop times it gives. Pure functions of their arguments, the clock passed
// in and the process's local zone.

#include <string>
#include <string_view>

#include "shared/jsoncodec/value.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"
#include "shared/wyrtime/wyrtime.h"

namespace schedule {

// The frequency: exactly one of the five texts below, letter case
// significant. Its JSON form is a string; null reads as "".
struct ScheduleFrequencyT {
  std::string value;

  wyrerr::Err UnmarshalJSON(const jsoncodec::Value& in);
  wyrerr::Result<std::string> MarshalJSON() const;

  friend bool operator==(const ScheduleFrequencyT& a, const ScheduleFrequencyT& b) = default;
  friend bool operator==(const ScheduleFrequencyT& a, std::string_view b) { return a.value == b; }
};

inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kOnce = "once";
inline constexpr std::string_view kDaily = "daily";
inline constexpr std::string_view kWeekly = "weekly";
inline constexpr std::string_view kMonthly = "monthly";

void WyrJsonWrite(std::string& out, const ScheduleFrequencyT& f);
wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, ScheduleFrequencyT& f);

// A tier's schedule as it travels and is stored; every field a JSON string.
struct ScheduleT {
  ScheduleFrequencyT Type;
  std::string StartDate;  // once: 2027-Mar-12; weekly: 1 (Sunday)..7; monthly: 1..31
  std::string StartTime;  // seconds after local midnight
  std::string Duration;   // minutes a run may last; empty: not stopped
  WYR_RECORD(ScheduleT, WYR_KEY(Type, "type"), WYR_KEY(StartDate, "startdate"),
             WYR_KEY(StartTime, "starttime"), WYR_KEY(Duration, "duration"));
};

// 2006-01-02 15:04:05.999999 UTC: "no time". Compare with IsNoTime (as an
// instant), never by zone.
wyrtime::Time noTime();
bool IsNoTime(const wyrtime::Time& t);

// Start times run from -86399 to 86399 s around local midnight; a duration
// is any number of minutes but 0 whose span fits 64-bit nanoseconds.
inline constexpr std::int64_t kMaxStartTime = 86399;
inline constexpr std::int64_t kMaxDurationMinutes = 153'722'867;

// Decodes the whole text (keys in any letter case) and checks it. A bad
// "type" fails with the frequency reader's error, malformed JSON with the
// JSON reader's; everything else is ErrInvalidSchedule. The record comes
// back as decoded.
wyrerr::Result<ScheduleT> ValidateAndGetScheduleFromStr(std::string_view text);

// The next start from the clock's now, in the Local zone ("once" in a fixed
// zone with the local name and offset as of now). noTime for "none", an
// unknown type, a once moment not later than now, and once with afterRun.
// `tier` names the tier in messages only.
wyrerr::Result<wyrtime::Time> CalcNextTriggerTimeForSchedule(std::string_view tier, bool afterRun,
                                                             const ScheduleT& s,
                                                             const wyrtime::Clock& clock);

// start + duration minutes; noTime for an empty duration or a noTime start
// (whatever the duration text then holds).
// A duration beyond kMaxDurationMinutes gives noTime with a warning.
wyrerr::Result<wyrtime::Time> CalcNextStopRunTimeForSchedule(std::string_view tier,
                                                             const wyrtime::Time& start,
                                                             std::string_view duration);

// 1 (Sunday) to 7 (Saturday), in the time's own zone.
int GetWeekdayFromTime(const wyrtime::Time& t);

}  // namespace schedule
