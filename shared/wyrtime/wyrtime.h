#pragma once
// Times of the service: an instant with nanoseconds and its zone (UTC, the
// process's Local zone, or a fixed zone with a name and an offset), the
// service's text forms, parsing by Go-style layout, and an injectable clock.
//
// The Local zone comes from TZ, else /etc/localtime (glibc's zone data); it
// is read once, so a test that changes TZ must call tzset() afterwards.
// The zero time 0001-01-01 00:00:00 UTC (a time a row does not hold) stays
// in UTC: Local() and In() leave it as it is.
//
// Layouts use Go's reference time Mon Jan 2 15:04:05 MST 2006. Elements:
// 2006 06 | 01 1 Jan January | 02 2 _2 | Mon Monday | 15 03 3 | 04 4 |
// 05 5 | PM pm | .000 .999 (or ',') fractions | MST | -0700 -07:00 -07 and
// the Z forms (Z0700 Z07:00 Z07), which print Z for a zero offset. Month
// and day names parse in any letter case; a fraction after the seconds is
// accepted even when the layout has none.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace jsoncodec {
class Value;
}

namespace wyrtime {

using Duration = std::chrono::nanoseconds;

class Zone {
 public:
  Zone() = default;  // UTC
  static Zone UTC() { return Zone(); }
  static Zone Local();
  // `name` may be empty: the zone then prints its offset ("+0530").
  static Zone Fixed(std::string name, int offset_seconds);

  bool is_utc() const { return kind_ == Kind::kUTC; }
  bool is_local() const { return kind_ == Kind::kLocal; }
  // Offset east of UTC and abbreviation in force at a Unix second.
  int OffsetAt(std::int64_t unix_sec, std::string* abbrev = nullptr) const;
  bool operator==(const Zone& o) const;

 private:
  enum class Kind : std::uint8_t { kUTC, kLocal, kFixed };
  struct FixedData {
    std::string name;
    int offset;
  };
  Kind kind_ = Kind::kUTC;
  std::shared_ptr<const FixedData> fixed_;
};

class Time {
 public:
  Time() = default;  // the zero time
  // The instant sec/nsec after 1970-01-01 UTC, in the Local zone.
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);  // Local
  std::chrono::system_clock::time_point ToSys() const;

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }  // 1678..2262 only
  int Nanosecond() const { return nsec_; }

  Time UTC() const { return In(Zone::UTC()); }
  Time Local() const { return In(Zone::Local()); }
  Time In(const Zone& z) const;
  const Zone& Location() const { return zone_; }

  Time Add(Duration d) const;
  Duration Sub(const Time& o) const;  // saturates at the duration's limits
  // Calendar arithmetic in the time's zone; overflowing fields normalise
  // (January 31 plus one month is March 2 or 3).
  Time AddDate(int years, int months, int days) const;

  // Comparisons are between instants; Identical also compares the zones.
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  bool Equal(const Time& o) const { return *this == o; }
  bool Identical(const Time& o) const { return *this == o && zone_ == o.zone_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  struct Civil {
    int year, month, day, hour, minute, second, nanosecond;
    int weekday;  // 0 = Sunday
    int yearday;  // 1..366
    int offset;   // seconds east of UTC
    std::string zone;
  };
  Civil Calendar() const;
  std::string ZoneName() const { return Calendar().zone; }
  int ZoneOffset() const { return zone_.OffsetAt(sec_); }

  // "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z"
  // whenever the offset is zero.
  std::string RFC3339() const;
  std::string Format(std::string_view layout) const;

 private:
  friend Time Date(int, int, int, int, int, int, int, const Zone&);
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01 UTC
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  Zone zone_;
};

// Go's time.Date: every field may overflow and normalises; a wall time
// that a Local clock change skips or repeats resolves to one instant.
Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
          const Zone& zone);

// A layout without zone gives a time in `zone` (UTC for Parse). Errors read
// `parsing time "<text>" as "<layout>": cannot parse "<rest>" as "<elem>"`
// or `parsing time "<text>": day out of range`.
wyrerr::Result<Time> Parse(std::string_view layout, std::string_view text);
wyrerr::Result<Time> ParseInLocation(std::string_view layout, std::string_view text,
                                     const Zone& zone);
// `cannot parse "<text>" as RFC 3339: month out of range` and the like.
wyrerr::Result<Time> ParseRFC3339(std::string_view text);

inline constexpr std::string_view kTextLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// JSON: an RFC 3339 string; null leaves the time as it is.
void WyrJsonWrite(std::string& out, const Time& t);
wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, Time& t);

// A duration text: an optional sign, then one or more decimal numbers (each
// with an optional fraction) with a unit of ns, us, \u00b5s or \u03bcs, ms, s,
// m or h, summed ("1h30m", "300ms", "-1.5h"); "0" alone is zero. Fractions
// are cut toward zero to whole nanoseconds. Errors read
// `invalid duration "<text>"`, `missing unit in duration "<text>"` or
// `unknown unit "<unit>" in duration "<text>"`.
wyrerr::Result<Duration> ParseDuration(std::string_view text);

// Every time-dependent behaviour reads a Clock, so tests can drive it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;  // in the Local zone
  // Waits `d`, or less when `stop` is requested; true when the whole time
  // passed without a stop request.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) const = 0;
  bool SleepUntil(const Time& t, std::stop_token stop = {}) const {
    return SleepFor(t.Sub(Now()), std::move(stop));
  }
};

const Clock& SystemClock();

// A clock that moves only when told; sleepers wake when their time is set.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Date(2027, 1, 1, 0, 0, 0, 0, Zone::UTC()));
  Time Now() const override;
  bool SleepFor(Duration d, std::stop_token stop = {}) const override;
  void Set(const Time& t);
  void Advance(Duration d);
  std::size_t Sleepers() const;
  // Blocks until at least n callers sleep; false after `timeout`.
  bool WaitForSleepers(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Time now_;
  mutable std::size_t sleepers_ = 0;
};

}  // namespace wyrtime
