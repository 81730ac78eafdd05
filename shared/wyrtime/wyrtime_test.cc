/*
 * Checks times, zones, parsing, JSON, clocks and durations against literal results, largely by
 * looping over tables of input and expected text. Tests whose outcome hangs on the local zone pin
 * it with a ScopedTZ before the first conversion, so the machine's own setting does not matter.
 * Parse failures are compared by their exact message, which makes the wording part of what is
 * tested. The fake clock test puts a sleeper on a second thread and waits for it to register
 * before moving time or asking it to stop.
 */
#include "shared/wyrtime/wyrtime.h"
#include "testing/testenv/testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "shared/jsoncodec/jsoncodec.h"

namespace wyrtime {
namespace {

using testenv::ScopedTZ;

Time UTCDate(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return Date(y, mo, d, h, mi, s, ns, Zone::UTC());
}

// Fractions lose their trailing zeros, so 120'000'000 ns prints as .12 and a whole second prints
// none. A fixed zone without a name shows its offset in the name's place: 5 * 3600 + 1800 s gives
// "+0530 +0530".
TEST(TimeText, Utc) {
  ScopedTZ tz("UTC");
  struct Case {
    Time t;
    std::string text, rfc;
  } cases[] = {
      {UTCDate(2024, 5, 1, 10, 0, 0), "2024-05-01 10:00:00 +0000 UTC", "2024-05-01T10:00:00Z"},
      {UTCDate(2027, 3, 14, 12, 0, 5, 120'000'000), "2027-03-14 12:00:05.12 +0000 UTC",
       "2027-03-14T12:00:05.12Z"},
      {UTCDate(2027, 3, 14, 12, 0, 5, 1), "2027-03-14 12:00:05.000000001 +0000 UTC",
       "2027-03-14T12:00:05.000000001Z"},
      {Time(), "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z"},
      {UTCDate(2006, 1, 2, 15, 4, 5, 999'999'000), "2006-01-02 15:04:05.999999 +0000 UTC",
       "2006-01-02T15:04:05.999999Z"},
      {Date(2027, 7, 4, 10, 0, 0, 0, Zone::Fixed("EST", -5 * 3600)),
       "2027-07-04 10:00:00 -0500 EST", "2027-07-04T10:00:00-05:00"},
      {Date(2027, 1, 1, 0, 0, 0, 0, Zone::Fixed("", 5 * 3600 + 1800)),
       "2027-01-01 00:00:00 +0530 +0530", "2027-01-01T00:00:00+05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.String(), c.text);
    EXPECT_EQ(c.t.RFC3339(), c.rfc);
    // Rows in a fixed zone are left out, because Local() would move them to UTC and change the
    // text.
    if (c.t.Location().is_utc()) {
      EXPECT_EQ(c.t.Local().String(), c.text) << "Local is UTC here";
    }
  }
}

// In the repeated hour 00:30 and 01:30 UTC both read 02:30 in Berlin, and only the offset tells
// them apart. The zero Time is expected to stay in UTC under Berlin too, and London in winter gets
// "Z" because its offset is 0, whatever the abbreviation.
TEST(TimeText, LocalZonesAcrossClockChanges) {
  struct Case {
    const char* tz;
    Time utc;
    std::string text, rfc;
  } cases[] = {
      // Berlin: 2027-03-28 01:00 UTC the clocks go 02:00 -> 03:00.
      {"Europe/Berlin", UTCDate(2027, 3, 28, 0, 59, 59), "2027-03-28 01:59:59 +0100 CET",
       "2027-03-28T01:59:59+01:00"},
      {"Europe/Berlin", UTCDate(2027, 3, 28, 1, 0, 0), "2027-03-28 03:00:00 +0200 CEST",
       "2027-03-28T03:00:00+02:00"},
      {"Europe/Berlin", UTCDate(2027, 7, 1, 7, 30, 0, 250'000'000),
       "2027-07-01 09:30:00.25 +0200 CEST", "2027-07-01T09:30:00.25+02:00"},
      // and back on 2027-10-31 01:00 UTC: 03:00 CEST -> 02:00 CET.
      {"Europe/Berlin", UTCDate(2027, 10, 31, 0, 30, 0), "2027-10-31 02:30:00 +0200 CEST",
       "2027-10-31T02:30:00+02:00"},
      {"Europe/Berlin", UTCDate(2027, 10, 31, 1, 30, 0), "2027-10-31 02:30:00 +0100 CET",
       "2027-10-31T02:30:00+01:00"},
      {"Europe/Berlin", UTCDate(2006, 1, 2, 15, 4, 5, 999'999'000),
       "2006-01-02 16:04:05.999999 +0100 CET", "2006-01-02T16:04:05.999999+01:00"},
      {"Europe/Berlin", Time(), "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z"},
      {"America/New_York", UTCDate(2027, 1, 15, 7, 0, 0, 1),
       "2027-01-15 02:00:00.000000001 -0500 EST", "2027-01-15T02:00:00.000000001-05:00"},
      {"Asia/Kolkata", UTCDate(2027, 1, 1, 0, 0, 0), "2027-01-01 05:30:00 +0530 IST",
       "2027-01-01T05:30:00+05:30"},
      {"Asia/Dubai", UTCDate(2027, 1, 1, 0, 0, 0), "2027-01-01 04:00:00 +0400 +04",
       "2027-01-01T04:00:00+04:00"},
      {"Europe/London", UTCDate(2027, 1, 1, 12, 0, 0), "2027-01-01 12:00:00 +0000 GMT",
       "2027-01-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Must come before Local() below, which converts by the zone in force at that point.
    ScopedTZ tz(c.tz);
    const Time local = c.utc.Local();
    EXPECT_EQ(local.String(), c.text);
    EXPECT_EQ(local.RFC3339(), c.rfc);
    EXPECT_EQ(local, c.utc);  // the same instant
    // The RFC 3339 text carries an offset but no zone name, so the way back is checked for the
    // instant alone.
    auto back = ParseRFC3339(c.rfc);
    ASSERT_TRUE(back.ok()) << back.err()->Error();
    EXPECT_EQ(*back, c.utc);
  }
}

TEST(TimeCalendar, LocalDateAndArithmeticOverChanges) {
  ScopedTZ tz("America/New_York");
  const Zone local = Zone::Local();
  // 02:30 does not exist on 2027-03-14; 01:30 exists twice on 2027-11-07.
  EXPECT_EQ(Date(2027, 3, 14, 1, 30, 0, 0, local).String(), "2027-03-14 01:30:00 -0500 EST");
  // The clocks went forward at 02:00 that morning, so 13:00 already has the summer offset; a
  // lookup that took the day's first offset would print -0500.
  EXPECT_EQ(Date(2027, 3, 14, 13, 0, 0, 0, local).String(), "2027-03-14 13:00:00 -0400 EDT");
  EXPECT_EQ(Date(2027, 11, 7, 12, 0, 0, 0, local).String(), "2027-11-07 12:00:00 -0500 EST");
  // A calendar day keeps the wall clock; 86400 s do not.
  const Time noon = Date(2027, 3, 13, 12, 0, 0, 0, local);
  // Noon EST on the 13th is 17:00 UTC. AddDate goes to noon EDT, which is 16:00 UTC and thus 23
  // hours later; Add goes to 17:00 UTC the next day, which the wall clock shows as 13:00.
  EXPECT_EQ(noon.AddDate(0, 0, 1).String(), "2027-03-14 12:00:00 -0400 EDT");
  EXPECT_EQ(noon.Add(std::chrono::hours(24)).String(), "2027-03-14 13:00:00 -0400 EDT");
  EXPECT_EQ(noon.AddDate(0, 0, 1).Sub(noon), std::chrono::hours(23));
  // Overflowing fields normalise: February 30 is March 2.
  EXPECT_EQ(Date(2027, 2, 30, 1, 0, 0, 0, Zone::UTC()).String(), "2027-03-02 01:00:00 +0000 UTC");
  // Month 13 of 2027 is January 2028, and second -1 then steps back over midnight into 2027.
  EXPECT_EQ(Date(2027, 13, 1, 0, 0, -1, 0, Zone::UTC()).String(), "2027-12-31 23:59:59 +0000 UTC");
  // Midnight lies two hours before the change, so the zone is still EST on a day that ends in EDT.
  const auto c = Date(2027, 3, 14, 0, 0, 0, 0, local).Calendar();
  EXPECT_EQ(c.weekday, 0);  // Sunday
  // Days of the year count from 1: 31 + 28 + 14 = 73 for March 14.
  EXPECT_EQ(c.yearday, 31 + 28 + 14);
  EXPECT_EQ(c.zone, "EST");
}

TEST(TimeBasics, ZeroUnixAndOrdering) {
  EXPECT_TRUE(Time().IsZero());
  // The zero Time is the start of year 1, not the Unix epoch, so a time of 0 Unix seconds counts
  // as set.
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(Time().Unix(), -62135596800);
  // Negative nanoseconds borrow from the seconds: 1 s less 1 ns is stored as 0 s and 999'999'999
  // ns.
  EXPECT_EQ(Time::Unix(1, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::Unix(1, -1).Unix(), 0);
  EXPECT_EQ(Time::Unix(1700000000, 5).UnixNano(), 1700000000'000000005);
  const Time a = UTCDate(2027, 1, 1, 0, 0, 0);
  const Time b = a.Add(std::chrono::nanoseconds(-1));
  EXPECT_TRUE(b.Before(a));
  EXPECT_EQ(a.Sub(b), std::chrono::nanoseconds(1));
  EXPECT_EQ(b.Calendar().year, 2026);
  // Equality looks at the instant only, while Identical also tells apart the zones in which it is
  // shown.
  EXPECT_TRUE(a.In(Zone::Fixed("X", 3600)) == a);
  EXPECT_FALSE(a.In(Zone::Fixed("X", 3600)).Identical(a));
  // A 64-bit count of nanoseconds spans about 292 years either way. The gap of some 2300 years
  // must therefore stop at the minimum instead of wrapping round.
  EXPECT_EQ(Time().Sub(UTCDate(2300, 1, 1, 0, 0, 0)).count(),
            std::numeric_limits<std::int64_t>::min());
  const auto sys = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSys(sys).ToSys(), sys);
}

// A layout is the reference time 2006-01-02 15:04:05 written in the wanted form. Text that does
// not fit is reported with the layout and the remainder at which matching stopped, while a field
// out of range is reported with the text alone. Month names match in any case, a fraction may
// follow the seconds without being in the layout, and missing date fields fall back to January 1
// of year 1.
TEST(TimeParse, Layouts) {
  ScopedTZ tz("UTC");
  struct Case {
    std::string layout, text, want;  // want: String() of the result, or the error
  } cases[] = {
      {"2006-Jan-02", "2027-Mar-12", "2027-03-12 00:00:00 +0000 UTC"},
      {"2006-Jan-02", "2027-mar-12", "2027-03-12 00:00:00 +0000 UTC"},
      {"2006-Jan-02", "2027-Mar-32", "parsing time \"2027-Mar-32\": day out of range"},
      {"2006-Jan-02", "2027-Feb-29", "parsing time \"2027-Feb-29\": day out of range"},
      {"2006-Jan-02", "2028-Feb-29", "2028-02-29 00:00:00 +0000 UTC"},
      {"2006-Jan-02", "27-Mar-12",
       "parsing time \"27-Mar-12\" as \"2006-Jan-02\": cannot parse \"27-Mar-12\" as \"2006\""},
      {"2006-Jan-02", "2027-Mar-5",
       "parsing time \"2027-Mar-5\" as \"2006-Jan-02\": cannot parse \"5\" as \"02\""},
      {"2006-01-02", "2024-03-05", "2024-03-05 00:00:00 +0000 UTC"},
      {"2006-01-02 15:04:05", "2024-03-05 14:07:09.5", "2024-03-05 14:07:09.5 +0000 UTC"},
      {"2006-01-02 15:04:05", "2024-02-30 10:00:00",
       "parsing time \"2024-02-30 10:00:00\": day out of range"},
      {"2006-01-02 15:04:05", "2024-3-05 14:07:09",
       "parsing time \"2024-3-05 14:07:09\" as \"2006-01-02 15:04:05\": cannot parse "
       "\"3-05 14:07:09\" as \"01\""},
      {"2006-01-02 15:04:05", "2024-03-05 14:07:09x",
       "parsing time \"2024-03-05 14:07:09x\": extra text: \"x\""},
      {"15:04", "09:30", "0001-01-01 09:30:00 +0000 UTC"},
      {"15:04", "24:00", "parsing time \"24:00\": hour out of range"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2024-05-01T12:00:00.25+02:00",
       "2024-05-01 12:00:00.25 +0200 +0200"},
      {"2006-01-02 15:04:05.999999999 -0700 MST", "2027-07-04 10:00:00 -0500 EST",
       "2027-07-04 10:00:00 -0500 EST"},
      {"Jan _2 3:04PM", "Mar  7 1:05PM", "0001-03-07 13:05:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.layout, c.text);
    EXPECT_EQ(r.ok() ? r->String() : r.err()->Error(), c.want) << c.layout << " | " << c.text;
  }
  // The layout has no zone field, so 09:30 is taken in the zone passed in, and 7200 s earlier is
  // 07:30 UTC.
  auto berlin = ParseInLocation("2006-01-02 15:04", "2027-07-01 09:30", Zone::Fixed("CEST", 7200));
  ASSERT_TRUE(berlin.ok());
  EXPECT_EQ(berlin->UTC().String(), "2027-07-01 07:30:00 +0000 UTC");
}

// The "T", the zone and at least one digit after a point are required, and breaking this gives
// "invalid syntax". Text of the right shape with an impossible month or day names the field
// instead.
TEST(TimeParse, Rfc3339) {
  ScopedTZ tz("UTC");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00 +0000 UTC"},
      {"2024-05-01T10:00:00.123Z", "2024-05-01 10:00:00.123 +0000 UTC"},
      {"2024-05-01T12:00:00+02:00", "2024-05-01 12:00:00 +0200 +0200"},
      {"2024-13-01T10:00:00Z",
       "cannot parse \"2024-13-01T10:00:00Z\" as RFC 3339: month out of range"},
      {"2024-02-30T10:00:00Z",
       "cannot parse \"2024-02-30T10:00:00Z\" as RFC 3339: day out of range"},
      {"2024-05-01 10:00:00", "cannot parse \"2024-05-01 10:00:00\" as RFC 3339: invalid syntax"},
      {"2024-05-01T10:00:00", "cannot parse \"2024-05-01T10:00:00\" as RFC 3339: invalid syntax"},
      {"2024-05-01T10:00:00.Z",
       "cannot parse \"2024-05-01T10:00:00.Z\" as RFC 3339: invalid syntax"},
      {"", "cannot parse \"\" as RFC 3339: invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    EXPECT_EQ(r.ok() ? r->String() : r.err()->Error(), c.want) << c.text;
  }
}

struct RunRow {
  std::uint64_t ID = 0;
  Time StartTime;
  Time EndTime;
  // The names and order given here become the JSON keys and their order, as the encoded text in
  // the next test shows.
  WYR_RECORD(RunRow, WYR_FIELD(ID), WYR_FIELD(StartTime), WYR_FIELD(EndTime));
};

TEST(TimeJson, RoundTripAndErrors) {
  ScopedTZ tz("Europe/Berlin");
  RunRow r{17, UTCDate(2027, 7, 1, 7, 30, 0, 250'000'000).Local(), Time()};
  const std::string text = jsoncodec::Encode(r);
  EXPECT_EQ(
      text,
      R"({"ID":17,"StartTime":"2027-07-01T09:30:00.25+02:00","EndTime":"0001-01-01T00:00:00Z"})");
  RunRow back;
  ASSERT_EQ(jsoncodec::Decode(text, back), nullptr);
  // Stricter than ==: a decoded +02:00 must come back in a zone that matches the original's local
  // one, not merely at the same instant.
  EXPECT_TRUE(back.StartTime.Identical(r.StartTime));
  EXPECT_TRUE(back.EndTime.IsZero());
  RunRow bad;
  auto e = jsoncodec::Decode(R"({"StartTime":5})", bad);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Time.UnmarshalJSON: input is not a JSON string");
  e = jsoncodec::Decode(R"({"StartTime":"2024-13-01T10:00:00Z"})", bad);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "cannot parse \"2024-13-01T10:00:00Z\" as RFC 3339: month out of range");
  // Starts from filled values, so a null that reset StartTime to the zero Time would show up
  // below.
  RunRow keep = r;
  ASSERT_EQ(jsoncodec::Decode(R"({"StartTime":null})", keep), nullptr);
  EXPECT_EQ(keep.StartTime, r.StartTime);
}

TEST(Clock, FakeClockWakesSleepersAndStops) {
  FakeClock clock(UTCDate(2027, 1, 1, 0, 0, 0));
  bool woke = false;
  std::jthread sleeper([&](std::stop_token) { woke = clock.SleepFor(std::chrono::seconds(30)); });
  // Without this wait Advance could run before the sleeper has registered. Its 30 s would then
  // count from the later time, and the join below could hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One second short of the deadline, so the sleeper must still be counted.
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(std::chrono::seconds(1));
  // The join orders the thread's write to the plain bool before the read that follows.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now(), UTCDate(2027, 1, 1, 0, 0, 30));

  // Starts as true so that the false expected below can only come from SleepFor.
  bool slept = true;
  std::jthread stopped(
      [&](std::stop_token st) { slept = clock.SleepFor(std::chrono::hours(1), st); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(slept);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(Clock, SystemClockSleepsAndStops) {
  const Clock& clock = SystemClock();
  const Time before = clock.Now();
  EXPECT_TRUE(clock.SleepFor(std::chrono::milliseconds(5)));
  // Only a lower bound is checked, since a busy machine may wake the thread much later.
  EXPECT_GE(clock.Now().Sub(before), std::chrono::milliseconds(5));
  std::stop_source stop;
  // Stopped before the sleep begins, so the call must notice this up front instead of waiting out
  // the hour.
  stop.request_stop();
  EXPECT_FALSE(clock.SleepFor(std::chrono::hours(1), stop.get_token()));
}

}  // namespace
}  // namespace wyrtime

namespace wyrtime {
namespace {

// Number and unit pairs add up in any order and may repeat, so "1m1h" is 3660 s. Parts below a
// nanosecond are cut off, not rounded: "5.9999999999ns" is 5. A single 0 needs no unit, and both
// Unicode micro signs are taken. The longest whole-hour value is 2562047h, or 9'223'369'200 s; one
// hour more passes the 64-bit limit of about 9'223'372'036 s.
TEST(ParseDuration, TheGrammar) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    const char* text;
    Duration want;
  } ok[] = {
      {"1h30m", seconds(5400)},
      {"2h45m", seconds(9900)},
      {"300ms", milliseconds(300)},
      {"1.5s", milliseconds(1500)},
      {"1.5h", seconds(5400)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1m1h", seconds(3660)},
      {"1s1s", seconds(2)},
      {"+5s", seconds(5)},
      {"-1.5h", seconds(-5400)},
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},
      {"1\u03bcs", microseconds(1)},
      {"0.1ns", Duration(0)},
      {"1.0000000005s", seconds(1)},
      {"5.9999999999ns", nanoseconds(5)},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
      {"2562047h", seconds(9'223'369'200)},
  };
  for (const Case& c : ok) {
    auto d = ParseDuration(c.text);
    // Has to abort the test on failure, because the next line reads the value.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.err()->Error();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
  // Blanks and letters after a number count as its unit, hence the unit " s" in "1 s". Text that
  // starts with no number is invalid as a whole. The message escapes quotes and writes non-ASCII
  // characters byte by byte, so U+00C5 appears as \xc3\x85.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"5", "missing unit in duration \"5\""},
      {"00", "missing unit in duration \"00\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1sec", "unknown unit \"sec\" in duration \"1sec\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {" 1s", "invalid duration \" 1s\""},
      {"1\u00c5s", "unknown unit \"\\xc3\\x85s\" in duration \"1\\xc3\\x85s\""},
      {"", "invalid duration \"\""},
      {".", "invalid duration \".\""},
      {".s", "invalid duration \".s\""},
      {"-", "invalid duration \"-\""},
      {"abc", "invalid duration \"abc\""},
      {"1h\"", "unknown unit \"h\\\"\" in duration \"1h\\\"\""},
  };
  for (const Bad& c : bad) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.err()->Error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace wyrtime
