#pragma once
// Cloud accounts: the id text of the REST bodies, the checks of a new
// account, its storing behind the data service's validation, deletion while
// nothing depends on it, reads, and changes of a stored account. Secrets are
// sealed with the master key before anything else sees them; rows come back
// with their secrets sealed, and no plain secret reaches a log line or an
// error text.

#include <string_view>
#include <vector>

#include "microservices/common/policy/engine.h"
#include "microservices/common/qalmsg/cloudaccounts.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/wyrerr/wyrerr.h"

namespace policy {

// An unsigned decimal below 2^31; ErrUnknownClAccount otherwise.
wyrerr::Result<qalmsg::CloudAccountIDT> ConvertCloudAccountIDFromStr(std::string_view id);

// "" or three ":"-separated parts whose last is a port (0 to 65535):
// scheme://host:port. Anything else is ErrIncorrectClAccount.
wyrerr::Err ValidateCloudAccountURIFormat(std::string_view uri);

// The URI, then a non-empty name; no other field is judged here.
wyrerr::Err ValidateAddCloudAcountRequest(const qalmsg::NewCloudAccountT& account);

// Seals the secret (a "GCS" account's service-account text, any other
// type's secret key), checks the request, has the data service validate the
// account, stores it and sends the add notice. A failed notice is returned
// in place of the id; the account stays stored.
wyrerr::Result<qalmsg::CloudAccountIDT> AddNewCloudAccount(const Engine& e,
                                                           qalmsg::NewCloudAccountT account);

// Deletes the account of the id text unless a tier uses it or stored data
// names it as target. No notice.
wyrerr::Err DeleteCloudAccount(const Engine& e, std::string_view id);

// Newest first; secrets sealed.
wyrerr::Result<std::vector<qalmsg::DbCloudAccount>> GetAllCloudAccounts(const Engine& e);
wyrerr::Result<qalmsg::DbCloudAccount> GetCloudAccount(const Engine& e, qalmsg::CloudAccountIDT id);

// Whether the shared object journal holds an object stored through it.
wyrerr::Result<bool> CheckIfAnyDataStoredInCloudTarget(const Engine& e, qalmsg::CloudAccountIDT id);

// Applies a change whose secret pairs arrive in plain text: they are sealed
// first, a new service-account text must name the stored project, and a
// change that alters something is validated by the data service, written and
// announced (isAdd false). A change that alters nothing does none of these.
// A failed notice is returned; the change stays written.
wyrerr::Err UpdateCloudAccount(const Engine& e, qalmsg::CloudAccountIDT id,
                               qalmsg::CloudAccountModifyRequestT req);

// Copies the set pairs that differ byte for byte into `account` and tells
// whether any did. The secret pairs must be sealed already: a fresh seal
// always differs, so a set secret is always a change. A differing type, URI
// or region is refused with ErrClAccountInUse (the flag would be true).
wyrerr::Result<bool> ValidateCloudAccountAndUpdate(qalmsg::DbCloudAccount& account,
                                                   const qalmsg::CloudAccountModifyRequestT& req);

}  // namespace policy
