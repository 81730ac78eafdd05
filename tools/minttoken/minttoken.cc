/*
 * Reads the signing key of a local stack and signs role tokens with it. ReadMasterKey returns the
 * unwrapped key to the caller, who passes it to Mint; Mint reads no file and keeps no copy of its
 * own. Bad input comes back as an error value, not an exception.
 */
#include "tools/minttoken/minttoken.h"

#include <openssl/crypto.h>

#include "microservices/common/crypt/crypt.h"
#include "shared/tlscipher/certfiles.h"
#include "testing/restclient/restclient.h"

namespace minttoken {

wyrerr::Result<std::string> ReadMasterKey(const std::string& dir) {
  // UnwrapQORKey takes no directory, so the paths must be set before it runs; the other path
  // settings stay as they were.
  wyrcrypt::Paths paths = wyrcrypt::GetPaths();
  paths.key_dirs = {dir + "/keys"};
  wyrcrypt::SetPaths(paths);
  const std::string file = dir + "/.creds/.encQORKey";
  auto wrapped = tlscipher::ReadWholeFile(file);
  if (!wrapped.ok()) return wyrerr::Plain("cannot read " + file);
  if (wrapped->empty()) return wyrerr::Plain(file + " is empty");
  auto key = wyrcrypt::UnwrapQORKey(*wrapped);
  if (!key.ok()) return wyrerr::Plain("unwrapping " + file + ": " + key.err()->Error());
  return key;
}

wyrerr::Result<std::string> Mint(std::string_view role, std::string_view subject,
                                 std::string_view key, std::chrono::seconds valid) {
  const bool server = role == "server";
  if (!server && role != "readadmin" && role != "executeadmin" && role != "rootadmin") {
    return wyrerr::Plain("unknown role \"" + std::string(role) +
                         "\" (readadmin, executeadmin, rootadmin or server)");
  }
  if (key.empty()) return wyrerr::Plain("no key to sign with");
  restclient::ClaimSet claims;
  claims.type = server ? "sauth" : "uauth";
  claims.sub = std::string(subject);
  claims.roles = std::string(role);
  // Whole seconds since the epoch, the fraction dropped: 1000.7 plus 3600 gives 4600.
  claims.exp = std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() + valid).time_since_epoch())
                   .count();
  return restclient::MintHS("HS256", restclient::ClaimsJSON(claims), key);
}

}  // namespace minttoken
