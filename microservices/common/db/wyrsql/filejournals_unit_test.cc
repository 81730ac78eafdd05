/*
 * Compares generated SQL text with literals for both dialects, without opening a database.
 * FileJournalsSchema depends on the dialect alone, so one set per dialect is built up front and a
 * table of cases picks single statements out of them, along with two quoted names. A selection of
 * the statements is covered, and every comparison is exact: changing as little as a space in one
 * of these means changing its literal here too.
 */
#include "microservices/common/db/wyrsql/filejournals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"

namespace wyrsql {

using internal::finiChunkJournal;
using internal::finiFileJournal;
using internal::finiMetadataJournal;
using internal::finiObjectJournal;
using internal::initChunkJournal;
using internal::initFileJournal;
using internal::initMetadataJournal;
using internal::initObjectJournal;

namespace {

// Pairs of cases show where the dialects part. For the chunk time, SQL Server adds the offset
// between its local and UTC clocks: on a server two hours ahead DATEDIFF gives -7200 seconds, so
// 10:00 becomes 08:00. MySQL gets the same from CONVERT_TZ with the session's zone. The cascade
// lookups differ only in their last term, DATABASE() against SCHEMA_NAME(), which keeps them to
// the current database or schema.
TEST(FileJournalsStatements, BothDialects) {
  // Both index lists are empty in this dialect and their sizes are added, 0 + 0, so a single "0"
  // covers the two.
  const FileJournalsSchemaSQL my = FileJournalsSchema(kMySQL);
  // Most of the SQL Server statements compared here carry their own IF EXISTS or IF NOT EXISTS
  // guard, so they can run again at each start. List entries are read with at(), which throws when
  // a list is too short; the fixed positions 0, 4 and 1 also mean that reordering a list breaks
  // its case.
  const FileJournalsSchemaSQL ms = FileJournalsSchema(kMSSQL);
  // The quoting cases at the end of the table pin the escape rule: the closing character is
  // doubled inside the name. "FK__core_fil]x" becomes "[FK__core_fil]]x]", and a backtick in a
  // MySQL name is doubled likewise. Such a quoted name is what the %s in dropKey takes.
  struct Case {
    const char* what;
    // Held by value, because some cases store temporaries, such as the results of std::to_string
    // and QuoteIdentifier, that must last until the loop below.
    std::string got;
    std::string want;
  } cases[] = {
      {"mysql cascade lookup", my.findCascadeKey,
       "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner "
       "join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on "
       "ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
       "and ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
       "tab.TABLE_NAME='core_file_journal' and tab.CONSTRAINT_SCHEMA=DATABASE()"},
      {"mssql cascade lookup", ms.findCascadeKey,
       "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner "
       "join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on "
       "ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME "
       "and ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
       "tab.TABLE_NAME='core_file_journal' and tab.CONSTRAINT_SCHEMA=SCHEMA_NAME()"},
      {"mysql drop key", my.dropKey, "ALTER TABLE core_file_journal DROP FOREIGN KEY %s"},
      {"mssql drop key", ms.dropKey, "ALTER TABLE core_file_journal DROP CONSTRAINT %s"},
      {"add plain key", ms.addPlainKey,
       "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
       "(chunkid)"},
      {"mysql rename", my.renameOffset,
       "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11) NOT NULL"},
      {"mssql rename", ms.renameOffset,
       "IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'core_file_journal' AND COLUMN_NAME = 'offset') BEGIN exec sp_rename @objname = "
       "'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN' END"},
      {"mysql usecount", my.alterUsecount,
       "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED"},
      {"mssql usecount", ms.alterUsecount, ""},
      {"mssql first object index", ms.objectIndexes.at(0),
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='iu_object') BEGIN CREATE INDEX "
       "iu_object ON core_object_journal (usecount) END"},
      {"mssql last object index", ms.objectIndexes.at(4),
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ie_object') BEGIN CREATE INDEX "
       "ie_object ON core_object_journal (enckey) END"},
      {"mssql file index", ms.fileIndexes.at(1),
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='if_file') BEGIN CREATE INDEX "
       "if_file ON core_file_journal (fileid) END"},
      {"mysql indexes", std::to_string(my.objectIndexes.size() + my.fileIndexes.size()), "0"},
      {"mssql monitor", ms.createMonitor,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') "
       "BEGIN CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT "
       "NULL, UNIQUE (fileid)) END"},
      {"mssql monitor index", ms.indexMonitor,
       "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ittl_monitor') BEGIN CREATE "
       "INDEX ittl_monitor ON file_status_monitor (ttl, fileid) END"},
      {"mysql monitor index", my.indexMonitor,
       "CREATE INDEX IF NOT EXISTS ittl_monitor ON file_status_monitor (ttl, fileid)"},
      {"mssql chunk", ms.createChunk,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') "
       "BEGIN CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid "
       "VARCHAR(36) NOT NULL UNIQUE, time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY "
       "(chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE "
       "CASCADE) END"},
      {"mssql chunk time", ms.selectChunkObjectUTC,
       "SELECT core_object_journal.objectid, core_object_journal.target, "
       "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
       "DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), CAST(core_chunk_journal.time "
       "as datetime)), core_object_journal.size FROM core_chunk_journal INNER JOIN "
       "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_chunk_journal.chunkid = ?"},
      {"mysql chunk time", my.selectChunkObjectUTC,
       "SELECT core_object_journal.objectid, core_object_journal.target, "
       "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
       "CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00'), "
       "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
       "core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_chunk_journal.chunkid = ?"},
      {"mssql file time", ms.selectFileTime,
       "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?"},
      {"mysql file time", my.selectFileTime,
       "SELECT time FROM core_file_journal  WHERE fileid = ?"},
      {"mssql ybr column", ms.addYBRProcessed,
       "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'core_metadata_journal' AND COLUMN_NAME = 'isYBRProcessed') BEGIN ALTER TABLE "
       "core_metadata_journal ADD isYBRProcessed TINYINT DEFAULT 0 NOT NULL END"},
      {"mysql ybr column", my.addYBRProcessed,
       "ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isYBRProcessed TINYINT "
       "DEFAULT 0 NOT NULL"},
      {"mssql quoted key", QuoteIdentifier(kMSSQL, "FK__core_fil]x"), "[FK__core_fil]]x]"},
      {"mysql quoted key", QuoteIdentifier(kMySQL, "fk`1"), "`fk``1`"},
  };
  // EXPECT rather than ASSERT lets one run report every statement that differs, each under its
  // label.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace wyrsql
