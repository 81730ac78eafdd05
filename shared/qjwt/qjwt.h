#pragma once
// Reading of access tokens: JSON Web Tokens (RFC 7519) in the compact
// signed form (RFC 7515). Parse splits the three segments, decodes header
// and claims (base64url without padding; each a JSON object, a repeated
// name keeps its last value), looks up the signing method, asks a per-token
// callback for the key, verifies an HMAC signature in constant time and
// checks the time claims "exp" and "nbf" when present.
//
// Failures read "general: specific[: cause]", for example
// "token is malformed: could not base64 decode header: illegal base64 data
// at input byte 4".

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shared/jsoncodec/value.h"
#include "shared/wyrerr/wyrerr.h"

namespace qjwt {

// Claim (or header) name to its JSON value.
using MapClaims = std::map<std::string, jsoncodec::Value, std::less<>>;

// A token as far as it has been read.
struct Token {
  MapClaims header;
  MapClaims claims;
  std::string alg;  // the header's "alg", a known method
  bool valid = false;
};

// The general kinds of failure, each with its text.
enum class Kind {
  kMalformed,         // "token is malformed"
  kUnverifiable,      // "token is unverifiable"
  kSignatureInvalid,  // "token signature is invalid"
  kInvalidClaims,     // "token has invalid claims"
};

class ValidationError final : public wyrerr::ErrorBase {
 public:
  ValidationError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::string Error() const override { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The key for a token whose header has been read; an error refuses it
// ("token is unverifiable: error while executing keyfunc: <its text>").
using Keyfunc = std::function<wyrerr::Result<std::string_view>(const Token&)>;

// Signing methods known by name: HS, RS, ES and PS with 256, 384 and 512,
// EdDSA and none. Only the HMAC family (HS*) can be verified here.
bool KnownMethod(std::string_view alg);
bool IsHMAC(std::string_view alg);

// Reads and verifies `token`; `now` decides the time claims (refused when
// now >= exp, or when nbf > now; both in whole seconds, no leeway).
wyrerr::Result<Token> Parse(std::string_view token, const Keyfunc& keyfunc,
                            std::chrono::system_clock::time_point now);
// The same verdict, with the same errors, and the claims of a valid token.
// The decoded form of the last few tokens is kept per thread (the text
// alone decides it); the key, the signature and the time claims are
// checked on every call.
wyrerr::Result<std::shared_ptr<const MapClaims>> ParseClaims(
    std::string_view token, const Keyfunc& keyfunc, std::chrono::system_clock::time_point now);

// base64url without padding, as the segments use it. Decode fails with
// "illegal base64 data at input byte N".
std::string EncodeSegment(std::string_view bytes);
wyrerr::Result<std::string> DecodeSegment(std::string_view segment);

// Claims (or any map of JSON values) in the default text form of a table:
// "map[exp:1.7e+09 roles:rootadmin sub:u1]". Made only when printed.
struct ClaimsText {
  const MapClaims* claims;
  std::string String() const;
};

}  // namespace qjwt
