#include "microservices/common/policy/cloudaccounts.h"

#include <cstdint>
#include <string>
#include <vector>

#include "shared/numtext/numtext.h"
#include "shared/vfmt/vfmt.h"

namespace policy {

wyrerr::Result<qalmsg::CloudAccountIDT> ConvertCloudAccountIDFromStr(std::string_view id) {
  auto v = numtext::Uint<std::uint64_t>(id);
  if (!v.ok()) {
    return wyrerr::New(wyrerr::ErrUnknownClAccount,
                       vfmt::Sprintf("Incorrect input for cloud account ID: %s", id), v.err());
  }
  if (*v >= (std::uint64_t{1} << 31)) {
    return wyrerr::New(wyrerr::ErrUnknownClAccount,
                       vfmt::Sprintf("Cloud account ID too big, incorrect ID: %d", *v));
  }
  return static_cast<qalmsg::CloudAccountIDT>(*v);
}

wyrerr::Err ValidateCloudAccountURIFormat(std::string_view uri) {
  if (uri.empty()) return nullptr;
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t colon = uri.find(':', from);
    parts.push_back(uri.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (parts.size() != 3) {
    return wyrerr::New(wyrerr::ErrIncorrectClAccount,
                       vfmt::Sprintf("Incorrect cloud account URI: %s", uri));
  }
  if (!numtext::ParseUint<std::uint16_t>(parts[2])) {
    return wyrerr::New(wyrerr::ErrIncorrectClAccount,
                       vfmt::Sprintf("Incorrect cloud account URI, URI: %s, port: %s", uri, parts[2]));
  }
  return nullptr;
}

wyrerr::Err ValidateAddCloudAcountRequest(const qalmsg::NewCloudAccountT& account) {
  if (wyrerr::Err err = ValidateCloudAccountURIFormat(account.URI)) return err;
  if (account.Name.empty()) {
    return wyrerr::New(wyrerr::ErrInputError, "Cloud account name can't be empty");
  }
  return nullptr;
}

}  // namespace policy
