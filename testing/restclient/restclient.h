#pragma once
// Test support for the REST layers: a small HTTP/1.1 client over one
// loopback connection per request (with a raw mode that returns the
// answer's bytes exactly as they came), and a minter of access tokens in
// the forms the token check must accept or refuse.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A value, or why there is none. (Test support stays free of the code it
// tests: nothing here includes the service's packages.)
struct Failed {
  std::string why;
};
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Failed f) : why_(std::move(f.why)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.has_value(); }
  const T& operator*() const { return *v_; }
  T& operator*() { return *v_; }
  const T* operator->() const { return &*v_; }
  const std::string& error() const { return why_; }

 private:
  std::optional<T> v_;
  std::string why_;
};

struct Reply {
  int status = 0;
  Headers headers;  // in arrival order
  std::string body;

  // First value of a header, name matched without regard to letter case;
  // nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  int HeaderCount(std::string_view name) const;
};

class Client {
 public:
  explicit Client(int port, std::string host = "127.0.0.1");

  // One request on a new connection. Host and Content-Length are added;
  // the target is sent as given. An error when the connection fails or
  // closes before a whole answer.
  Result<Reply> Do(std::string_view method, std::string_view target, std::string_view body = {},
                   const Headers& headers = {}) const;
  Result<Reply> Post(std::string_view target, std::string_view body = {},
                     const Headers& headers = {}) const {
    return Do("POST", target, body, headers);
  }

  // Sends `bytes` as they are and returns every byte read until the server
  // closes the connection (send "Connection: close"), or an error when
  // nothing closes it within `timeout`. An empty result: closed unanswered.
  Result<std::string> Raw(std::string_view bytes,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  int port() const { return port_; }

 private:
  std::string host_;
  int port_;
};

// A request's bytes for Raw: request line, Host, the headers, Content-Length,
// "Connection: close", then the body.
std::string RawRequest(std::string_view method, std::string_view target, std::string_view body = {},
                       const Headers& headers = {});

// ---- tokens ----

// base64url of `bytes`: without padding (the token form), or with "=" padding.
std::string Segment(std::string_view bytes);
std::string PaddedSegment(std::string_view bytes);

// The claims of a token; an absent member is left out. Text members are
// written as JSON strings; `extra` members are appended as given ("name":raw).
struct ClaimSet {
  std::optional<std::string> type = "uauth";
  std::optional<std::string> sub = "user1";
  std::optional<std::string> roles;
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> nbf;
  std::vector<std::pair<std::string, std::string>> extra;
};
std::string ClaimsJSON(const ClaimSet& claims);

// header.claims.signature signed with HMAC ("HS256", "HS384", "HS512") and `key`;
// the header is {"alg":"<alg>","typ":"JWT"}.
std::string MintHS(std::string_view alg, std::string_view claims_json, std::string_view key);
// The same with a header given as JSON text; `hmac` picks the digest.
std::string MintWithHeader(std::string_view header_json, std::string_view claims_json,
                           std::string_view key, std::string_view hmac = "HS256");
// RS256 with a key pair made once per process.
std::string MintRS256(std::string_view claims_json);
// alg "none": no signature.
std::string MintNone(std::string_view claims_json);
// The raw HMAC of `input` ("HS256", "HS384", "HS512").
std::string Hmac(std::string_view alg, std::string_view input, std::string_view key);

// A readadmin/rootadmin/... user token valid for an hour from now.
std::string UserToken(std::string_view roles, std::string_view key);

}  // namespace restclient
