/*
 * Converts between the SQL client's time values and wyrtime::Time, with the wall clock in the
 * database taken as UTC in both directions. Either Scan sets Valid and, when there is a time to
 * read, Time; LocalOrZero then gives that instant in local time. ToDBTime goes the other way, for
 * values to be written.
 */
#include "microservices/common/db/wyrsql/internal/nulltime.h"

#include <string>
#include <type_traits>
#include <variant>

namespace wyrsql::internal {

namespace {

wyrtime::Time FromDateTime(const sqlclient::DateTime& d) {
  return wyrtime::Date(d.year, d.month, d.day, d.hour, d.minute, d.second, d.nanos,
                       wyrtime::Zone::UTC());
}

}  // namespace

// Valid is cleared first, so NULL, text that does not parse and an unsupported type leave it
// false. Time then keeps its former value: read it only when Valid is true.
wyrerr::Err NullTime::Scan(const sqlclient::Value& v) {
  Valid = false;
  return std::visit(
      [this](const auto& x) -> wyrerr::Err {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sqlclient::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, sqlclient::DateTime>) {
          Time = FromDateTime(x);
          Valid = true;
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string> ||
                             std::is_same_v<T, sqlclient::Bytes>) {
          std::string text(x.begin(), x.end());
          // The layout takes an optional fraction after the seconds.
          auto t = wyrtime::Parse("2006-01-02 15:04:05", text);
          if (!t.ok()) return t.err();
          Time = *t;
          Valid = true;
          return nullptr;
        } else {
          return wyrerr::Plain("Unsupported datatime format from DB");
        }
      },
      v.data());
}

wyrerr::Err NullTime::Scan(const std::optional<sqlclient::DateTime>& v) {
  // As Scan of the value, without making one: a read of rows calls this per row.
  Valid = v.has_value();
  if (Valid) Time = FromDateTime(*v);
  return nullptr;
}

wyrtime::Time NullTime::LocalOrZero() const { return Valid ? Time.Local() : wyrtime::Time(); }

sqlclient::DateTime ToDBTime(const wyrtime::Time& t) {
  // The calendar fields must come from the UTC form: 02:30 on 1 July at UTC+5 is written as 21:30
  // on 30 June.
  wyrtime::Time u = t.UTC();
  auto c = u.Calendar();
  return sqlclient::DateTime{c.year, c.month, c.day, c.hour, c.minute, c.second, u.Nanosecond()};
}

}  // namespace wyrsql::internal
