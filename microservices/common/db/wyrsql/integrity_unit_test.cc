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

// The last argument is in nanoseconds: 123'000'000 stands for the fraction .123.
wyrtime::Time UTC(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return wyrtime::Date(y, mo, d, h, mi, s, ns, wyrtime::Zone::UTC());
}

// Needs no database: the parser works on text alone.
TEST(IntegrityTimeText, BothDialectsAndBadTexts) {
  // The offset row shows the conversion: 12:00 at +02:00 is 10:00 UTC. Month 13 and 30 February
  // have the right shape but an impossible date, and the empty text has no date at all.
  struct Case {
    const char* text;
    std::optional<wyrtime::Time> want;  // nullopt: a parse error
  } cases[] = {
      {"2024-05-01 10:00:00", UTC(2024, 5, 1, 10, 0, 0)},                   // MariaDB
      {"2024-05-01 10:00:00.123", UTC(2024, 5, 1, 10, 0, 0, 123'000'000)},  // FreeTDS
      {"2024-05-01 10:00:00.000", UTC(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T12:00:00+02:00", UTC(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01 10:00:00Z", UTC(2024, 5, 1, 10, 0, 0)},
      {"2024-13-01 10:00:00", std::nullopt},
      {"2024-02-30 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseIntegrityTime(c.text);
    // For a text that must fail, the error alone is checked, as there is no value to compare.
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    // Asserts rather than expects, because the next line dereferences the result.
    ASSERT_THAT(got, wyrtest::IsOk());
    EXPECT_EQ(*got, *c.want);
  }
  // The message quotes the text after rewriting, with the "T" and the added "Z", not the text
  // passed in.
  EXPECT_EQ(ParseIntegrityTime("2024-13-01 10:00:00").err()->Error(),
            "cannot parse \"2024-13-01T10:00:00Z\" as RFC 3339: month out of range");
}

// Pins the exact statement texts, so a change to a column, a parameter's place or even a blank
// shows up here. The create texts differ in how they skip an existing table: IF NOT EXISTS for
// MySQL, a sysobjects lookup around the CREATE for SQL Server.
TEST(IntegritySchemaText, PerDialect) {
  const IntegritySchemaSQL my = IntegritySchema(kMySQL), ms = IntegritySchema(kMSSQL);
  // The status and last update texts are listed for SQL Server alone, since both dialects take
  // them from the same constants.
  const std::pair<std::string, std::string> cases[] = {
      {my.create,
       "CREATE TABLE IF NOT EXISTS integrity_runhistory (id BIGINT UNSIGNED NOT NULL "
       "AUTO_INCREMENT, starttime DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME "
       "NOT NULL, status VARCHAR(32), PRIMARY KEY (id))"},
      {ms.create,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='integrity_runhistory' AND xtype='U') "
       "BEGIN CREATE TABLE integrity_runhistory (id BIGINT NOT NULL IDENTITY(1,1), starttime "
       "DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, status "
       "NVARCHAR(32), PRIMARY KEY (id)) END"},
      {my.insert,
       "INSERT INTO integrity_runhistory (starttime, lastupdatedtime, status) VALUES (?, ?, ?)"},
      {ms.insert,
       "INSERT INTO integrity_runhistory (starttime, lastupdatedtime, status) VALUES (?, ?, ?); "
       "select SCOPE_IDENTITY()"},
      {ms.status,
       "UPDATE integrity_runhistory SET status = ?, lastupdatedtime = ?, endtime = ?  WHERE "
       "status = ? "},
      {ms.lastUpdate, "UPDATE integrity_runhistory SET lastupdatedtime = ? WHERE status = ? "},
      {my.newestRunning,
       "SELECT id, lastupdatedtime FROM integrity_runhistory WHERE status = CAST(? AS BINARY) "
       "ORDER BY id DESC LIMIT 1"},
      {ms.newestRunning,
       "SELECT TOP(1) id, lastupdatedtime FROM integrity_runhistory WHERE status COLLATE "
       "Latin1_General_BIN2 = ? ORDER BY id DESC;"},
  };
  // Expects rather than asserts, so one run reports every text that differs.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace wyrsql
