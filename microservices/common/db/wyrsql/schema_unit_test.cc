#include "microservices/common/db/wyrsql/internal/schema.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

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
#include "testing/tdsfake/tdsfake.h"
#include "testing/wyrtest/wyrtest.h"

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
using internal::PendingChangeSQL;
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

// A batch's guards as the one query asked before it: each block's
// condition as written, joined by OR; a batch with anything outside a
// guarded block has none.
TEST(SchemaText, PendingChangeQuery) {
  const std::string table = "(SELECT * FROM sysobjects WHERE name='t1' AND xtype='U')";
  struct Case {
    const char* what;
    std::string batch;
    std::string want;
  } cases[] = {
      {"create table", CreateTableIfMissingSQL(kMSSQL, "t1", "id INT"),
       "SELECT CASE WHEN (NOT EXISTS " + table + ") THEN 1 ELSE 0 END"},
      {"three blocks, of both kinds, no space before the parenthesis",
       "IF NOT EXISTS(SELECT 1 FROM a) BEGIN ALTER TABLE a ADD c INT END IF NOT EXISTS (SELECT 2) "
       "BEGIN ALTER TABLE a ADD d INT END; IF EXISTS (SELECT 3 WHERE x = 'BEGIN') BEGIN ALTER "
       "TABLE a DROP COLUMN e END",
       "SELECT CASE WHEN (NOT EXISTS(SELECT 1 FROM a)) OR (NOT EXISTS (SELECT 2)) OR (EXISTS "
       "(SELECT 3 WHERE x = 'BEGIN')) THEN 1 ELSE 0 END"},
      {"a block with blocks, CASE and literals inside",
       "if 1 = 1 begin IF 2 = 2 BEGIN SELECT CASE WHEN 1 = 1 THEN 'END' END END EXEC(N'x '' END') "
       "[END] end",
       "SELECT CASE WHEN (1 = 1) THEN 1 ELSE 0 END"},
      {"a trigger: its text compared as a literal", ReplaceTriggerSQL(kAgentTrigger),
       "SELECT CASE WHEN (NOT EXISTS (SELECT * FROM sys.sql_modules WHERE object_id = "
       "OBJECT_ID('agents_modifytime_trigger') AND definition = N'CREATE TRIGGER "
       "agents_modifytime_trigger ON policy_agents AFTER UPDATE AS SET NOCOUNT ON; UPDATE t set "
       "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id')) "
       "THEN 1 ELSE 0 END"},
      {"no guard", "ALTER TABLE core_file_journal DROP CONSTRAINT [k1]", ""},
      {"a statement after the guarded block",
       "IF 1=1 BEGIN DROP VIEW v END CREATE VIEW v AS SELECT 1", ""},
      {"a block left open", "IF 1=1 BEGIN DROP VIEW v", ""},
      {"a guard without its block", "IF 1=1", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PendingChangeSQL(c.batch), c.want) << c.what;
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

// Every schema batch of a SQL Server start, named.
std::vector<std::pair<std::string, std::string>> SqlServerStartBatches() {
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
      {"runs running index", runs.runningIndex},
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
  return batches;
}

// Each SQL Server batch of a start makes its change only inside an IF on
// the catalogue: those guards are what the start asks before it sends the
// batch, so that a start on a current layout sends none, and a batch sent
// after another instance made the change changes nothing. (The cascade
// key's drop and add run only after the key was looked up and found.)
TEST(SchemaText, EverySqlServerStartChangeIsGuarded) {
  for (const auto& [what, sql] : SqlServerStartBatches()) {
    SCOPED_TRACE(what + ": " + sql);
    int depth = 0;
    const std::vector<std::string> words = TopLevelWords(sql, depth);
    EXPECT_EQ(depth, 0) << "unbalanced BEGIN/END";
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "IF");
    // Its guards are asked first, so that a current layout gets no batch.
    EXPECT_TRUE(PendingChangeSQL(sql).starts_with("SELECT CASE WHEN ("));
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

// ---- names as created ----

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    if (!IsWordChar(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsWordChar(text[end])) ++end;
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The pieces of a list split at the commas outside parentheses.
std::vector<std::string_view> TopLevelItems(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      out.push_back(list.substr(start, i - start));
      start = i + 1;
    } else if (list[i] == '(') {
      ++depth;
    } else if (list[i] == ')') {
      --depth;
    }
  }
  return out;
}

// What statements may name, spelt as the CREATE statements spell it:
// tables and views, and their columns.
struct CreatedNames {
  std::set<std::string> exact;
  std::map<std::string, std::string> byLower;

  void Add(std::string_view name) {
    exact.emplace(name);
    byLower.emplace(Lower(name), name);
  }

  // Every "CREATE TABLE t (body)" of `sql`: t and the first word of each
  // column of its body.
  void AddTables(std::string_view sql) {
    for (size_t at = sql.find("CREATE TABLE "); at != std::string_view::npos;
         at = sql.find("CREATE TABLE ", at + 1)) {
      const size_t open = sql.find('(', at);
      ASSERT_NE(open, std::string_view::npos) << sql;
      Add(Words(sql.substr(at, open - at)).back());
      int depth = 0;
      size_t close = open;
      for (; close < sql.size(); ++close) {
        if (sql[close] == '(') ++depth;
        if (sql[close] == ')' && --depth == 0) break;
      }
      for (std::string_view item : TopLevelItems(sql.substr(open + 1, close - open - 1))) {
        const std::vector<std::string> w = Words(item);
        ASSERT_FALSE(w.empty()) << sql;
        static const std::set<std::string> kConstraints = {"PRIMARY", "FOREIGN", "CONSTRAINT",
                                                           "UNIQUE",  "INDEX",   "KEY"};
        if (kConstraints.count(w.front()) == 0) Add(w.front());
      }
    }
  }

  // "VIEW v AS SELECT items FROM": v and each item's alias, or the last
  // part of its dotted name.
  void AddView(std::string_view sql) {
    const size_t at = sql.find("VIEW ");
    ASSERT_NE(at, std::string_view::npos) << sql;
    const size_t select = sql.find("SELECT ", at);
    ASSERT_NE(select, std::string_view::npos) << sql;
    Add(Words(sql.substr(at, select - at))[1]);
    int depth = 0;
    size_t from = select;
    for (; from < sql.size(); ++from) {
      if (sql[from] == '(') ++depth;
      if (sql[from] == ')') --depth;
      if (depth == 0 && sql.substr(from, 6) == " FROM ") break;
    }
    const std::string_view list = sql.substr(select + 7, from - select - 7);
    for (std::string_view item : TopLevelItems(list)) Add(Words(item).back());
  }
};

// The string literals of C++ source text, adjacent ones joined as the
// compiler joins them (a macro's line continuations between them too);
// escapes become spaces. Include lines and comments are left out.
std::vector<std::string> Literals(std::string_view src) {
  std::vector<std::string> out;
  bool joining = false;
  for (size_t i = 0; i < src.size();) {
    const std::string_view rest = src.substr(i);
    if (rest.starts_with("//") || rest.starts_with("#include")) {
      i = src.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (rest.starts_with("/*")) {
      i = src.find("*/", i);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    const char c = src[i];
    if (c == '\'' || c == '"') {
      std::string text;
      for (++i; i < src.size() && src[i] != c; ++i) {
        if (src[i] == '\\') {
          ++i;
          text += ' ';
        } else {
          text += src[i];
        }
      }
      ++i;
      if (c == '"') {
        if (joining) {
          out.back() += text;
        } else {
          out.push_back(std::move(text));
        }
      }
      joining = c == '"';
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '\\') joining = false;
    ++i;
  }
  return out;
}

// Log lines and error texts: they name columns in words of their own
// ("Name: %s").
bool IsMessage(std::string_view text) {
  const std::vector<std::string> w = Words(text);
  if (w.empty()) return true;
  const std::string& first = w.front();
  const bool capitalised = first.size() > 1 && std::isupper(static_cast<unsigned char>(first[0])) &&
                           std::all_of(first.begin() + 1, first.end(), [](char ch) {
                             return std::islower(static_cast<unsigned char>(ch));
                           });
  return capitalised || text.find("%v") != std::string_view::npos ||
         text.find(": ") != std::string_view::npos;
}

// The words of the source's SQL texts that name a table, view or column
// in another letter case than its CREATE statement.
std::vector<std::string> WrongCase(std::string_view src, const CreatedNames& names) {
  std::vector<std::string> out;
  for (const std::string& text : Literals(src)) {
    if (IsMessage(text)) continue;
    for (const std::string& w : Words(text)) {
      auto it = names.byLower.find(Lower(w));
      if (it != names.byLower.end() && names.exact.count(w) == 0) {
        out.push_back(w + " (created as " + it->second + ") in \"" + text + "\"");
      }
    }
  }
  return out;
}

CreatedNames NamesOfBothDialects() {
  CreatedNames names;
  for (DatastoreType type : {kMySQL, kMSSQL}) {
    const auto tiers = TiersSchema(type);
    const auto runs = RunHistorySchema(type);
    const auto enc = EncryptSchema(type);
    const auto files = FileJournalsSchema(type);
    for (const std::string& create :
         {CloudAccountsSchema(type).create, AgentsSchema(type).create, PoliciesSchema(type).create,
          tiers.create, runs.create, enc.createJournal, enc.createPool, enc.createPolicy,
          IntegritySchema(type).create, files.createObject, files.createChunk, files.createFile,
          files.createMonitor, files.createMetadata}) {
      names.AddTables(create);
    }
    names.AddView(tiers.view);
    names.AddView(runs.view);
  }
  return names;
}

// Under a case-sensitive collation SQL Server knows a column only as its
// table spells it ("Invalid column name" otherwise), and MariaDB on Linux
// a table only so: every SQL text of this package's sources spells them as
// created.
TEST(SchemaText, StatementsSpellNamesAsCreated) {
  const CreatedNames names = NamesOfBothDialects();
  for (const char* n : {"policy_runinfo_latest", "agentname", "encryptPol", "isYBRProcessed",
                        "serviceAccountInfo", "file_status_monitor", "ttl", "estimateforrecall"}) {
    EXPECT_EQ(names.exact.count(n), 1u) << n;
  }
  EXPECT_EQ(names.exact.count("KEY"), 0u);

  // The checker: a column and a table in another case, in a statement
  // split over lines; log texts and comments do not count.
  const char* sample =
      "// \"SELECT NAME\"\n"
      "constexpr std::string_view k = \"SELECT Name FROM \"\n"
      "    \"POLICY_policies\";\n"
      "Log().Debugf(\"Retrieved Name: %s\", n);\n"
      "Log().Debugf(\"Name %d\", n);\n";
  EXPECT_THAT(WrongCase(sample, names),
              ::testing::ElementsAre(::testing::StartsWith("Name (created as name)"),
                                     ::testing::StartsWith("POLICY_policies")));

  std::vector<std::string> wrong;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(WYRSQL_SOURCE_DIR)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() != ".cc" || file.ends_with("_test.cc") ||
        file.ends_with("_bench.cc") || file == "testing.cc") {
      continue;
    }
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (std::string& w : WrongCase(text.str(), names)) wrong.push_back(file + ": " + w);
    ++files;
  }
  EXPECT_GE(files, 15) << WYRSQL_SOURCE_DIR;
  EXPECT_THAT(wrong, ::testing::IsEmpty());
}

// ---- SQL Server's layout changes through FreeTDS, against the stand-in ----

class SqlServerLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tdsfake::Server::DriverPath().empty()) << "FreeTDS's ODBC driver not found";
    pool_ = *sqlclient::DB::Open(server_.ConnectionString("QORCore"));
    layout_ = *sqlclient::DB::Open(server_.ConnectionString("QORCore"));
    layout_.SetLimits(internal::LayoutPoolLimits(std::chrono::seconds(5)));
    db_.SetForTest(kMSSQL, pool_);
    db_.SetLayoutDBForTest(layout_);
    db_.SetSchemaLockWait(
        {.wait = std::chrono::seconds(2), .tries = 3, .pause = std::chrono::milliseconds(10)});
  }
  void TearDown() override {
    layout_.Close();
    pool_.Close();
  }
  // The catalogue query of the guards answers `pending`.
  void Pending(int pending) {
    server_.On(tdsfake::SqlHas("SELECT CASE WHEN"),
               tdsfake::Answer().Rows({{"", tdsfake::Type::kInt}}, {{pending}}));
  }
  // What the statements sent, the pool's own liveness checks left out.
  std::vector<tdsfake::Request> Sent() const {
    std::vector<tdsfake::Request> out;
    for (tdsfake::Request& r : server_.Statements()) {
      if (r.sql != "SELECT 1") out.push_back(std::move(r));
    }
    return out;
  }

  tdsfake::Server server_;
  sqlclient::DB pool_;
  sqlclient::DB layout_;
  SqlDB db_;
};

// A start on a current layout sends each batch's guards and nothing else,
// and logs no change; one on a new database sends each batch after its
// guards, and logs it once.
TEST_F(SqlServerLayout, BatchesGoOnlyWhereTheirGuardsSayMissing) {
  const auto batches = SqlServerStartBatches();
  wyrtest::LogCapture log;
  Pending(0);
  for (const auto& [what, sql] : batches) {
    EXPECT_EQ(internal::ApplySchemaChange(db_, {"", sql}), nullptr) << what;
  }
  std::vector<tdsfake::Request> sent = Sent();
  ASSERT_EQ(sent.size(), batches.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sql, PendingChangeSQL(batches[i].second)) << batches[i].first;
  }
  EXPECT_EQ(log.Count("Changing the database layout"), 0) << log.Text();

  server_.ClearScript();
  server_.ClearRecords();
  Pending(1);
  for (const auto& [what, sql] : batches) {
    EXPECT_EQ(internal::ApplySchemaChange(db_, {"", sql}), nullptr) << what;
  }
  sent = Sent();
  ASSERT_EQ(sent.size(), 2 * batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(sent[2 * i].sql, PendingChangeSQL(batches[i].second)) << batches[i].first;
    EXPECT_EQ(sent[2 * i + 1].sql, WithLockWait(kMSSQL, std::chrono::seconds(2), batches[i].second))
        << batches[i].first;
  }
  EXPECT_EQ(log.Count("info", "Changing the database layout"), static_cast<int>(batches.size()))
      << log.Text();
}

// A batch that ends at a deadlock (1205), before its SET LOCK_TIMEOUT -1,
// is tried again and then fails the step; each try ran on a connection of
// its own that is gone afterwards, and the handle's statements never run
// on one that carried the time-out.
TEST_F(SqlServerLayout, CutShortBatchLeavesNoTimeOutBehind) {
  Pending(1);
  server_.On(tdsfake::SqlHas("SET LOCK_TIMEOUT 2000;"),
             tdsfake::Answer().Error(1205,
                                     "Transaction (Process ID 52) was deadlocked on lock "
                                     "resources with another process and has been chosen as the "
                                     "deadlock victim. Rerun the transaction.",
                                     13));
  const std::string create = CreateTableIfMissingSQL(kMSSQL, "t1", "id INT");
  wyrerr::Err err = internal::RunSchema(db_, {"", create}, "Error creating t1");
  EXPECT_THAT(err, wyrtest::HasCode(wyrerr::ErrInitDBFailed));
  EXPECT_THAT(err, wyrtest::HasMessage("Error creating t1"));
  EXPECT_EQ(layout_.Stats().open, 0);

  server_.On(tdsfake::SqlHas("SELECT n"),
             tdsfake::Answer().Rows({{"n", tdsfake::Type::kInt}}, {{7}}));
  for (int i = 0; i < 3; ++i) {
    std::int64_t n = 0;
    EXPECT_EQ(db_.db().QueryRow("SELECT n FROM t1").Scan(&n), nullptr);
    EXPECT_EQ(n, 7);
  }
  std::set<int> timedOut;
  std::set<int> handles;
  for (const tdsfake::Request& r : Sent()) {
    (r.sql.starts_with("SET LOCK_TIMEOUT") ? timedOut : handles).insert(r.connection);
  }
  EXPECT_EQ(timedOut.size(), 3u) << "one connection per try";
  for (int c : handles) EXPECT_EQ(timedOut.count(c), 0u) << "connection " << c;
}

// A SQL Server handle without a layout pool of its own changes nothing:
// its batch would leave its lock time-out on a pooled connection.
TEST_F(SqlServerLayout, NoLayoutPoolNoChange) {
  Pending(1);
  db_.SetLayoutDBForTest(std::nullopt);
  const std::string create = CreateTableIfMissingSQL(kMSSQL, "t1", "id INT");
  wyrerr::Err err = internal::ApplySchemaChange(db_, {"", create});
  EXPECT_THAT(err, wyrtest::HasText(::testing::HasSubstr("a pool of its own")));
  EXPECT_THAT(Sent(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace wyrsql
