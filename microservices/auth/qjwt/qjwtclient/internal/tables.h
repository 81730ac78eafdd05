#pragma once
// The tables behind ValidateAuthorization and the key callback of the
// token reader; the package's tests read them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qjwt/qjwt.h"
#include "shared/wyrerr/wyrerr.h"

namespace qjwtclient::internal {

struct PermissionRow {
  std::string_view path;
  std::string_view group;
};
// The rows of apiPermissions in table order (flag "f" on every one).
std::span<const PermissionRow> PermissionRows();

// apiPermissions: path -> {flag, group...}; nullptr when the path has none.
const std::vector<std::string>* apiPermissions(std::string_view path);
// roleGroups: whether `group` admits `role`.
bool roleGroupAdmits(std::string_view group, std::string_view role);

// The key callback: the master key for an HMAC token.
wyrerr::Result<std::string_view> getTokenKey(const qjwt::Token& token);

}  // namespace qjwtclient::internal
