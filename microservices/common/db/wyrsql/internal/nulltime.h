#pragma once
// Time columns. The database holds UTC wall-clock values without a zone;
// the service reads them back as the same instant in its local zone, and a
// NULL as the zero time.

#include <optional>

#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrtime/wyrtime.h"

namespace wyrsql::internal {

// A point in time that may be absent: the scan target of time columns.
struct NullTime {
  wyrtime::Time Time;
  bool Valid = false;

  // One column value as the SQL client delivers it: NULL, a date and time
  // (UTC wall clock), or a text "2024-03-05 14:07:09[.fraction]" in UTC.
  // Errors are plain.
  wyrerr::Err Scan(const sqlclient::Value& v);
  wyrerr::Err Scan(const std::optional<sqlclient::DateTime>& v);
  // `Time` in the local zone when valid, else the zero time.
  wyrtime::Time LocalOrZero() const;
};

// The value a time column is written with: its UTC wall clock. The zero
// time is written as it is (0001-01-01 00:00:00).
sqlclient::DateTime ToDBTime(const wyrtime::Time& t);

}  // namespace wyrsql::internal
