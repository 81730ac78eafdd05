#include "microservices/common/db/wyrsql/internal/schema.h"

#include <gtest/gtest.h>

#include "microservices/common/db/wyrsql/testutil.h"

namespace wyrsql {

using internal::AddColumnIfMissingSQL;
using internal::CreateTableIfMissingSQL;
using internal::CreateTriggerSQL;
using internal::DropTriggerSQL;
using internal::JournalStart;
using internal::kAgentTrigger;
using internal::kChunkTrigger;
using internal::kMetadataTrigger;
using internal::managePolicyAgentTriggers;
using internal::ReplaceViewSQL;
using internal::RunSchema;
using internal::StartJournal;
using internal::StartPrep;
using internal::StartStep;

namespace {

TEST(SchemaText, DialectTable) {
  struct Case {
    const char* name;
    DatastoreType type;
    std::vector<std::string> got;
    std::vector<std::string> want;
  } cases[] = {
      {"create table, mysql",
       kMySQL,
       {CreateTableIfMissingSQL(kMySQL, "t1", "id INT, PRIMARY KEY (id)")},
       {"CREATE TABLE IF NOT EXISTS t1 (id INT, PRIMARY KEY (id))"}},
      {"create table, mssql",
       kMSSQL,
       {CreateTableIfMissingSQL(kMSSQL, "t1", "id INT, PRIMARY KEY (id)")},
       {"IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='t1' AND xtype='U') BEGIN CREATE TABLE "
        "t1 (id INT, PRIMARY KEY (id)) END"}},
      {"add column, mysql",
       kMySQL,
       {AddColumnIfMissingSQL(kMySQL, "policy_agents", "capabilities",
                              "VARCHAR(512) DEFAULT '' NOT NULL")},
       {"ALTER TABLE policy_agents ADD COLUMN IF NOT EXISTS capabilities VARCHAR(512) DEFAULT '' "
        "NOT "
        "NULL"}},
      {"add column, mssql",
       kMSSQL,
       {AddColumnIfMissingSQL(kMSSQL, "policy_agents", "capabilities",
                              "NVARCHAR(512) DEFAULT '' NOT NULL")},
       {"IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
        "'policy_agents' "
        "AND COLUMN_NAME = 'capabilities') BEGIN ALTER TABLE policy_agents ADD capabilities "
        "NVARCHAR(512) DEFAULT '' NOT NULL END"}},
      {"view, mysql",
       kMySQL,
       ReplaceViewSQL(kMySQL, "v1", "SELECT id FROM t1"),
       {"CREATE OR REPLACE VIEW v1 AS SELECT id FROM t1"}},
      {"view, mssql",
       kMSSQL,
       ReplaceViewSQL(kMSSQL, "v1", "SELECT id FROM t1"),
       {"IF EXISTS (SELECT * FROM sys.views WHERE name = 'v1') BEGIN DROP VIEW v1 END",
        "CREATE VIEW v1 AS SELECT id FROM t1"}},
      {"agents trigger",
       kMSSQL,
       {DropTriggerSQL(kAgentTrigger), CreateTriggerSQL(kAgentTrigger)},
       {"IF EXISTS (SELECT * FROM sys.triggers WHERE name='agents_modifytime_trigger') BEGIN DROP "
        "TRIGGER agents_modifytime_trigger END",
        "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS SET NOCOUNT ON; "
        "UPDATE t set modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on "
        "t.id "
        "= i.id"}},
      {"chunk trigger",
       kMSSQL,
       {CreateTriggerSQL(kChunkTrigger)},
       {"CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS SET "
        "NOCOUNT "
        "ON; UPDATE t set time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on "
        "t.chunkid = i.chunkid"}},
      {"metadata trigger",
       kMSSQL,
       {CreateTriggerSQL(kMetadataTrigger)},
       {"CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS SET "
        "NOCOUNT ON; UPDATE t set time=GETDATE() FROM core_metadata_journal AS t INNER JOIN "
        "INSERTED AS i on t.fileid = i.fileid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace wyrsql
