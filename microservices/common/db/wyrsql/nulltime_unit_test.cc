/*
 * Checks both Scan overloads of NullTime, LocalOrZero and ToDBTime without a database. One test
 * runs a table of client values through the Value overload; the other writes a time with ToDBTime
 * and reads it back through the optional DateTime overload.
 */
#include "microservices/common/db/wyrsql/internal/nulltime.h"

#include <gtest/gtest.h>

namespace wyrsql {

using internal::NullTime;
using internal::ToDBTime;

namespace {

using sqlclient::DateTime;
using sqlclient::Value;

TEST(NullTimeScan, Cases) {
  const wyrtime::Time t95 = wyrtime::Date(2024, 3, 5, 14, 7, 9, 500'000'000, wyrtime::Zone::UTC());
  const wyrtime::Time t9 = wyrtime::Date(2024, 3, 5, 14, 7, 9, 0, wyrtime::Zone::UTC());
  struct Case {
    const char* name;
    Value in;
    bool valid;
    wyrtime::Time want;
    const char* err;  // start of the error text, nullptr for none
  } cases[] = {
      {"NULL", Value(sqlclient::kNull), false, {}, nullptr},
      {"date and time", Value(DateTime{2024, 3, 5, 14, 7, 9, 500'000'000}), true, t95, nullptr},
      {"text with fraction", Value("2024-03-05 14:07:09.5"), true, t95, nullptr},
      {"text", Value("2024-03-05 14:07:09"), true, t9, nullptr},
      {"bytes",
       Value(sqlclient::Bytes{'2', '0', '2', '4', '-', '0', '3', '-', '0', '5', ' ', '1', '4', ':',
                              '0', '7', ':', '0', '9'}),
       true, t9, nullptr},
      {"30th of February", Value("2024-02-30 10:00:00"), false, {}, "parsing time"},
      {"not a time", Value("yesterday"), false, {}, "parsing time"},
      {"number", Value(std::int64_t{1709647629}), false, {}, "Unsupported datatime format from DB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NullTime nt;
    // Starting from true shows that the NULL and error cases really clear the flag, where a fresh
    // NullTime might hide it.
    nt.Valid = true;  // Scan must clear it
    wyrerr::Err err = nt.Scan(c.in);
    if (c.err == nullptr) {
      // The streamed text is evaluated only when the check fails, so a null err is not
      // dereferenced here.
      EXPECT_EQ(err, nullptr) << err->Error();
    } else {
      // ASSERT rather than EXPECT, since the lines below dereference err.
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(wyrerr::AsErrorT(err), nullptr) << "a plain error is expected";
      // rfind from position 0 can match only at the start, so the result 0 means the text begins
      // with c.err.
      EXPECT_EQ(err->Error().rfind(c.err, 0), 0u) << err->Error();
    }
    EXPECT_EQ(nt.Valid, c.valid);
    if (c.valid) {
      EXPECT_TRUE(nt.Time.Equal(c.want)) << nt.Time.String();
      EXPECT_TRUE(nt.LocalOrZero().Location().is_local());
      EXPECT_TRUE(nt.LocalOrZero().Equal(c.want));
    } else {
      EXPECT_TRUE(nt.LocalOrZero().IsZero());
    }
  }
}

TEST(NullTimeScan, WrittenTimeReadsBackAsSameInstant) {
  // A local time in a zone east of UTC goes out as its UTC wall clock.
  const wyrtime::Time local =
      wyrtime::Date(2024, 7, 1, 2, 30, 0, 250'000'000, wyrtime::Zone::Fixed("X", 5 * 3600));
  const DateTime out = ToDBTime(local);
  // 02:30 less five hours falls on the evening before, so the day and the month change too; the
  // fraction stays.
  EXPECT_EQ(out, (DateTime{2024, 6, 30, 21, 30, 0, 250'000'000}));
  NullTime nt;
  ASSERT_EQ(nt.Scan(std::optional<DateTime>(out)), nullptr);
  EXPECT_TRUE(nt.LocalOrZero().Equal(local));
  // The same object held a valid time just before, so an empty optional has to reset Valid.
  ASSERT_EQ(nt.Scan(std::optional<DateTime>()), nullptr);
  EXPECT_FALSE(nt.Valid);
}

}  // namespace
}  // namespace wyrsql
