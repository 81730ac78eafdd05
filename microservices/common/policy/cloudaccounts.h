#pragma once
// Cloud accounts: the id text of the REST bodies, the checks of a new
// account, its storing behind the data service's validation, deletion while
// nothing depends on it, reads, and changes of a stored account. Secrets are
// sealed with the master key before anything else sees them; rows come back
// with their secrets sealed.

#include <string_view>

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

}  // namespace policy
