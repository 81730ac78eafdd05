#pragma once
// The access-token check of the REST routes: the bearer token of a request
// verified with the master key (ValidateReqToken), and whether the token's
// role may use a path (ValidateAuthorization, over the permission table).

#include <memory>
#include <string>
#include <string_view>

#include "microservices/common/crypt/crypt.h"
#include "shared/qjwt/qjwt.h"
#include "shared/wyrerr/wyrerr.h"

namespace wyrtime {
class Clock;
}

namespace qjwtclient {

// What the token check reads of a request; the REST layer's request
// implements it.
class TokenRequest {
 public:
  // First value of a header (name in any letter case); empty when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  // First value of a request argument: a form-encoded or multipart body's
  // values before the query's. Reads the form on first use.
  virtual std::string_view FormValue(std::string_view name) = 0;

 protected:
  ~TokenRequest() = default;
};

// The token from the Authorization header (a leading "Bearer " in any letter
// case removed), else from the argument "access_token", verified as an HMAC
// token under the master key with its "exp" and "nbf" claims; the claims,
// or "ErrTokenInvalidOrExpired" "User provided token invalid" with the
// reader's failure underneath.
wyrerr::Result<qjwt::MapClaims> ValidateReqToken(TokenRequest& r);
// The same check; the claims are shared with the token reader's per-thread
// store of decoded tokens instead of copied.
wyrerr::Result<std::shared_ptr<const qjwt::MapClaims>> ValidateReqTokenShared(TokenRequest& r);

// Whether the claim "roles" may use the path of `url` (path and query as
// received), by the permission table.
bool ValidateAuthorization(std::string_view url, const qjwt::MapClaims& claims);

// Keeps the public key that start-up read; token validation does not use it.
void InitPublicKey(wyrcrypt::RsaKey key);

// `url` for a log line: the value of every "access_token" argument (its name
// read decoded, so "access%5Ftoken" too) replaced by "***".
std::string MaskAccessToken(std::string_view url);
// The same, made only when the line is written.
struct MaskedURL {
  std::string_view url;
  std::string String() const { return MaskAccessToken(url); }
};

// Where the token key and the current time come from: the master key and
// the system clock unless set (tests); nullptr restores the default.
using KeySource = std::string_view (*)();
void SetTokenKeySource(KeySource source);
void SetClock(const wyrtime::Clock* clock);

}  // namespace qjwtclient
