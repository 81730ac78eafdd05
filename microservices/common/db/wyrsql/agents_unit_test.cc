/*
 * Pins the SQL text that AgentsSchema() builds for MySQL and SQL Server, without connecting to a
 * database. The journal's behaviour on a live server is a separate matter; here a change in
 * wording, spacing or column order is enough to fail.
 */
#include "microservices/common/db/wyrsql/agents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/testing.h"

namespace wyrsql {

using internal::finiAgentsListJournal;
using internal::initAgentsListJournal;

namespace {

// The create and migrate texts differ by dialect, while the insert is the same in both. Each
// create and migrate text carries its own existence check, which is what lets a start run again on
// a table that is already there. An edit to the schema has to be repeated here, character for
// character.
TEST(AgentsSchemaText, Dialects) {
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"mysql create", AgentsSchema(kMySQL).create,
       "CREATE TABLE IF NOT EXISTS policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT "
       "NULL, iscluster TINYINT, host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, "
       "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL "
       "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, capabilities VARCHAR(512) DEFAULT "
       "'' NOT NULL, PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name))"},
      {"mssql create", AgentsSchema(kMSSQL).create,
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_agents' AND xtype='U') BEGIN "
       "CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, "
       "iscluster TINYINT, host NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, createtime "
       "DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
       "capabilities VARCHAR(512) DEFAULT '' NOT NULL, PRIMARY KEY (id), CONSTRAINT uc_agent "
       "UNIQUE (name)) END"},
      {"mysql migrate", AgentsSchema(kMySQL).migrate,
       "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' "
       "NOT NULL"},
      {"mssql migrate", AgentsSchema(kMSSQL).migrate,
       "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
       "'policy_agents' AND COLUMN_NAME = 'capabilities') BEGIN ALTER TABLE policy_agents ADD "
       "capabilities NVARCHAR(512) DEFAULT '' NOT NULL END"},
      {"mysql insert", AgentsSchema(kMySQL).insert,
       "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, "
       "?, ?, ?)"},
      {"mssql insert", AgentsSchema(kMSSQL).insert,
       "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, "
       "?, ?, ?)"},
      {"mssql delete", AgentsSchema(kMSSQL).remove, "DELETE FROM policy_agents WHERE id = ?"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each dialect text that
  // differs, labelled by its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace wyrsql
