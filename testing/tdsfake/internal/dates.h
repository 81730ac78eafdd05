#pragma once
// Calendar arithmetic of the TDS time types (DATETIME counts days from
// 1900-01-01, DATE and DATETIME2 from 0001-01-01).

#include <cstdint>

#include "testing/tdsfake/tdsfake.h"

namespace tdsfake::internal {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
// The date of a day counted from 1970-01-01, at midnight.
DateTime DateOf(std::int64_t days_since_1970);

inline constexpr std::int64_t kDay0001 = -719162;  // 0001-01-01
inline constexpr std::int64_t kDay1900 = -25567;   // 1900-01-01

std::int64_t NanosOfDay(const DateTime& t);
void SetNanosOfDay(std::int64_t ns, DateTime* t);
std::int64_t Pow10(int n);
// Bytes of the time part at a scale (TIME, DATETIME2, DATETIMEOFFSET).
int TimeBytes(int scale);

}  // namespace tdsfake::internal
