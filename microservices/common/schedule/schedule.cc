#include "microservices/common/schedule/schedule.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace schedule {
namespace {

using wyrtime::Time;

constexpr std::string_view kDateLayout = "2006-Jan-02";
constexpr std::int64_t kDay = 86400;
// Results stay within years 1 to 9999, where the calendar is exact.
constexpr std::int64_t kMinUnix = -62135596800;
constexpr std::int64_t kMaxUnix = 253402300799;

template <class... A>
wyrerr::Error Invalid(wyrerr::Err cause, std::string_view format, const A&... args) {
  return wyrerr::New(wyrerr::ErrInvalidSchedule, vfmt::Sprintf(format, args...), std::move(cause));
}

wyrerr::Err CheckStartTime(const std::string& text, std::string_view word) {
  auto st = numtext::Atoi(text);
  if (!st)
    return Invalid(st.err(), "Error occurred converting schedule start time for %s schedule", word);
  // Below -86399 one roll-over could not bring the start past now.
  if (*st > kMaxStartTime || *st < -kMaxStartTime) {
    return Invalid(nullptr, "Invalid start time(seconds) for %s schedule, start-time: %d seconds",
                   word, *st);
  }
  return nullptr;
}

wyrerr::Err CheckDuration(const std::string& text) {
  if (text.empty()) return nullptr;
  auto d = numtext::Atoi(text);
  if (!d || *d == 0) {
    return Invalid(
        d.err(), "Error occurred converting schedule duration for stopping runs or duration is 0");
  }
  // Minutes beyond this overflow the nanosecond span of the stop time.
  if (*d > kMaxDurationMinutes || *d < -kMaxDurationMinutes) {
    return Invalid(nullptr, "Invalid duration for stopping runs, duration: %d minutes", *d);
  }
  return nullptr;
}

// t + secs, or nullopt when the sum leaves the years 1 to 9999.
std::optional<Time> AddSeconds(const Time& t, std::int64_t secs) {
  std::int64_t s = 0;
  if (__builtin_add_overflow(t.Unix(), secs, &s) || s < kMinUnix || s > kMaxUnix) {
    return std::nullopt;
  }
  return Time::Unix(s, t.Nanosecond()).In(t.Location());
}

// a * kDay + b + c, or nullopt on overflow.
std::optional<std::int64_t> DaysAndSeconds(std::int64_t days, std::int64_t secs,
                                           std::int64_t more = 0) {
  std::int64_t v = 0;
  if (__builtin_mul_overflow(days, kDay, &v) || __builtin_add_overflow(v, secs, &v) ||
      __builtin_add_overflow(v, more, &v)) {
    return std::nullopt;
  }
  return v;
}

// now minus its local time of day: midnight, or an hour off it on a day
// whose offset changed, since days count as 86400 s spans.
Time DayStart(const Time& now) {
  const Time::Civil c = now.Calendar();
  const std::int64_t secs = std::int64_t{c.hour} * 3600 + c.minute * 60 + c.second;
  return now.Add(-(std::chrono::seconds(secs) + std::chrono::nanoseconds(c.nanosecond)));
}

// The first of t, t + 1 step, t + 2 steps ... that is not before now.
// One step is the usual case; more only for start times at or below one
// day before midnight, which validation refuses but old rows may hold.
Time RollOver(const Time& now, Time t, int days, int months) {
  if (!now.After(t)) return t;
  const std::int64_t span = (months != 0 ? 31 : days) * kDay;
  const std::int64_t behind = (now.Unix() - t.Unix()) / span;
  if (behind > 2) {
    const int k = static_cast<int>(behind - 1);
    t = t.AddDate(0, months * k, days * k);
  }
  do {
    t = t.AddDate(0, months, days);
  } while (now.After(t));
  return t;
}

wyrerr::Result<Time> NextOnce(bool afterRun, const ScheduleT& s, const Time& now) {
  if (afterRun) return noTime();
  auto date = wyrtime::Parse(kDateLayout, s.StartDate);
  auto st = numtext::Atoi(s.StartTime);
  std::optional<Time> sum;
  if (date && st) sum = AddSeconds(*date, *st);
  if (!sum) {
    return Invalid(st ? nullptr : st.err(),
                   "Error occurred converting schedule start date for once schedule");
  }
  // The wall time at today's local offset, not the date's own.
  std::string abbrev;
  const int offset = wyrtime::Zone::Local().OffsetAt(now.Unix(), &abbrev);
  const Time::Civil c = sum->Calendar();
  const Time at = wyrtime::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond,
                                wyrtime::Zone::Fixed(abbrev, offset));
  return at.After(now) ? at : noTime();
}

wyrerr::Result<Time> NextDaily(const ScheduleT& s, const Time& now) {
  constexpr std::string_view kStartTimeText =
      "Error occurred converting schedule start time for daily schedule";
  auto st = numtext::Atoi(s.StartTime);
  if (!st) return Invalid(st.err(), kStartTimeText);
  auto t = AddSeconds(DayStart(now), *st);
  if (!t) return Invalid(nullptr, kStartTimeText);
  return RollOver(now, *t, 1, 0);
}

// Weekly and monthly: the period's first day plus (startdate - 1) days.
wyrerr::Result<Time> NextInPeriod(const ScheduleT& s, const Time& now, bool weekly) {
  const std::string_view word = weekly ? "weekly" : "monthly";
  auto sd = numtext::Atoi(s.StartDate);
  if (!sd) {
    return Invalid(sd.err(), "Error occurred converting schedule start date for %s schedule",
                   weekly ? "weekly" : "Monthly");
  }
  const auto bad_offset = [&] {
    return Invalid(nullptr,
                   "Error occurred converting schedule start date for %s schedule, Invalid "
                   "start-date offset(%d)",
                   word, *sd);
  };
  if (*sd <= 0) return bad_offset();
  auto st = numtext::Atoi(s.StartTime);
  if (!st) {
    return Invalid(st.err(), "Error occurred converting schedule start time for %s schedule", word);
  }
  const int first = weekly ? GetWeekdayFromTime(now) : now.Calendar().day;
  auto offset = DaysAndSeconds(*sd - 1, *st, -(std::int64_t{first} - 1) * kDay);
  std::optional<Time> t;
  if (offset) t = AddSeconds(DayStart(now), *offset);
  if (!t) return bad_offset();
  return weekly ? RollOver(now, *t, 7, 0) : RollOver(now, *t, 0, 1);
}

}  // namespace

wyrerr::Err ScheduleFrequencyT::UnmarshalJSON(const jsoncodec::Value& in) {
  std::string text;
  if (!in.is_null()) {
    if (!in.is_string()) {
      // The JSON reader's own words for a non-string.
      wyrerr::Err cause = jsoncodec::Decode(jsoncodec::Encode(in), text);
      return wyrerr::New(wyrerr::ErrInvalidScheduleFrequency,
                         "Error Unmarshalling(JSON) schedule frequency", std::move(cause));
    }
    text = in.text();
  }
  if (text != kNone && text != kOnce && text != kDaily && text != kWeekly && text != kMonthly) {
    return wyrerr::New(wyrerr::ErrInvalidScheduleFrequency,
                       vfmt::Sprintf("Invalid data for schedule type, data: %s", text));
  }
  value = std::move(text);
  return nullptr;
}

wyrerr::Result<std::string> ScheduleFrequencyT::MarshalJSON() const {
  // Writing a string cannot fail: any byte string has a JSON form.
  std::string out;
  jsoncodec::WriteString(out, value);
  return out;
}

void WyrJsonWrite(std::string& out, const ScheduleFrequencyT& f) { out += *f.MarshalJSON(); }

wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, ScheduleFrequencyT& f) {
  return f.UnmarshalJSON(in);
}

wyrtime::Time noTime() {
  return wyrtime::Date(2006, 1, 2, 15, 4, 5, 999999000, wyrtime::Zone::UTC());
}

bool IsNoTime(const wyrtime::Time& t) {
  static const wyrtime::Time kNoTime = noTime();
  return t == kNoTime;
}

wyrerr::Result<ScheduleT> ValidateAndGetScheduleFromStr(std::string_view text) {
  ScheduleT s;
  if (wyrerr::Err err = jsoncodec::Decode(text, s)) return err;
  const std::string& type = s.Type.value;
  wyrerr::Err err;
  if (type == kNone) {
    return s;
  } else if (type == kOnce) {
    auto date = wyrtime::Parse(kDateLayout, s.StartDate);
    if (!date) {
      return Invalid(date.err(), "Error occurred converting schedule date for one time schedule");
    }
    err = CheckStartTime(s.StartTime, "one time");
  } else if (type == kDaily) {
    if (!s.StartDate.empty()) {
      return Invalid(nullptr, "Invalid schedule, start date should be empty for daily schedule");
    }
    err = CheckStartTime(s.StartTime, "daily");
  } else if (type == kWeekly || type == kMonthly) {
    const bool weekly = type == kWeekly;
    const std::string_view word = weekly ? "weekly" : "monthly";
    auto sd = numtext::Atoi(s.StartDate);
    if (!sd) {
      return Invalid(sd.err(), "Error occurred converting schedule start date for %s schedule",
                     weekly ? "weekly" : "Monthly");
    }
    if (*sd < 1 || *sd > (weekly ? 7 : 31)) {
      return Invalid(nullptr,
                     "Error occurred converting schedule start date for %s schedule, Invalid "
                     "start-date offset(%d)",
                     word, *sd);
    }
    err = CheckStartTime(s.StartTime, word);
  } else {
    return wyrerr::New(wyrerr::ErrInvalidScheduleFrequency,
                       vfmt::Sprintf("Invalid schedule type %s", type));
  }
  if (err) return err;
  if ((err = CheckDuration(s.Duration))) return err;
  return s;
}

wyrerr::Result<wyrtime::Time> CalcNextTriggerTimeForSchedule(std::string_view /*tier*/,
                                                             bool afterRun, const ScheduleT& s,
                                                             const wyrtime::Clock& clock) {
  const Time now = clock.Now().Local();
  const std::string& type = s.Type.value;
  if (type == kOnce) return NextOnce(afterRun, s, now);
  if (type == kDaily) return NextDaily(s, now);
  if (type == kWeekly) return NextInPeriod(s, now, true);
  if (type == kMonthly) return NextInPeriod(s, now, false);
  return noTime();
}

wyrerr::Result<wyrtime::Time> CalcNextStopRunTimeForSchedule(std::string_view tier,
                                                             const wyrtime::Time& start,
                                                             std::string_view duration) {
  // No start, no stop, whatever the duration holds: "none" passes
  // validation with any duration text, and its entry must not fail.
  if (duration.empty() || IsNoTime(start)) return noTime();
  auto d = numtext::Atoi(duration);
  if (!d) return Invalid(d.err(), "Error occurred converting stop run time for schedule");
  if (*d > kMaxDurationMinutes || *d < -kMaxDurationMinutes) {
    // Stored before validation refused such spans: no stop rather than a
    // wrapped-around one, so the tier still gets its starts.
    qlog::LogFields{qlog::kModPolicy, qlog::kOpRead, nullptr}.Warnf(
        "Duration for stopping runs too long for tier: %s, duration: %d minutes, runs are not "
        "stopped",
        tier, *d);
    return noTime();
  }
  return start.Add(std::chrono::minutes(*d));
}

int GetWeekdayFromTime(const wyrtime::Time& t) { return t.Calendar().weekday + 1; }

}  // namespace schedule
