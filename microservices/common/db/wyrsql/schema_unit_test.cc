#include "microservices/common/db/wyrsql/internal/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "microservices/common/db/wyrsql/agents.h"
#include "microservices/common/db/wyrsql/cloudaccounts.h"
#include "microservices/common/db/wyrsql/encrypt.h"
#include "microservices/common/db/wyrsql/filejournals.h"
#include "microservices/common/db/wyrsql/integrity.h"
#include "microservices/common/db/wyrsql/internal/connect.h"
#include "microservices/common/db/wyrsql/policies.h"
#include "microservices/common/db/wyrsql/runhistory.h"
#include "microservices/common/db/wyrsql/testing.h"
#include "microservices/common/db/wyrsql/tiers.h"

namespace wyrsql {

using internal::AddColumnIfMissingSQL;
using internal::CreateTableIfMissingSQL;
using internal::CreateTriggerSQL;
using internal::getCreateDBQuery;
using internal::kAgentTrigger;
using internal::kChunkTrigger;
using internal::kCloudAccountTrigger;
using internal::kMetadataTrigger;
using internal::kPoliciesTrigger;
using internal::kTierTrigger;
using internal::ReplaceTriggerSQL;
using internal::ReplaceViewSQL;
using internal::WithLockWait;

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
       {ReplaceViewSQL(kMySQL, "v1", "SELECT id FROM t1")},
       {"CREATE OR REPLACE VIEW v1 AS SELECT id FROM t1"}},
      {"view, mssql: its stored text compared, quotes doubled",
       kMSSQL,
       {ReplaceViewSQL(kMSSQL, "v1", "SELECT id FROM t1 WHERE s = 'x'")},
       {"IF NOT EXISTS (SELECT * FROM sys.sql_modules WHERE object_id = OBJECT_ID('v1') AND "
        "definition = N'CREATE VIEW v1 AS SELECT id FROM t1 WHERE s = ''x''') BEGIN IF EXISTS "
        "(SELECT * FROM sys.views WHERE name = 'v1') BEGIN DROP VIEW v1 END EXEC(N'CREATE VIEW v1 "
        "AS SELECT id FROM t1 WHERE s = ''x''') END"}},
      {"agents trigger",
       kMSSQL,
       {ReplaceTriggerSQL(kAgentTrigger)},
       {"IF NOT EXISTS (SELECT * FROM sys.sql_modules WHERE object_id = "
        "OBJECT_ID('agents_modifytime_trigger') AND definition = N'CREATE TRIGGER "
        "agents_modifytime_trigger ON policy_agents AFTER UPDATE AS SET NOCOUNT ON; UPDATE t set "
        "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id') "
        "BEGIN IF EXISTS (SELECT * FROM sys.triggers WHERE name = 'agents_modifytime_trigger') "
        "BEGIN DROP TRIGGER agents_modifytime_trigger END EXEC(N'CREATE TRIGGER "
        "agents_modifytime_trigger ON policy_agents AFTER UPDATE AS SET NOCOUNT ON; UPDATE t set "
        "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id') "
        "END"}},
      {"lock wait, mysql",
       kMySQL,
       {WithLockWait(kMySQL, std::chrono::seconds(3), "ALTER TABLE t1 ADD c INT")},
       {"SET STATEMENT lock_wait_timeout=3, innodb_lock_wait_timeout=3 FOR ALTER TABLE t1 ADD c "
        "INT"}},
      {"lock wait, mssql: set back for the pooled connection",
       kMSSQL,
       {WithLockWait(kMSSQL, std::chrono::seconds(3),
                     "IF 1=1 BEGIN ALTER TABLE t1 ADD c INT END ; ")},
       {"SET LOCK_TIMEOUT 3000; IF 1=1 BEGIN ALTER TABLE t1 ADD c INT END; SET LOCK_TIMEOUT -1"}},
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

// The words of a T-SQL batch outside BEGIN ... END blocks and string
// literals, in capitals; `depth` ends at the blocks left open.
std::vector<std::string> TopLevelWords(std::string_view sql, int& depth) {
  std::vector<std::string> out;
  depth = 0;
  for (size_t i = 0; i < sql.size();) {
    if (sql[i] == '\'') {
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != '\'') continue;
        if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
      ++i;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(sql[i])) && sql[i] != '_') {
      ++i;
      continue;
    }
    std::string w;
    for (; i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_');
         ++i) {
      w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    }
    if (w == "BEGIN") {
      ++depth;
    } else if (w == "END") {
      if (--depth < 0) return out;
    } else if (depth == 0) {
      out.push_back(w);
    }
  }
  return out;
}

// SQL Server gets no catalogue read of ours before a start step's batch:
// each batch must make its change only inside an IF on the catalogue, so
// that a start on a current layout changes nothing. (The cascade key's drop
// and add run only after the key was looked up and found.)
TEST(SchemaText, EverySqlServerStartChangeIsGuarded) {
  const auto tiers = TiersSchema(kMSSQL);
  const auto runs = RunHistorySchema(kMSSQL);
  const auto enc = EncryptSchema(kMSSQL);
  const auto files = FileJournalsSchema(kMSSQL);
  std::vector<std::pair<std::string, std::string>> batches = {
      {"database", getCreateDBQuery(kMSSQL, "QORCore")},
      {"cloud accounts create", CloudAccountsSchema(kMSSQL).create},
      {"cloud accounts migrate", CloudAccountsSchema(kMSSQL).migrate},
      {"agents create", AgentsSchema(kMSSQL).create},
      {"agents migrate", AgentsSchema(kMSSQL).migrate},
      {"policies create", PoliciesSchema(kMSSQL).create},
      {"policies migrate", PoliciesSchema(kMSSQL).migrate},
      {"tiers create", tiers.create},
      {"tiers migrate", tiers.migrate},
      {"tiers view", tiers.view},
      {"runs create", runs.create},
      {"runs migrate", runs.migrate},
      {"runs view", runs.view},
      {"encrypt journal", enc.createJournal},
      {"encrypt pool", enc.createPool},
      {"encrypt policy", enc.createPolicy},
      {"integrity create", IntegritySchema(kMSSQL).create},
      {"object create", files.createObject},
      {"chunk create", files.createChunk},
      {"file create", files.createFile},
      {"file rename", files.renameOffset},
      {"monitor create", files.createMonitor},
      {"monitor index", files.indexMonitor},
      {"metadata create", files.createMetadata},
      {"metadata migrate", files.addYBRProcessed},
  };
  for (const auto& i : files.objectIndexes) batches.emplace_back("object index", i);
  for (const auto& i : files.fileIndexes) batches.emplace_back("file index", i);
  for (const auto* t : {&kCloudAccountTrigger, &kAgentTrigger, &kPoliciesTrigger, &kTierTrigger,
                        &kChunkTrigger, &kMetadataTrigger}) {
    batches.emplace_back(std::string(t->name), ReplaceTriggerSQL(*t));
  }
  for (const auto& [what, sql] : batches) {
    SCOPED_TRACE(what + ": " + sql);
    int depth = 0;
    const std::vector<std::string> words = TopLevelWords(sql, depth);
    EXPECT_EQ(depth, 0) << "unbalanced BEGIN/END";
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "IF");
    for (const std::string& w : words) {
      for (const char* change : {"CREATE", "ALTER", "DROP", "EXEC", "EXECUTE", "SP_RENAME"}) {
        EXPECT_NE(w, change) << "a change outside a guard";
      }
    }
  }
  // The checker sees a change after the guarded block, and skips literals.
  int depth = 0;
  auto words = TopLevelWords("IF 1=1 BEGIN DROP VIEW v END CREATE VIEW v AS SELECT 'END'", depth);
  EXPECT_EQ(depth, 0);
  EXPECT_NE(std::find(words.begin(), words.end(), "CREATE"), words.end());
}

}  // namespace
}  // namespace wyrsql
