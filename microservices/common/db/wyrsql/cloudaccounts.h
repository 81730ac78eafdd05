#pragma once
// The cloud-accounts journal (policy_cloudaccounts). Secrets arrive and
// leave in their stored form and are bound and read as bytes.

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/wyrsql/wyrsql.h"
#include "microservices/common/qalmsg/cloudaccounts.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrsql {

// The new account's id; a taken name is ErrDuplicateClAccount naming the
// stored row.
wyrerr::Result<qalmsg::CloudAccountIDT> AddToCloudAccount(const SqlDB& db,
                                                          const qalmsg::NewCloudAccountT& account);
wyrerr::Result<qalmsg::DbCloudAccount> FindByIDInCloudAccountJournal(const SqlDB& db,
                                                                     qalmsg::CloudAccountIDT id);
wyrerr::Result<qalmsg::DbCloudAccount> FindByNameInCloudAccountJournal(const SqlDB& db,
                                                                       std::string_view name);
wyrerr::Err DeleteFromCloudAccountJournal(const SqlDB& db, qalmsg::CloudAccountIDT id);
// Writes the flagged fields; with none flagged nothing is sent.
wyrerr::Err ModifyInCloudAccount(const SqlDB& db, qalmsg::CloudAccountIDT id,
                                 const qalmsg::CloudAccountModifyRequestT& req);
// Newest first.
wyrerr::Result<std::vector<qalmsg::DbCloudAccount>> GetAllInCloudAccountJournal(const SqlDB& db);

// A statement with its "?" values in order.
struct CloudAccountModifySQL {
  std::string sql;
  std::vector<sqlclient::Value> args;
};
// The change statement of ModifyInCloudAccount; empty sql when no pair
// that is written is flagged.
CloudAccountModifySQL BuildCloudAccountModify(qalmsg::CloudAccountIDT id,
                                              const qalmsg::CloudAccountModifyRequestT& req);

// The start step's statements in one dialect.
struct CloudAccountsSchemaSQL {
  std::string create;
  std::string migrate;
  std::string remove;
};
CloudAccountsSchemaSQL CloudAccountsSchema(DatastoreType type);

}  // namespace wyrsql
