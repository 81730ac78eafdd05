/*
 * Checks the times computed from stored schedules, the errors for bad rows and the scheduler
 * entries, against a real tiers table and a fixed current time. The expected dates place that time
 * on Wednesday 2027-03-10, with 10:00 no longer ahead and 14:00 still to come. The cases feed each
 * computed start into the stop calculation, as adding an entry does.
 */
#include "microservices/common/policy/tierschedules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "microservices/common/policy/testing.h"
#include "microservices/common/schedule/schedule.h"
#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using schedule::IsNoTime;
using test::Describe;
using wyrtime::Time;

// Gives noTime a readable word, so that the case table can hold it as a string; real times are
// printed in UTC.
std::string Text(const Time& t) {
  return IsNoTime(t) ? "noTime" : t.UTC().Format("2006-01-02 15:04:05");
}

class TierSchedulesTest : public test::EngineDBTest {
 protected:
  // Start times are seconds into the day, so the zone must be fixed for 50400 to read as 14:00 in
  // the expected strings.
  testenv::ScopedTZ tz_{"UTC"};
};

TEST_F(TierSchedulesTest, StoredAndComputedTimes) {
  struct Case {
    const char* schedule;
    bool afterRun;
    const char* start;  // computed next start
    const char* stop;   // computed stop from that start
  };
  // Durations are minutes: 14:00 plus 90 is 15:30, and a negative one is accepted, so midnight on
  // the 31st with -30 stops at 23:30 on the 30th. Weekday 4 is Wednesday; its 10:00 slot today is
  // gone, hence the 17th. The "none" case shows that a duration of "x" is no error when there is
  // no start.
  const std::vector<Case> cases = {
      {R"({"type":"daily","starttime":"50400","duration":"90"})", false, "2027-03-10 14:00:00",
       "2027-03-10 15:30:00"},
      {R"({"type":"weekly","startdate":"4","starttime":"36000"})", false, "2027-03-17 10:00:00",
       "noTime"},
      {R"({"type":"monthly","startdate":"31","starttime":"0","duration":"-30"})", false,
       "2027-03-31 00:00:00", "2027-03-30 23:30:00"},
      {R"({"type":"once","startdate":"2027-Mar-12","starttime":"0","duration":"5"})", false,
       "2027-03-12 00:00:00", "2027-03-12 00:05:00"},
      {R"({"type":"once","startdate":"2027-Mar-12","starttime":"0","duration":"5"})", true,
       "noTime", "noTime"},
      {R"({"type":"once","startdate":"2027-Mar-01","starttime":"0"})", false, "noTime", "noTime"},
      {R"({"type":"none","duration":"x"})", false, "noTime", "noTime"},
      // the first JSON value counts; what follows it is not read
      {R"({"type":"daily","starttime":"0"} {"type":"weekly"})", false, "2027-03-11 00:00:00",
       "noTime"},
      // a span stored before validation refused it: no stop time
      {R"({"type":"daily","starttime":"0","duration":"999999999"})", false, "2027-03-11 00:00:00",
       "noTime"},
  };
  // Both stored times lie in February, away from every computed one, so a stored time returned in
  // place of a computed one would show.
  const Time storedRun = wyrtime::Date(2027, 2, 3, 4, 5, 6, 0, wyrtime::Zone::UTC());
  const Time storedStop = wyrtime::Date(2027, 2, 3, 5, 5, 6, 0, wyrtime::Zone::UTC());
  for (const Case& c : cases) {
    const qalmsg::TierIDT id = AddTier(c.schedule, storedRun, storedStop);
    auto start = CalcNextTriggerTimeForTier(*engine_, id, c.afterRun);
    ASSERT_TRUE(start.ok()) << c.schedule << ": " << Describe(start.err());
    EXPECT_EQ(start->stored, storedRun) << c.schedule;
    EXPECT_EQ(Text(start->computed), c.start) << c.schedule;
    // The computed start is passed on even when it is noTime, which must give a noTime stop and
    // not an error.
    auto stop = CalcNextStopRunTimeForTier(*engine_, id, start->computed);
    ASSERT_TRUE(stop.ok()) << c.schedule << ": " << Describe(stop.err());
    EXPECT_EQ(stop->stored, storedStop) << c.schedule;
    EXPECT_EQ(Text(stop->computed), c.stop) << c.schedule;
    auto same = CalcNextStopRunTimeForTierUsingSchedule(*engine_, id, start->computed);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->stored, stop->stored);
    EXPECT_EQ(same->computed, stop->computed);
  }
}

TEST_F(TierSchedulesTest, FailuresComeBackUnchangedOrAsCorruption) {
  const auto corrupted = [](qalmsg::TierIDT id) {
    return "ErrDBCorrupted|Error decoding schedule for tier: " + std::to_string(id) +
           ", DB seems to be corrupted";
  };
  // The last text is well-formed JSON, but type names are case-sensitive, so "Daily" fails in
  // decoding like the broken texts do.
  for (const char* text : {"", "{\"type\":", "nonsense", R"({"type":"Daily"})"}) {
    const qalmsg::TierIDT id = AddTier(text);
    EXPECT_EQ(Describe(CalcNextTriggerTimeForTier(*engine_, id, false).err()), corrupted(id))
        << text;
    EXPECT_EQ(Describe(CalcNextStopRunTimeForTier(*engine_, id, test::Now()).err()), corrupted(id))
        << text;
    EXPECT_EQ(Describe(AddTierSchedule(*engine_, id)), corrupted(id)) << text;
  }
  // What the schedule arithmetic refuses passes through.
  const qalmsg::TierIDT weekly = AddTier(R"({"type":"weekly","startdate":"0","starttime":"0"})");
  // Here the text decodes and the start calculation refuses it, so the error is ErrInvalidSchedule
  // and not ErrDBCorrupted.
  EXPECT_EQ(Describe(AddTierSchedule(*engine_, weekly)),
            "ErrInvalidSchedule|Error occurred converting schedule start date for weekly "
            "schedule, Invalid start-date offset(0)");
  const qalmsg::TierIDT stop = AddTier(R"({"type":"daily","starttime":"0","duration":"1.5"})");
  // The start is valid this time; the fractional duration fails one step later, at the stop.
  EXPECT_EQ(Describe(AddTierSchedule(*engine_, stop)),
            "ErrInvalidSchedule|Error occurred converting stop run time for schedule");

  wyrtest::LogCapture log;
  EXPECT_EQ(Describe(CalcNextTriggerTimeForTier(*engine_, 999, false).err()),
            "ErrUnknownClTier|Queried tier not found in QOR");
  EXPECT_EQ(Describe(AddTierSchedule(*engine_, 999)),
            "ErrUnknownClTier|Queried tier not found in QOR");
  // The two messages differ by the word "cloud", which tells the calculating path's lookup from
  // the adding path's.
  EXPECT_NE(log.Text().find("Error fetching tier details for ID: 999"), std::string::npos);
  EXPECT_NE(log.Text().find("Error fetching cloud tier details for ID: 999"), std::string::npos);
  // Covers every failed add above, including the one that already had a start: the entry is
  // appended only after both times succeed.
  EXPECT_TRUE(engine_->tierScheduler().Jobs().empty());
}

TEST_F(TierSchedulesTest, EveryTierGetsAnEntryAndTheRowIsNotWritten) {
  const Time storedRun = wyrtime::Date(2027, 2, 3, 4, 5, 6, 0, wyrtime::Zone::UTC());
  const qalmsg::TierIDT none = AddTier(R"({"type":"none"})", storedRun, storedRun);
  const qalmsg::TierIDT past =
      AddTier(R"({"type":"once","startdate":"2027-Mar-01","starttime":"0"})");
  const qalmsg::TierIDT daily = AddTier(R"({"type":"daily","starttime":"57600","duration":"60"})");
  // The daily tier is added twice on purpose: entries are not merged by tier, so four calls must
  // leave four jobs in call order.
  for (qalmsg::TierIDT id : {none, past, daily, daily}) {
    ASSERT_EQ(AddTierSchedule(*engine_, id), nullptr) << id;
  }
  const auto jobs = engine_->tierScheduler().Jobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].clTierID, none);
  EXPECT_TRUE(IsNoTime(jobs[0].nextTriggerTime));
  EXPECT_TRUE(IsNoTime(jobs[0].nextStopTime));
  // A "once" date already past is no error; the tier still gets its entry, with noTime as the
  // trigger.
  EXPECT_EQ(jobs[1].clTierID, past);
  EXPECT_TRUE(IsNoTime(jobs[1].nextTriggerTime));
  for (int i : {2, 3}) {
    EXPECT_EQ(jobs[i].clTierID, daily);
    // 57600 seconds is 16:00, still ahead today, and 60 minutes later is 17:00.
    EXPECT_EQ(Text(jobs[i].nextTriggerTime), "2027-03-10 16:00:00");
    EXPECT_EQ(Text(jobs[i].nextStopTime), "2027-03-10 17:00:00");
    EXPECT_EQ(jobs[i].runAttemptCount, 0u);
  }
  // The entry for this tier holds noTime for both times, so finding the February values here
  // proves they were not copied into the row.
  auto row = wyrsql::FindByIDInTiersJournal(db_, none);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->NextRun, storedRun);
  EXPECT_EQ(row->NextStopRun, storedRun);
}

}  // namespace
}  // namespace policy
