/*
 * Builds instants from Unix seconds, system clock points or calendar fields, does arithmetic on
 * them, and reads duration texts. An instant is held as whole seconds plus a nanosecond part kept
 * in 0..999999999, so negative inputs borrow from the seconds by floored division. Calendar splits
 * an instant into local fields and Date joins fields back into an instant; AddDate runs through
 * both. The JSON functions pass through the RFC 3339 text form, while ParseDuration sums number
 * and unit pairs in unsigned arithmetic and applies the sign last.
 */
#include "shared/wyrtime/wyrtime.h"

#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "shared/jsoncodec/jsoncodec.h"

namespace wyrtime {
namespace {

constexpr std::int64_t kNano = 1'000'000'000;

// Rounds toward negative infinity where plain division rounds toward zero: -1 by 86400 gives -1,
// not 0, which puts the second before 1970 in the previous day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  return date::sys_days(date::year(static_cast<int>(y)) / date::month(m) / date::day(d))
      .time_since_epoch()
      .count();
}

}  // namespace

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  t.sec_ = sec + FloorDiv(nsec, kNano);
  // The remainder is taken against the floored quotient, so it is never negative: nsec -1 gives
  // one second less and 999999999.
  t.nsec_ = static_cast<std::int32_t>(nsec - FloorDiv(nsec, kNano) * kNano);
  t.zone_ = Zone::Local();
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return Unix(0, ns.count());
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::In(const Zone& z) const {
  Time t = *this;
  if (!IsZero()) t.zone_ = z;  // the zero time never leaves UTC
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  const std::int64_t n = d.count();
  // The remainder has the sign of n, so the sum may be negative or exceed a second. Adding -1.5s
  // to a nanosecond part of 200000000 gives -300000000 here, then two seconds less and 700000000.
  std::int64_t ns = t.nsec_ + n % kNano;
  t.sec_ += n / kNano + FloorDiv(ns, kNano);
  t.nsec_ = static_cast<std::int32_t>(ns - FloorDiv(ns, kNano) * kNano);
  return t;
}

Duration Time::Sub(const Time& o) const {
  const std::int64_t ds = sec_ - o.sec_;
  const std::int64_t dn = nsec_ - o.nsec_;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Both limits stop one second short of the range, because dn can add almost a second either way
  // and the sum below must not overflow.
  if (ds > kMax / kNano - 1) return Duration(kMax);
  if (ds < kMin / kNano + 1) return Duration(kMin);
  return Duration(ds * kNano + dn);
}

Time::Civil Time::Calendar() const {
  Civil c{};
  // The offset must come first, since all the fields are computed from the shifted second; the
  // same call fills in the zone's abbreviation.
  c.offset = zone_.OffsetAt(sec_, &c.zone);
  const std::int64_t local = sec_ + c.offset;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  const date::sys_days sd{date::days{days}};
  const date::year_month_day ymd{sd};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(date::weekday(sd).c_encoding());
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
          const Zone& zone) {
  // Counts months from zero so that the overflow carries into the year: month 14 becomes February
  // of the next year, month 0 December of the year before.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  std::int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  std::int64_t ns = nanosecond;
  std::int64_t s = static_cast<std::int64_t>(second) + FloorDiv(ns, kNano);
  ns -= FloorDiv(ns, kNano) * kNano;
  // The day is added as a count to the first of the month, so any value rolls over: February 31,
  // 2026 becomes March 3, and day 0 is the last day of the previous month.
  std::int64_t wall = (DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + day - 1) * 86400 +
                      static_cast<std::int64_t>(hour) * 3600 +
                      static_cast<std::int64_t>(minute) * 60 + s;
  // The offset in force at the instant, found from a first guess.
  int off = zone.OffsetAt(wall);
  std::int64_t unix = wall - off;
  const int off2 = zone.OffsetAt(unix);
  // The guess looked up the wall time as if it were UTC, which can miss near a clock change. The
  // second offset is taken only if it holds at the instant it yields. With -5h changing to -4h at
  // 07:00 UTC, wall 03:30 moves from 08:30 to 07:30 UTC; the skipped 02:30 fails the test and
  // stays at 07:30 UTC.
  if (off2 != off) {
    const std::int64_t unix2 = wall - off2;
    if (zone.OffsetAt(unix2) == off2) unix = unix2;
  }
  Time t;
  t.sec_ = unix;
  t.nsec_ = static_cast<std::int32_t>(ns);
  t.zone_ = zone;
  return t;
}

Time Time::AddDate(int years, int months, int days) const {
  const Civil c = Calendar();
  // Date looks up the offset anew, so the wall clock time is kept and an added day may last 23 or
  // 25 hours across a clock change.
  return wyrtime::Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
                       c.nanosecond, zone_);
}

void WyrJsonWrite(std::string& out, const Time& t) {
  out.push_back('"');
  out += t.RFC3339();  // digits, signs and letters only: nothing to escape
  out.push_back('"');
}

wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, Time& t) {
  if (in.is_null()) return nullptr;
  if (!in.is_string()) return wyrerr::Plain("Time.UnmarshalJSON: input is not a JSON string");
  auto r = ParseRFC3339(in.text());
  // Returns before the assignment, so a failed parse leaves t untouched.
  if (!r) return r.err();
  t = *r;
  return nullptr;
}

namespace {

// The text as an error quotes it: '"' and '\' escaped, bytes outside
// printable ASCII as \xNN.
std::string QuoteDuration(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // A plain char may be signed; the cast keeps the range test and the table index below from
    // seeing negative values.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// The magnitude of the most negative duration, one more than the largest positive one.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// Returns 0 for an unknown unit; the caller must test for that before dividing by the result.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

wyrerr::Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  // Quotes the whole input, because s shrinks as it is parsed.
  auto invalid = [&] { return wyrerr::Plain("invalid duration " + QuoteDuration(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too, while "00" goes on and fails for
  // want of a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // The whole part; more than 2^63 cannot be held.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kTop / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kTop) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 63 bits hold are dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Surplus digits are still consumed, or they would be taken for the next number; f and
        // scale stop together so their ratio stays right.
        if (overflow) continue;
        if (f > (kTop - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kTop) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point suffice: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return wyrerr::Plain("missing unit in duration " + QuoteDuration(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return wyrerr::Plain("unknown unit " + QuoteDuration(unit_text) + " in duration " +
                           QuoteDuration(orig));
    }
    if (v > kTop / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 1.8e12 nanoseconds join the 3.6e12 of the whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTop) return invalid();
    }
    total += v;
    if (total > kTop) return invalid();
  }
  if (neg) {
    // Has its own case because 2^63 does not fit a signed 64-bit value and so cannot be converted
    // and then negated.
    if (total == kTop) return Duration(std::numeric_limits<std::int64_t>::min());
    return Duration(-static_cast<std::int64_t>(total));
  }
  if (total > kTop - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace wyrtime
