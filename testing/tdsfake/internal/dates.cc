/*
 * Converts dates to and from day counts around 1970-01-01, and times of day to and from
 * nanoseconds, without checking ranges.
 */
#include "testing/tdsfake/internal/dates.h"

namespace tdsfake::internal {

// Years start in March here, which puts the leap day last. 2000-03-01 gives era 5 and day 0 of the
// era: 5 * 146097 - 719468 = 11017.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

void CivilFromDays(std::int64_t z, DateTime* t) {
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down to their era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  t->year = static_cast<int>(y + (m <= 2));
  t->month = static_cast<int>(m);
  t->day = static_cast<int>(d);
}

}  // namespace

DateTime DateOf(std::int64_t days_since_1970) {
  DateTime t;
  CivilFromDays(days_since_1970, &t);
  return t;
}

std::int64_t NanosOfDay(const DateTime& t) {
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1'000'000'000LL + t.nanos;
}

void SetNanosOfDay(std::int64_t ns, DateTime* t) {
  t->nanos = static_cast<int>(ns % 1'000'000'000);
  std::int64_t s = ns / 1'000'000'000;
  t->second = static_cast<int>(s % 60);
  t->minute = static_cast<int>(s / 60 % 60);
  // The hour is not wrapped: a full day of nanoseconds gives hour 24.
  t->hour = static_cast<int>(s / 3600);
}

std::int64_t Pow10(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Sized for a day's ticks: scale 2 has 8,640,000, which fit 3 bytes; scale 3 has 86,400,000 and
// needs 4.
int TimeBytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

}  // namespace tdsfake::internal
