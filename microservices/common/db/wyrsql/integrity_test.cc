// The integrity tool's runs against the private MariaDB, and the
// statement and time texts of both dialects.
#include "microservices/common/db/wyrsql/integrity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/runchanges.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace wyrsql {

using internal::initIntegrityRunHistoryJournal;

namespace {

wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(y, mo, d, h, mi, s, ns, wyrtime::Zone::UTC());
}

// One row without its id. The times are optional because endtime is NULL until a run is closed,
// and the defaulted comparison lets a test compare the whole table at once.
struct Stored {
  std::string status;
  std::optional<sqlclient::DateTime> start, end, last;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// A time on the tests' one day, with a zero fraction because the writers store whole seconds.
std::optional<sqlclient::DateTime> Wall(int h, int mi, int s) {
  return sqlclient::DateTime{2024, 5, 1, h, mi, s, 0};
}

class IntegrityTest : public test::DatabaseTest {
 protected:
  IntegrityTest() : DatabaseTest("integrity") {}
  // The fake clock goes in after the schema step and before the test body, so every write in a
  // test has a known time.
  void Prepare() override {
    ASSERT_EQ(initIntegrityRunHistoryJournal(db_), nullptr);
    SetRunClock(&clock_);
  }
  void TearDown() override {
    // The clock is a member of this fixture, so the global pointer to it must be cleared before
    // the object goes away.
    SetRunClock(nullptr);
    DatabaseTest::TearDown();
  }

  std::vector<Stored> Rows() {
    std::vector<Stored> out;
    // Ordered by id, so the rows come in the order they were added and can be compared with a
    // literal list.
    auto rows = db_.db().Query(
        "SELECT status, starttime, endtime, lastupdatedtime FROM integrity_runhistory ORDER BY id");
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      Stored s;
      EXPECT_EQ(rows->Scan(&s.status, &s.start, &s.end, &s.last), nullptr);
      out.push_back(s);
    }
    // Next() returning false can mean the end or a broken fetch; this tells the two apart.
    EXPECT_EQ(rows->Err(), nullptr);
    return out;
  }
  // A failed check fails the test and reads as false.
  bool Running() {
    auto r = CheckRunningHistoryStatusForIntegrity(db_);
    EXPECT_THAT(r, wyrtest::IsOk());
    return r.ok() && *r;
  }

  // Starts at 10:00:00.800 so that cutting and rounding differ: the rows must say 10:00:00, not
  // 10:00:01.
  wyrtime::FakeClock clock_{UTC(2024, 5, 1, 10, 0, 0, 800'000'000)};
};

// Follows the table through a whole life: empty, one running row, two running rows, both closed.
// On the empty table the updates succeed and add nothing.
TEST_F(IntegrityTest, StartedRunningCompleted) {
  EXPECT_FALSE(Running());
  EXPECT_TRUE(sqlclient::IsNoRows(GetLastModifiedTimeForIntegrityRunningHistory(db_).err()));
  EXPECT_EQ(UpdateIntegrityLastUpdateInRunHistory(db_), nullptr);  // nothing running
  EXPECT_EQ(UpdateIntegrityStausInRunHistory(db_, "Completed"), nullptr);
  EXPECT_TRUE(Rows().empty());

  ASSERT_EQ(AddToIntegrityRunHistoryJournal(db_, "Running"), nullptr);  // 10:00:00.800
  EXPECT_EQ(Rows(),
            (std::vector<Stored>{{"Running", Wall(10, 0, 0), std::nullopt, Wall(10, 0, 0)}}));
  EXPECT_TRUE(Running());

  clock_.Set(UTC(2024, 5, 1, 10, 5, 0, 300'000'000));
  ASSERT_EQ(AddToIntegrityRunHistoryJournal(db_, "Running"), nullptr);  // a second one
  // With .999 the expected 10:10:00 again shows the fraction being cut. Both rows get it, since
  // the update goes by status.
  clock_.Set(UTC(2024, 5, 1, 10, 10, 0, 999'000'000));
  ASSERT_EQ(UpdateIntegrityLastUpdateInRunHistory(db_), nullptr);
  EXPECT_EQ(Rows(), (std::vector<Stored>{
                        {"Running", Wall(10, 0, 0), std::nullopt, Wall(10, 10, 0)},
                        {"Running", Wall(10, 5, 0), std::nullopt, Wall(10, 10, 0)},
                    }));
  auto last = GetLastModifiedTimeForIntegrityRunningHistory(db_);
  ASSERT_THAT(last, wyrtest::IsOk());
  EXPECT_EQ(*last, UTC(2024, 5, 1, 10, 10, 0));

  clock_.Set(UTC(2024, 5, 1, 10, 20, 0, 100'000'000));
  // Both rows take the same end, and their starts of 10:00 and 10:05 stay as they were.
  ASSERT_EQ(UpdateIntegrityStausInRunHistory(db_, "Completed"), nullptr);
  EXPECT_EQ(Rows(), (std::vector<Stored>{
                        {"Completed", Wall(10, 0, 0), Wall(10, 20, 0), Wall(10, 20, 0)},
                        {"Completed", Wall(10, 5, 0), Wall(10, 20, 0), Wall(10, 20, 0)},
                    }));
  EXPECT_FALSE(Running());
  EXPECT_TRUE(sqlclient::IsNoRows(GetLastModifiedTimeForIntegrityRunningHistory(db_).err()));
}

// A run closed with any other status is out of reach for later updates: the one at 10:30 succeeds
// but matches no row, so last update and end remain 10:16:00.
TEST_F(IntegrityTest, UnReportedRunIsNoLongerRunning) {
  ASSERT_EQ(AddToIntegrityRunHistoryJournal(db_, "Running"), nullptr);
  clock_.Set(UTC(2024, 5, 1, 10, 16, 0));
  ASSERT_EQ(UpdateIntegrityStausInRunHistory(db_, "UnReported"), nullptr);
  EXPECT_FALSE(Running());
  clock_.Set(UTC(2024, 5, 1, 10, 30, 0));
  ASSERT_EQ(UpdateIntegrityLastUpdateInRunHistory(db_), nullptr);
  EXPECT_EQ(
      Rows(),
      (std::vector<Stored>{{"UnReported", Wall(10, 0, 0), Wall(10, 16, 0), Wall(10, 16, 0)}}));
}

// The stored wall clock is UTC whatever the service's zone.
TEST_F(IntegrityTest, LastUpdateReadsBackAsUTC) {
  // Declared outside the block so that the assertions run after the zone is restored; a failing
  // ASSERT inside would skip nothing but hide which zone applied.
  wyrerr::Err err;
  wyrerr::Result<wyrtime::Time> last = wyrtime::Time{};
  {
    testenv::ScopedTZ tz("America/New_York");
    // In May, 10:00 UTC is 06:00 in New York. Storing the local wall clock would leave 06:00 in
    // the row.
    clock_.Set(UTC(2024, 5, 1, 10, 0, 0).Local());
    err = AddToIntegrityRunHistoryJournal(db_, "Running");
    last = GetLastModifiedTimeForIntegrityRunningHistory(db_);
  }
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Rows()[0].last, Wall(10, 0, 0));
  ASSERT_THAT(last, wyrtest::IsOk());
  EXPECT_TRUE(last->Identical(UTC(2024, 5, 1, 10, 0, 0)));
}

// Only "Running" with its capital is a running tool, although the column
// compares without regard to case.
TEST_F(IntegrityTest, RunningIsExactlyCapitalised) {
  // These rows are present but must not count; the properly capitalised one added afterwards must
  // be found among them.
  for (const char* status : {"running", "RUNNING"}) {
    ASSERT_EQ(AddToIntegrityRunHistoryJournal(db_, status), nullptr);
  }
  EXPECT_FALSE(Running());
  EXPECT_TRUE(sqlclient::IsNoRows(GetLastModifiedTimeForIntegrityRunningHistory(db_).err()));
  ASSERT_EQ(AddToIntegrityRunHistoryJournal(db_, "Running"), nullptr);
  EXPECT_TRUE(Running());
  EXPECT_TRUE(GetLastModifiedTimeForIntegrityRunningHistory(db_).ok());
}

TEST_F(IntegrityTest, FailuresWithoutTheTable) {
  // The statements were prepared while the table existed, so the failures below arise when they
  // are executed.
  ASSERT_TRUE(db_.db().Exec("DROP TABLE integrity_runhistory").ok());
  auto check = CheckRunningHistoryStatusForIntegrity(db_);
  EXPECT_FALSE(check.ok());
  // Reads pass the client's error on unwrapped, so it holds no ErrorT; the two writes below wrap
  // theirs and carry a code.
  EXPECT_EQ(wyrerr::AsErrorT(check.err()), nullptr);  // the client's error as it came
  const wyrerr::ErrorT* add = wyrerr::AsErrorT(AddToIntegrityRunHistoryJournal(db_, "Running"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->Code(), wyrerr::ErrDBAccessFailed);
  const wyrerr::ErrorT* upd = wyrerr::AsErrorT(UpdateIntegrityLastUpdateInRunHistory(db_));
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->Code(), wyrerr::ErrDBAccessFailed);
}

}  // namespace
}  // namespace wyrsql
