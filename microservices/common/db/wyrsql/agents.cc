#include "microservices/common/db/wyrsql/agents.h"

#include <optional>
#include <utility>

#include "microservices/common/db/wyrsql/internal/journals.h"
#include "microservices/common/db/wyrsql/internal/schema.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"

namespace wyrsql {

using internal::ColumnsExist;
using internal::CreateTableIfMissingSQL;
using internal::managePolicyAgentTriggers;

namespace {

StmtSlot g_insertAgent("agents insert");
StmtSlot g_deleteAgent("agents delete");

constexpr std::string_view kTable = "policy_agents";

constexpr std::string_view kMySQLBody =
    "id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT, "
    "host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "capabilities VARCHAR(512) DEFAULT '' NOT NULL, "
    "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)";
constexpr std::string_view kMSSQLBody =
    "id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT, "
    "host NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "capabilities VARCHAR(512) DEFAULT '' NOT NULL, "
    "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)";

constexpr std::string_view kInsert =
    "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, "
    "?, ?, ?)";
constexpr std::string_view kDelete = "DELETE FROM policy_agents WHERE id = ?";
constexpr std::string_view kSelectByID =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE id = ?";
constexpr std::string_view kSelectByName =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE name = ?";
constexpr std::string_view kSelectAll =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents";
constexpr std::string_view kUpdateHost = "UPDATE policy_agents SET host=? WHERE name=?";
constexpr std::string_view kUpdateCapabilities =
    "UPDATE policy_agents SET capabilities=? WHERE name=?";

qlog::LogFields Log(std::string_view op, wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, op, std::move(err)};
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Reads one row of the column list the selects share.
template <class R>
wyrerr::Err ScanAgent(R& rows, qalmsg::DbAgent& a) {
  std::optional<std::int32_t> cluster;
  std::string caps;
  wyrerr::Err err = rows.Scan(&a.AgentID, &a.AgentName, &cluster, &a.AgentHost, &a.AgentFdn, &caps);
  if (err) return err;
  a.AgentIsCls = cluster.value_or(0) == 1;
  a.AgentCapabilities = Split(caps);
  return nullptr;
}

wyrerr::Result<qalmsg::DbAgent> FindOne(const SqlDB& db, std::string_view sql, std::string_view key,
                                        std::string_view noRowsFormat) {
  qalmsg::DbAgent a;
  sqlclient::Row row = db.db().QueryRow(sql, key);
  if (wyrerr::Err err = ScanAgent(row, a)) {
    if (sqlclient::IsNoRows(err)) {
      std::string line = vfmt::Sprintf(noRowsFormat, key);
      Log(qlog::kOpRead).Debugf("%s", line);
      return wyrerr::New(wyrerr::ErrUnknownAgent, "Queried agent not found in WYR",
                         wyrerr::Plain(line));
    }
    Log(qlog::kOpRead, err).Debugf("Error occurred querying DB for agent %s", key);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  Log(qlog::kOpRead)
      .Debugf("Retrieved details for agent %s (%s), Name: %s", key, a.AgentID, a.AgentName);
  return a;
}

}  // namespace

AgentsSchemaSQL AgentsSchema(DatastoreType type) {
  AgentsSchemaSQL s;
  if (type == kMSSQL) {
    s.create = CreateTableIfMissingSQL(type, kTable, kMSSQLBody);
    s.migrate =
        "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
        "'policy_agents' AND COLUMN_NAME = 'capabilities') BEGIN ALTER TABLE policy_agents ADD "
        "capabilities NVARCHAR(512) DEFAULT '' NOT NULL END";
  } else {
    s.create = CreateTableIfMissingSQL(type, kTable, kMySQLBody);
    s.migrate =
        "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' "
        "NOT NULL";
  }
  s.insert = kInsert;
  s.remove = kDelete;
  return s;
}

wyrerr::Err internal::initAgentsListJournal(SqlDB& db) {
  const AgentsSchemaSQL s = AgentsSchema(db.dbType());
  const StartStep steps[] = {
      {managePolicyAgentTriggers, "Error creating policy agent triggers"},
  };
  const std::string_view text;
  const auto insertLike = sqlclient::PackArgs(text, text, 0, text, text, text);
  const auto deleteLike = sqlclient::PackArgs(text);
  const StartPrep preps[] = {
      {g_insertAgent, s.insert,
       "Error preparing statement for inserting to agents table, query: %s", insertLike},
      {g_deleteAgent, s.remove,
       "Error preparing statement for deleting from agents table, query: %s", deleteLike},
  };
  const std::string migrated = ColumnsExist(kTable, {"capabilities"});
  return StartJournal(
      db, {s.create, "Error creating agents table", s.migrate, "Error altering policy_agents table",
           steps, preps, "Agent table Initialization failed", kTable, migrated});
}

void internal::finiAgentsListJournal(SqlDB& db) {
  db.CloseStmt(g_insertAgent);
  db.CloseStmt(g_deleteAgent);
}

wyrerr::Result<qalmsg::DbAgent> AddToAgentsListJournal(
    const SqlDB& db, std::string_view id, std::string_view name, bool cluster,
    std::string_view host, std::string_view fdn, const std::vector<std::string>& capabilities) {
  const std::string joined = Join(capabilities);
  auto inserted = db.Stmt(g_insertAgent).Exec(id, name, cluster ? 1 : 0, host, fdn, joined);
  if (inserted.ok()) {
    Log(qlog::kOpCreate)
        .Debugf("Successfully added new agent to agents table, Agent: \"%s\"", name);
    return qalmsg::DbAgent{std::string(id),   std::string(name), cluster,
                           std::string(host), std::string(fdn),  capabilities};
  }

  auto stored = FindByAgentNameInAgentsListJournal(db, name);
  if (!stored.ok()) {
    std::string msg = vfmt::Sprintf("Error adding to agents table, Agent: \"%s\"", name);
    Log(qlog::kOpCreate, inserted.err()).Errorf("%s", msg);
    return wyrerr::New(wyrerr::ErrDBAccessFailed, msg, inserted.err());
  }

  // Re-registration: the stored row is the agent; the update statements
  // match by name, which the database compares as the unique key does.
  qalmsg::DbAgent agent = std::move(stored).value();
  if (agent.AgentHost != host) {
    if (wyrerr::Err err = UpdateAgentHostInfoInListJournal(db, name, host)) {
      Log(qlog::kOpCreate, err).Errorf("");
      return err;
    }
    agent.AgentHost = std::string(host);
  }
  if (Join(agent.AgentCapabilities) != joined) {
    if (wyrerr::Err err = UpdateAgentCapabilitiesInListJournal(db, name, joined)) {
      Log(qlog::kOpCreate, err).Errorf("");
      return err;
    }
  }
  agent.AgentCapabilities = capabilities;
  Log(qlog::kOpCreate).Debugf("Successfully added new agent to agents table, Agent: \"%s\"", name);
  return agent;
}

wyrerr::Result<qalmsg::DbAgent> FindByAgentIDInAgentsListJournal(const SqlDB& db,
                                                                 std::string_view id) {
  return FindOne(db, kSelectByID, id, "No rows found with agentID: %s");
}

wyrerr::Result<qalmsg::DbAgent> FindByAgentNameInAgentsListJournal(const SqlDB& db,
                                                                   std::string_view name) {
  return FindOne(db, kSelectByName, name, "No rows found with agent name: %s");
}

wyrerr::Result<std::vector<qalmsg::DbAgent>> GetAllInAgentsListJournal(const SqlDB& db) {
  constexpr std::string_view kMsg = "Error occurred during DB access for listing";
  auto rows = db.db().Query(kSelectAll);
  if (!rows.ok()) {
    Log(qlog::kOpRead, rows.err()).Warnf("Error quering all agents");
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kMsg), rows.err());
  }
  std::vector<qalmsg::DbAgent> out;
  while (rows->Next()) {
    qalmsg::DbAgent a;
    if (wyrerr::Err err = ScanAgent(*rows, a)) {
      Log(qlog::kOpRead, err).Warnf("Error scanning agent details");
      return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kMsg), err);
    }
    out.push_back(std::move(a));
  }
  // Next() is false on a failed fetch too: a short list is not the list.
  if (wyrerr::Err err = rows->Err()) {
    Log(qlog::kOpRead, err).Warnf("Error scanning agent details");
    return wyrerr::New(wyrerr::ErrDBAccessFailed, std::string(kMsg), err);
  }
  Log(qlog::kOpRead).Debugf("Successfully queried all agent details");
  return out;
}

wyrerr::Err UpdateAgentHostInfoInListJournal(const SqlDB& db, std::string_view name,
                                             std::string_view host) {
  auto r = db.db().Exec(kUpdateHost, host, name);
  if (!r.ok()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpModify, r.err()}.Debugf(
        "Error occurred updating DB with hostname %s for agent %s: err %s", host, name, r.err());
    return wyrerr::New(wyrerr::ErrDBUpdateFailed, "Error occurred during updating DB", r.err());
  }
  return nullptr;
}

wyrerr::Err UpdateAgentCapabilitiesInListJournal(const SqlDB& db, std::string_view name,
                                                 std::string_view capabilities) {
  auto r = db.db().Exec(kUpdateCapabilities, capabilities, name);
  if (!r.ok()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpModify, r.err()}.Debugf(
        "Error occurred updating DB with capabilities %s for agent %s: err %s", capabilities, name,
        r.err());
    return wyrerr::New(wyrerr::ErrDBUpdateFailed, "Error occurred during updating DB", r.err());
  }
  return nullptr;
}

}  // namespace wyrsql
