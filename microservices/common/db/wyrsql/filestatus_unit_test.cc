/*
 * Checks the text of the file-status statements for MySQL and SQL Server without opening a
 * database. One table pairs each built statement with its wanted text, and one loop compares them.
 * The comparison is of whole strings, so a changed space or letter case fails even where the
 * server would accept it, and a deliberate edit to a statement needs the same edit here.
 */
#include "microservices/common/db/wyrsql/filestatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "shared/jsoncodec/jsoncodec.h"

namespace wyrsql {

using internal::initChunkJournal;
using internal::initFileJournal;
using internal::initMetadataJournal;
using internal::initObjectJournal;

namespace {

TEST(FileStatusStatements, BothDialects) {
  // Parameter order differs between the two deletes: MySQL binds the tier first and the row limit
  // second, while SQL Server's TOP(?) takes the limit first.
  const FileStatusSQL my = FileStatusStatements(kMySQL);
  const FileStatusSQL ms = FileStatusStatements(kMSSQL);
  // The two dialects draw the due line differently. At 10:00:30 MySQL wants a ttl of 09:59:30 or
  // earlier, a full minute back, while SQL Server cuts the clock to 10:00:00 and takes 09:59:59 as
  // due. The "after" forms repeat the sort key (ttl, fileid) as their bound, so equal ttls split
  // by a page end are neither repeated nor skipped.
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"mysql due", my.dueFiles,
       "SELECT fileid, ttl FROM file_status_monitor WHERE ttl <= now() - INTERVAL 1 MINUTE AND "
       "TIMESTAMPDIFF(minute, now(), ttl) < 0 ORDER by ttl ASC, fileid ASC LIMIT 50"},
      {"mysql due after", my.dueFilesAfter,
       "SELECT fileid, ttl FROM file_status_monitor WHERE ttl <= now() - INTERVAL 1 MINUTE AND "
       "TIMESTAMPDIFF(minute, now(), ttl) < 0 AND (ttl > ? OR (ttl = ? AND fileid > ?)) ORDER by "
       "ttl ASC, fileid ASC LIMIT 50"},
      // Due before the start of the current minute: DATEDIFF's minute
      // boundaries, as a bound on the bare column.
      {"mssql due", ms.dueFiles,
       "SELECT fileid, ttl FROM file_status_monitor WHERE ttl < DATEADD(minute, DATEDIFF(minute, "
       "0, GETDATE()), 0) ORDER by ttl ASC, fileid ASC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY"},
      {"mssql due after", ms.dueFilesAfter,
       "SELECT fileid, ttl FROM file_status_monitor WHERE ttl < DATEADD(minute, DATEDIFF(minute, "
       "0, GETDATE()), 0) AND (ttl > CAST(? AS DATETIME) OR (ttl = CAST(? AS DATETIME) AND "
       "fileid > CAST(? AS VARCHAR(36)))) ORDER by ttl ASC, fileid ASC OFFSET 0 ROWS FETCH NEXT "
       "50 ROWS ONLY"},
      {"mysql one due", my.fileDue,
       "SELECT fileid FROM file_status_monitor WHERE fileid = ? AND ttl <= now() - INTERVAL 1 "
       "MINUTE AND TIMESTAMPDIFF(minute, now(), ttl) < 0"},
      {"mssql one due", ms.fileDue,
       "SELECT fileid FROM file_status_monitor WHERE fileid = ? AND ttl < DATEADD(minute, "
       "DATEDIFF(minute, 0, GETDATE()), 0)"},
      {"mysql delete", my.deleteWatches,
       "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
       "core_metadata_journal WHERE isfile = '1' AND source = ?) LIMIT ?"},
      {"mssql delete", ms.deleteWatches,
       "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT "
       "fileid FROM core_metadata_journal WHERE isfile = '1' AND source = ?)"},
      {"mysql source", my.sourceInUse,
       "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1"},
      {"mssql source", ms.sourceInUse,
       "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace wyrsql
