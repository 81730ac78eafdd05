#pragma once
// The agents journal (policy_agents): one row per registered agent, keyed
// by its id, unique by name.

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/agents.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// Registers an agent. When the name is already registered the stored row
// keeps its id, cluster flag and fdn, takes the new host and capabilities
// where they differ, and comes back with its own id.
wyrerr::Result<qalmsg::DbAgent> AddToAgentsListJournal(
    const SqlDB& db, std::string_view id, std::string_view name, bool cluster,
    std::string_view host, std::string_view fdn, const std::vector<std::string>& capabilities);

wyrerr::Result<qalmsg::DbAgent> FindByAgentIDInAgentsListJournal(const SqlDB& db,
                                                                 std::string_view id);
wyrerr::Result<qalmsg::DbAgent> FindByAgentNameInAgentsListJournal(const SqlDB& db,
                                                                   std::string_view name);
// Every agent, in the database's order.
wyrerr::Result<std::vector<qalmsg::DbAgent>> GetAllInAgentsListJournal(const SqlDB& db);

// A name that matches no row is a success.
wyrerr::Err UpdateAgentHostInfoInListJournal(const SqlDB& db, std::string_view name,
                                             std::string_view host);
wyrerr::Err UpdateAgentCapabilitiesInListJournal(const SqlDB& db, std::string_view name,
                                                 std::string_view capabilities);

// The start step's statements in one dialect.
struct AgentsSchemaSQL {
  std::string create;
  std::string migrate;
  std::string insert;
  std::string remove;
};
AgentsSchemaSQL AgentsSchema(DatastoreType type);

}  // namespace wyrsql
