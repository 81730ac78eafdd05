/*
 * Pins what schedule validation accepts, the exact errors it gives, and the start, stop and
 * weekday values computed from fixed times. The validation tests feed JSON text to
 * ValidateAndGetScheduleFromStr, while the computation tests decode or build their input directly,
 * so values that validation refuses still reach the arithmetic. Describe flattens an error to one
 * string, which is compared whole. The next-start table sets the process's zone with ScopedTZ and
 * takes now from a FakeClock. Berlin runs beside UTC because its clock changes show where a day is
 * taken as 86400 seconds.
 */
#include "microservices/common/schedule/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/jsoncodec/jsoncodec.h"
#include "testing/testenv/testenv.h"
#include "testing/wyrtest/wyrtest.h"

namespace schedule {
namespace {

using wyrtime::Time;

// "code|message", "+cause" when it has one; "json" for an uncoded error.
std::string Describe(const wyrerr::Err& err) {
  if (!err) return "ok";
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  // The JSON reader's errors hold no ErrorT. Their wording is not compared, so the tables do not
  // depend on it.
  if (e == nullptr) return "json";
  std::string out = e->Code().String() + "|" + e->Message();
  // Only the presence of a wrapped cause is recorded, not its text. In the validation table a
  // failed number or date conversion carries one, while a range error such as starttime 86400 does
  // not.
  if (!e->OrigErrs().empty()) out += "+cause";
  return out;
}

struct ValidationCase {
  const char* text;
  const char* want;
};

// The type decides which other checks apply: "none" passes with startdate "x", starttime "y" and
// duration "0", which a daily schedule would fail. A missing type and a null type both fail, but
// with different messages. Limits are tested from both sides, so 86399 passes and 86400 fails, and
// the same holds for the negative values.
TEST(ScheduleValidation, MessagesAndLimits) {
  const std::string kFreq = "ErrInvalidScheduleFrequency|";
  const std::string kSched = "ErrInvalidSchedule|";
  // Message text is part of the expected value, down to the capital in "Monthly" for a start date
  // that does not convert and the small letter for one out of range. A change of wording in the
  // validator has to be made here as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // frequency and type
      {R"({"type":"none","startdate":"x","starttime":"y","duration":"0"})", "ok"},
      {R"({"type":"Weekly","startdate":"1","starttime":"0"})",
       kFreq + "Invalid data for schedule type, data: Weekly"},
      {R"({"type":null})", kFreq + "Invalid data for schedule type, data: "},
      {R"({"type":5})", kFreq + "Error Unmarshalling(JSON) schedule frequency+cause"},
      {R"({"starttime":"5"})", kFreq + "Invalid schedule type "},
      {R"({"TYPE":"daily","StartTime":"10","DURATION":"5"})", "ok"},
      // the JSON reader's own errors
      {R"({"type":"daily","starttime":50400})", "json"},
      {R"({"type":"daily")", "json"},
      {R"({"type":"none"} {})", "json"},
      {"", "json"},
      // once
      {R"({"type":"once","startdate":"2027-Mar-12","starttime":"7200"})", "ok"},
      {R"({"type":"once","startdate":"2027-mar-12","starttime":"7200"})", "ok"},
      {R"({"type":"once","startdate":"2027-Mar-32","starttime":"0"})",
       kSched + "Error occurred converting schedule date for one time schedule+cause"},
      {R"({"type":"once","startdate":"27-Mar-12","starttime":"0"})",
       kSched + "Error occurred converting schedule date for one time schedule+cause"},
      {R"({"type":"once","startdate":"2027-Mar-5","starttime":"0"})",
       kSched + "Error occurred converting schedule date for one time schedule+cause"},
      {R"({"type":"once","startdate":"2027-Mar-12","starttime":"x"})",
       kSched + "Error occurred converting schedule start time for one time schedule+cause"},
      {R"({"type":"once","startdate":"2027-Mar-12","starttime":"86400"})",
       kSched + "Invalid start time(seconds) for one time schedule, start-time: 86400 seconds"},
      // daily
      {R"({"type":"daily","startdate":"1","starttime":"0"})",
       kSched + "Invalid schedule, start date should be empty for daily schedule"},
      {R"({"type":"daily","starttime":"abc"})",
       kSched + "Error occurred converting schedule start time for daily schedule+cause"},
      {R"({"type":"daily","starttime":"86400"})",
       kSched + "Invalid start time(seconds) for daily schedule, start-time: 86400 seconds"},
      {R"({"type":"daily","starttime":"86399"})", "ok"},
      {R"({"type":"daily","starttime":"-5"})", "ok"},
      {R"({"type":"daily","starttime":"-86399"})", "ok"},
      {R"({"type":"daily","starttime":"-86400"})",
       kSched + "Invalid start time(seconds) for daily schedule, start-time: -86400 seconds"},
      // weekly
      {R"({"type":"weekly","startdate":"x","starttime":"0"})",
       kSched + "Error occurred converting schedule start date for weekly schedule+cause"},
      {R"({"type":"weekly","startdate":"0","starttime":"0"})",
       kSched +
           "Error occurred converting schedule start date for weekly schedule, Invalid start-date "
           "offset(0)"},
      {R"({"type":"weekly","startdate":"8","starttime":"0"})",
       kSched +
           "Error occurred converting schedule start date for weekly schedule, Invalid start-date "
           "offset(8)"},
      {R"({"type":"weekly","startdate":"7","starttime":"0"})", "ok"},
      {R"({"type":"weekly","startdate":"1"})",
       kSched + "Error occurred converting schedule start time for weekly schedule+cause"},
      {R"({"type":"weekly","startdate":"1","starttime":"86400"})",
       kSched + "Invalid start time(seconds) for weekly schedule, start-time: 86400 seconds"},
      // monthly
      {R"({"type":"monthly","startdate":"x","starttime":"0"})",
       kSched + "Error occurred converting schedule start date for Monthly schedule+cause"},
      {R"({"type":"monthly","startdate":"32","starttime":"0"})",
       kSched + "Error occurred converting schedule start date for monthly schedule, Invalid "
                "start-date offset(32)"},
      {R"({"type":"monthly","startdate":"31","starttime":"0"})", "ok"},
      {R"({"type":"monthly","startdate":"1","starttime":"1e3"})",
       kSched + "Error occurred converting schedule start time for monthly schedule+cause"},
      {R"({"type":"monthly","startdate":"1","starttime":"86400"})",
       kSched + "Invalid start time(seconds) for monthly schedule, start-time: 86400 seconds"},
      // durations
      {R"({"type":"daily","starttime":"0","duration":"0"})",
       kSched + "Error occurred converting schedule duration for stopping runs or duration is 0"},
      {R"({"type":"daily","starttime":"0","duration":"1h"})",
       kSched +
           "Error occurred converting schedule duration for stopping runs or duration is 0+cause"},
      {R"({"type":"daily","starttime":"0","duration":"-30"})", "ok"},
      {R"({"type":"daily","starttime":"0","duration":"153722867"})", "ok"},
      {R"({"type":"daily","starttime":"0","duration":"-153722867"})", "ok"},
      {R"({"type":"daily","starttime":"0","duration":"153722868"})",
       kSched + "Invalid duration for stopping runs, duration: 153722868 minutes"},
      {R"({"type":"daily","starttime":"0","duration":"-153722868"})",
       kSched + "Invalid duration for stopping runs, duration: -153722868 minutes"},
  };
  for (const auto& [text, want] : cases) {
    // Only the error is looked at here; the decoded record has its own test below. EXPECT lets the
    // remaining rows run after a mismatch, and the input text tells which row it was.
    EXPECT_EQ(Describe(ValidateAndGetScheduleFromStr(text).err()), want) << text;
  }
}

// Checking a number does not rewrite it: "+3" and "010" pass and come back as the same text. The
// input also has keys in mixed case, which must match, and an unknown key x, which must not cause
// an error.
TEST(ScheduleValidation, ReturnsTheRecordAsDecoded) {
  auto s = ValidateAndGetScheduleFromStr(
      R"({"Type":"weekly","startDate":"+3","starttime":"010","duration":"-30","x":1})");
  // The lines below dereference the result, so a failure has to end the test here.
  ASSERT_TRUE(s.ok()) << s.err()->Error();
  EXPECT_EQ(s->Type.value, "weekly");
  EXPECT_EQ(s->StartDate, "+3");
  EXPECT_EQ(s->StartTime, "010");
  EXPECT_EQ(s->Duration, "-30");
  // Encoding gives lower-case keys in the order of the record's WYR_KEY list, whatever the input
  // used, and x is gone.
  EXPECT_EQ(jsoncodec::Encode(*s),
            R"({"type":"weekly","startdate":"+3","starttime":"010","duration":"-30"})");
}

TEST(ScheduleFrequency, JsonForms) {
  ScheduleFrequencyT f;
  EXPECT_EQ(Describe(f.UnmarshalJSON(jsoncodec::Value::String("monthly"))), "ok");
  EXPECT_EQ(f.value, "monthly");
  EXPECT_EQ(*f.MarshalJSON(), "\"monthly\"");
  // An array stands for JSON of the wrong kind. The reader reports its own coded error and wraps
  // the underlying one as the cause.
  EXPECT_EQ(Describe(f.UnmarshalJSON(jsoncodec::Value::Array())),
            "ErrInvalidScheduleFrequency|Error Unmarshalling(JSON) schedule frequency+cause");
  // A failed read must leave the earlier value in place.
  EXPECT_EQ(f.value, "monthly");
}

TEST(NoTime, IsAnInstant) {
  const Time t = noTime();
  // The layout allows nine fractional digits but six appear, because trailing zeros are dropped.
  // This also proves that nothing is set below the microsecond.
  EXPECT_EQ(t.UTC().Format("2006-01-02 15:04:05.999999999 MST"), "2006-01-02 15:04:05.999999 UTC");
  EXPECT_TRUE(IsNoTime(t.In(wyrtime::Zone::Fixed("X", 3600))));
  // Another zone keeps the same instant and so is still noTime, but a single nanosecond more makes
  // it an ordinary time.
  EXPECT_FALSE(IsNoTime(t.Add(std::chrono::nanoseconds(1))));
}

// Next start times, with now as a local wall time of the zone under test.
struct NextCase {
  const char* zone;  // "" for both zones
  int y, mo, d, h, mi, s;
  // One nanosecond is enough to put a start at 14:00:00 into the past, which is how the daily rows
  // test the boundary.
  long ns;
  const char* json;
  // When true, a once schedule gives noTime even though its moment is still ahead.
  bool afterRun;
  const char* want;           // local wall time "2006-01-02 15:04:05", or "noTime"
  const char* wantZone = "";  // the result's zone name when checked
};

// The parameter is a zone name, so a row runs once per zone unless its own zone field limits it.
class NextStart : public ::testing::TestWithParam<const char*> {};

// March 10 is a Wednesday, start date 4. Its 36000 s is 10:00, already past at 14:00, so the
// answer is a week later, while 57600 s is 16:00 and still today. Start date 9 lies 8 days after
// Sunday March 7, which gives March 15. A daily start equal to now is kept, and it moves to the
// next day once now is a nanosecond later.
TEST_P(NextStart, Table) {
  // Has to come before the clock is built, since Zone::Local() below must mean the zone under
  // test.
  testenv::ScopedTZ tz(GetParam());
  const std::string zone = GetParam();
  // Wednesday 2027-03-10 14:00 unless said otherwise.
  const std::vector<NextCase> cases = {
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"weekly","startdate":"4","starttime":"36000"})",
       false, "2027-03-17 10:00:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"weekly","startdate":"4","starttime":"57600"})",
       false, "2027-03-10 16:00:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"weekly","startdate":"1","starttime":"0"})", false,
       "2027-03-14 00:00:00"},
      // a start date above 7 is not refused by the computation
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"weekly","startdate":"9","starttime":"60"})", false,
       "2027-03-15 00:01:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"daily","starttime":"50400"})", false,
       "2027-03-10 14:00:00"},
      {"", 2027, 3, 10, 14, 0, 0, 1, R"({"type":"daily","starttime":"50400"})", false,
       "2027-03-11 14:00:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"daily","starttime":"-60"})", false,
       "2027-03-10 23:59:00"},
      // one roll-over is not enough late in the day: still after now
      {"", 2027, 3, 10, 23, 59, 30, 0, R"({"type":"daily","starttime":"-60"})", false,
       "2027-03-11 23:59:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"daily","starttime":"-86400"})", false,
       "2027-03-11 00:00:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"daily","starttime":"-9000000"})", false,
       "2027-03-10 20:00:00"},
      {"UTC", 2027, 3, 31, 23, 59, 30, 0, R"({"type":"monthly","startdate":"1","starttime":"-60"})",
       false, "2027-04-28 23:59:00"},
      // 30 spans of 86400 s back from March 31 cross the offset change
      {"Europe/Berlin", 2027, 3, 31, 23, 59, 30, 0,
       R"({"type":"monthly","startdate":"1","starttime":"-60"})", false, "2027-04-28 22:59:00"},
      {"", 2027, 4, 10, 12, 0, 0, 0, R"({"type":"monthly","startdate":"31","starttime":"0"})",
       false, "2027-05-01 00:00:00"},
      {"", 2027, 1, 31, 10, 0, 0, 0, R"({"type":"monthly","startdate":"31","starttime":"3600"})",
       false, "2027-03-03 01:00:00"},
      {"", 2027, 2, 10, 14, 0, 0, 0, R"({"type":"monthly","startdate":"29","starttime":"0"})",
       false, "2027-03-01 00:00:00"},
      // a leap year
      {"", 2028, 2, 10, 14, 0, 0, 0, R"({"type":"monthly","startdate":"29","starttime":"0"})",
       false, "2028-02-29 00:00:00"},
      {"", 2028, 1, 31, 10, 0, 0, 0, R"({"type":"monthly","startdate":"31","starttime":"3600"})",
       false, "2028-03-02 01:00:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0,
       R"({"type":"once","startdate":"2027-Mar-12","starttime":"7200"})", false,
       "2027-03-12 02:00:00"},
      {"", 2027, 3, 10, 14, 0, 0, 0,
       R"({"type":"once","startdate":"2027-Mar-12","starttime":"7200"})", true, "noTime"},
      {"", 2027, 3, 10, 14, 0, 0, 0,
       R"({"type":"once","startdate":"2027-Mar-09","starttime":"7200"})", false, "noTime"},
      {"", 2027, 3, 10, 14, 0, 0, 0,
       R"({"type":"once","startdate":"2027-Mar-10","starttime":"50400"})", false, "noTime"},
      {"", 2027, 3, 10, 14, 0, 0, 0, R"({"type":"none"})", false, "noTime"},
      {"UTC", 2027, 3, 10, 14, 0, 0, 0,
       R"({"type":"once","startdate":"2027-Jul-01","starttime":"36000"})", false,
       "2027-07-01 10:00:00", "UTC"},
      // once: at today's offset, not the date's own
      {"Europe/Berlin", 2027, 3, 10, 14, 0, 0, 0,
       R"({"type":"once","startdate":"2027-Jul-01","starttime":"36000"})", false,
       "2027-07-01 10:00:00", "CET"},
      {"Europe/Berlin", 2027, 7, 1, 8, 0, 0, 0,
       R"({"type":"once","startdate":"2027-Dec-01","starttime":"36000"})", false,
       "2027-12-01 10:00:00", "CEST"},
      // days as 86400 s spans on the days the offset changes
      {"Europe/Berlin", 2027, 3, 28, 1, 0, 0, 0, R"({"type":"daily","starttime":"50400"})", false,
       "2027-03-28 15:00:00", "CEST"},
      {"Europe/Berlin", 2027, 3, 28, 12, 0, 0, 0, R"({"type":"daily","starttime":"50400"})", false,
       "2027-03-28 14:00:00", "CEST"},
      {"Europe/Berlin", 2027, 10, 31, 1, 0, 0, 0, R"({"type":"daily","starttime":"50400"})", false,
       "2027-10-31 13:00:00", "CET"},
      {"Europe/Berlin", 2027, 10, 31, 12, 0, 0, 0, R"({"type":"daily","starttime":"50400"})", false,
       "2027-10-31 14:00:00", "CET"},
      // the roll-over itself keeps the local clock time
      {"Europe/Berlin", 2027, 3, 27, 15, 0, 0, 0, R"({"type":"daily","starttime":"50400"})", false,
       "2027-03-28 14:00:00", "CEST"},
  };
  // Monthly dates that do not exist run over into the next month. From January 31 at 10:00, day 31
  // at 01:00 has passed, so the month goes up by one, and February 31 becomes March 3 in 2027 and
  // March 2 in the leap year 2028. Day 31 asked for in April gives May 1 in the same way.
  for (const NextCase& c : cases) {
    if (*c.zone != '\0' && zone != c.zone) continue;
    wyrtime::FakeClock clock(wyrtime::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, static_cast<int>(c.ns),
                                           wyrtime::Zone::Local()));
    // Decoding alone does not check ranges, so rows can hold values the validator refuses, such as
    // weekday 9 or starttime -86400.
    ScheduleT sched;
    ASSERT_EQ(jsoncodec::Decode(c.json, sched), nullptr) << c.json;
    // A negative start can need more than one step forward. With -60 at 23:59:30 on March 10, the
    // first candidate is March 9 23:59:00; one day on is still 30 seconds before now, so the
    // answer is March 11 23:59:00.
    auto got = CalcNextTriggerTimeForSchedule("7", c.afterRun, sched, clock);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.err()->Error();
    // A stray fraction of a second in the result would show up in this text and fail the row.
    const std::string text =
        IsNoTime(*got) ? "noTime" : got->Format("2006-01-02 15:04:05.999999999");
    EXPECT_EQ(text, c.want) << c.json << " at " << clock.Now().String();
    if (*c.wantZone != '\0') {
      // The wall time alone does not give the instant. The once row for July 1 expects 10:00 in
      // CET, the offset in force in March, and that is an hour later than 10:00 CEST.
      EXPECT_EQ(got->ZoneName(), c.wantZone) << c.json;
    }
  }
}

// Berlin's clock goes forward on 2027-03-28. Seen from 01:00 that day, midnight CET plus 14 hours
// is 15:00 CEST. Seen from 12:00 CEST, going back 12 hours lands on 23:00 CET the day before, and
// 14 hours on from there is 14:00 CEST. The October rows show the reverse, 13:00 and 14:00 CET.
INSTANTIATE_TEST_SUITE_P(Zones, NextStart, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the slash in "Europe/Berlin" has to go.
                           return std::string(info.param) == "UTC" ? "UTC" : "Berlin";
                         });

// The records skip validation, so the computation has to report bad fields itself. Its results
// differ in places: a once date of 2027-Mar-40 carries no cause here, and an unknown type such as
// "hourly" is no error. The largest 64-bit weekday must be refused by the range check and not
// overflow in the date arithmetic.
TEST(NextStart, ConversionErrors) {
  // The clock's time does not matter, because the rows compare errors and not times.
  wyrtime::FakeClock clock;
  const std::vector<std::pair<ScheduleT, std::string>> cases = {
      {{{"once"}, "2027-Mar-40", "0", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start date for once schedule"},
      {{{"once"}, "2027-Mar-10", "x", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start date for once schedule+cause"},
      {{{"daily"}, "", "", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start time for daily schedule+cause"},
      {{{"weekly"}, "a", "0", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start date for weekly "
       "schedule+cause"},
      {{{"weekly"}, "0", "0", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start date for weekly schedule, "
       "Invalid start-date offset(0)"},
      {{{"weekly"}, "9223372036854775807", "0", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start date for weekly schedule, "
       "Invalid start-date offset(9223372036854775807)"},
      {{{"weekly"}, "1", "z", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start time for weekly "
       "schedule+cause"},
      {{{"monthly"}, "", "0", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start date for Monthly "
       "schedule+cause"},
      {{{"monthly"}, "-1", "0", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start date for monthly schedule, "
       "Invalid start-date offset(-1)"},
      {{{"monthly"}, "1", "", ""},
       "ErrInvalidSchedule|Error occurred converting schedule start time for monthly "
       "schedule+cause"},
      {{{"hourly"}, "", "", ""}, "ok"},
  };
  for (const auto& [s, want] : cases) {
    EXPECT_EQ(Describe(CalcNextTriggerTimeForSchedule("0", false, s, clock).err()), want)
        << s.Type.value << " " << s.StartDate << " " << s.StartTime;
  }
}

TEST(StopTime, Table) {
  // The expected texts are local wall times, so the zone is fixed before start is built.
  testenv::ScopedTZ tz("Europe/Berlin");
  const Time start = wyrtime::Date(2027, 3, 10, 10, 0, 0, 0, wyrtime::Zone::Local());
  struct Case {
    Time start;
    const char* duration;
    const char* want;
  };
  const std::vector<Case> cases = {
      {start, "90", "2027-03-10 11:30:00"},
      {start, "-30", "2027-03-10 09:30:00"},
      {start, "", "noTime"},
      {noTime(), "90", "noTime"},
      {noTime(), "", "noTime"},
      {noTime(), "x", "noTime"},  // "none" is valid with any duration text
  };
  for (const Case& c : cases) {
    // A negative duration puts the stop before the start, as in 10:00 less 30 minutes giving
    // 09:30. The noTime row with "x" would fail if the duration were converted before the start
    // was looked at.
    auto got = CalcNextStopRunTimeForSchedule("3", c.start, c.duration);
    ASSERT_TRUE(got.ok()) << c.duration;
    EXPECT_EQ(IsNoTime(*got) ? "noTime" : got->Format("2006-01-02 15:04:05"), c.want) << c.duration;
  }
  // The longest spans still fit.
  for (long long m : {153722867LL, -153722867LL}) {
    auto got = CalcNextStopRunTimeForSchedule("3", start, std::to_string(m));
    ASSERT_TRUE(got.ok());
    // 153722867 minutes are 9,223,372,020 seconds, just under the 9,223,372,036.85 seconds that
    // signed 64-bit nanoseconds can hold. One minute more would not fit.
    EXPECT_EQ(got->Sub(start), std::chrono::minutes(m));
  }
  // A fraction of a minute is an error and is not rounded or cut off.
  EXPECT_EQ(Describe(CalcNextStopRunTimeForSchedule("3", start, "1.5").err()),
            "ErrInvalidSchedule|Error occurred converting stop run time for schedule+cause");
}

// Validation refuses these durations, but the computation must return noTime without an error, so
// such a run gets no stop time. The third value still fits 64 bits as a number of minutes, though
// not once it is turned into nanoseconds.
TEST(StopTime, SpanBeyondTheLimitIsNoTimeWithAWarning) {
  // Created before the calls so that the warnings they log are captured.
  wyrtest::LogCapture log;
  const Time start = wyrtime::Date(2027, 3, 10, 10, 0, 0, 0, wyrtime::Zone::UTC());
  for (const char* d : {"153722868", "-153722868", "9223372036854775807"}) {
    auto got = CalcNextStopRunTimeForSchedule("12", start, d);
    ASSERT_TRUE(got.ok()) << d;
    EXPECT_TRUE(IsNoTime(*got)) << d;
  }
  const std::string lines = log.Text();
  // The tier argument is visible only in this message, where it tells whose schedule was affected.
  EXPECT_NE(lines.find("tier: 12, duration: 153722868 minutes"), std::string::npos) << lines;
  EXPECT_NE(lines.find("warning"), std::string::npos) << lines;
}

// March 7, 2027 is a Sunday. At 23:00 UTC it is already Monday in a zone one hour ahead, giving 2,
// and at 00:00 UTC it is still Saturday in a zone one hour behind, giving 7.
TEST(Weekday, SundayIsOneInTheTimesOwnZone) {
  const auto at = [](int d, int h) {
    return wyrtime::Date(2027, 3, d, h, 0, 0, 0, wyrtime::Zone::UTC());
  };
  EXPECT_EQ(GetWeekdayFromTime(at(7, 12)), 1);
  EXPECT_EQ(GetWeekdayFromTime(at(8, 12)), 2);
  EXPECT_EQ(GetWeekdayFromTime(at(10, 12)), 4);
  EXPECT_EQ(GetWeekdayFromTime(at(13, 12)), 7);
  EXPECT_EQ(GetWeekdayFromTime(at(7, 23).In(wyrtime::Zone::Fixed("X", 3600))), 2);
  EXPECT_EQ(GetWeekdayFromTime(at(7, 0).In(wyrtime::Zone::Fixed("Y", -3600))), 7);
}

}  // namespace
}  // namespace schedule
