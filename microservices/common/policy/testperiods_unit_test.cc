/*
 * Checks the period parser directly and then through the environment variable. The parser tests
 * run tables of accepted and refused texts; the fixture tests set the real variable of the test
 * process and compare both the result and the captured log.
 */
#include "microservices/common/policy/testperiods.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "testing/wyrtest/wyrtest.h"

namespace policy {
namespace {

using namespace std::chrono_literals;

TEST(ParseTestPeriods, SetsTheNamedPeriodsAndKeepsTheOthers) {
  // Default-constructed like the parser's default base, so keys a text does not name must come out
  // equal to these.
  const WatchdogPeriods defaults;
  struct Case {
    std::string text;
    wyrtime::Duration job, silent, integrity, unreported;
  } cases[] = {
      {"job=200ms,silent=2s,integrity=1s,unreported=1500ms", 200ms, 2s, 1s, 1500ms},
      {"silent=3s", defaults.jobPeriod, 3s, defaults.integrityPeriod, defaults.unreportedAfter},
      {"unreported=1ms,job=1ms", 1ms, defaults.silentAfter, defaults.integrityPeriod, 1ms},
      {"integrity=007s", defaults.jobPeriod, defaults.silentAfter, 7s, defaults.unreportedAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseTestPeriods(c.text);
    ASSERT_TRUE(p.ok()) << p.err()->Error();
    EXPECT_EQ(p->jobPeriod, c.job);
    EXPECT_EQ(p->silentAfter, c.silent);
    EXPECT_EQ(p->integrityPeriod, c.integrity);
    EXPECT_EQ(p->unreportedAfter, c.unreported);
  }
}

TEST(ParseTestPeriods, RefusesTheWholeTextOnAnyFault) {
  // The refusals come from different checks. "5 s" loses its "s" and parsing then stops at the
  // blank; the 17-digit number still fits 64 bits and fails only at the cap, before it could be
  // multiplied by 1000.
  for (const char* text : {
           "",
           "job",                     // no value
           "job=",                    // empty value
           "job=0s",                  // zero
           "job=-1s",                 // negative
           "job=1.5s",                // not whole
           "job=5",                   // no unit
           "job=5m",                  // unknown unit
           "job=5 s",                 // blank inside
           "job=99999999999999999s",  // past the cap
           "job=1s,",                 // empty item
           "job=1s,job=2s",           // twice
           "Job=1s",                  // keys are lower case
           "job=1s,ping=1s",          // unknown key after a good one
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTestPeriods(text).ok());
  }
}

class TestPeriodsEnv : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is removed after each test, or a later one
  // would inherit it.
  void TearDown() override { ::unsetenv(kTestPeriodsEnv); }
  wyrtest::LogCapture log_;
};

TEST_F(TestPeriodsEnv, UnsetOrEmptyChangesNothingAndSaysNothing) {
  ::unsetenv(kTestPeriodsEnv);
  EXPECT_FALSE(TestPeriodsFromEnv().has_value());
  ::setenv(kTestPeriodsEnv, "", 1);
  EXPECT_FALSE(TestPeriodsFromEnv().has_value());
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(TestPeriodsEnv, UsedIsLoggedAndMalformedIsIgnoredWithAWarning) {
  ::setenv(kTestPeriodsEnv, "job=100ms,silent=2s", 1);
  auto used = TestPeriodsFromEnv();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->jobPeriod, 100ms);
  EXPECT_EQ(used->silentAfter, 2s);
  // The expected text stops before the integrity period, whose default this test does not fix.
  // Periods are logged in milliseconds, so 2s reads 2000ms.
  EXPECT_EQ(log_.Count("warning",
                       "Engine periods shortened for tests by WYR_TEST_ENGINE_PERIODS: job "
                       "watchdog every 100ms, silent after 2000ms"),
            1)
      << log_.Text();

  // Drops the first call's warning, so that the count below covers the malformed text alone.
  log_.Clear();
  ::setenv(kTestPeriodsEnv, "job=100", 1);
  EXPECT_FALSE(TestPeriodsFromEnv().has_value());
  EXPECT_EQ(log_.Count("warning", "Ignoring WYR_TEST_ENGINE_PERIODS=job=100, the engine keeps its"),
            1)
      << log_.Text();
}

}  // namespace
}  // namespace policy
