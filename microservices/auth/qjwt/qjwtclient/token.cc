// Reading the access token of a request and the key it is verified with.

#include <atomic>
#include <mutex>
#include <optional>

#include "microservices/auth/qjwt/qjwtclient/internal/tables.h"
#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrtime/wyrtime.h"

namespace qjwtclient {
namespace {

// Finds a request's access token, has it verified, returns the claims, and blanks the token out of
// URL texts. The token comes from the Authorization header or, without one, from the form value
// access_token; getTokenKey then supplies the key, and the clock set here supplies the current
// time. Key source and clock are process-wide atomics, so they can be replaced while other threads
// validate requests.
std::string_view MasterKey() { return wyrcrypt::masterKey(); }

// Not null at any time, because SetTokenKeySource stores MasterKey in place of null; getTokenKey
// relies on that and calls it unchecked.
std::atomic<KeySource> g_key_source{&MasterKey};
std::atomic<const wyrtime::Clock*> g_clock{nullptr};

std::mutex g_public_mu;
wyrcrypt::RsaKey g_public_key;

// The length check keeps index 6 in range and lets the caller cut 7 characters. "Bearer " alone
// passes and leaves an empty token.
bool IsBearer(std::string_view v) {
  if (v.size() <= 6) return false;
  static constexpr std::string_view kPrefix = "bearer ";
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name as the form reader decodes it; nullopt when it does not.
std::optional<std::string> DecodeName(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

namespace internal {

// The algorithm is checked before the key is fetched, so a token that names a non-HMAC algorithm
// is refused without seeing the HMAC key.
wyrerr::Result<std::string_view> getTokenKey(const qjwt::Token& token) {
  if (!qjwt::IsHMAC(token.alg)) {
    return wyrerr::Plain(vfmt::Sprintf("Unexpected signing method: %v", token.alg));
  }
  std::string_view key = g_key_source.load()();
  // An empty key would let anyone sign tokens.
  if (key.empty()) return wyrerr::Plain("token key not loaded");
  return key;
}

}  // namespace internal

wyrerr::Result<std::shared_ptr<const qjwt::MapClaims>> ValidateReqTokenShared(TokenRequest& r) {
  auto refuse = [](wyrerr::Err cause) {
    return wyrerr::New(wyrerr::ErrTokenInvalidOrExpired, "User provided token invalid",
                       std::move(cause));
  };
  std::string_view token = r.Header("Authorization");
  // A non-empty header settles the choice: the form is not tried, even if the header's token then
  // fails. A value without the bearer prefix is taken whole as the token.
  if (!token.empty()) {
    if (IsBearer(token)) token.remove_prefix(7);
  } else {
    token = r.FormValue("access_token");
    if (token.empty()) return refuse(wyrerr::Plain("no token present in request"));
  }
  const wyrtime::Clock* clock = g_clock.load();
  auto now = (clock != nullptr ? clock->Now() : wyrtime::SystemClock().Now()).ToSys();
  static const qjwt::Keyfunc keyfunc = internal::getTokenKey;
  auto claims = qjwt::ParseClaims(token, keyfunc, now);
  if (!claims.ok()) return refuse(claims.err());
  return std::move(*claims);
}

wyrerr::Result<qjwt::MapClaims> ValidateReqToken(TokenRequest& r) {
  auto claims = ValidateReqTokenShared(r);
  if (!claims.ok()) return claims.err();
  return **claims;
}

void InitPublicKey(wyrcrypt::RsaKey key) {
  std::lock_guard<std::mutex> lock(g_public_mu);
  g_public_key = std::move(key);
}

// Text without "?" comes back unchanged. Names are compared decoded but copied as written:
// "/a?x=1&access%5Ftoken=abc;y=2" becomes "/a?x=1&access%5Ftoken=***;y=2".
std::string MaskAccessToken(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  // Pairs end at "&" or ";": a superset of what the form reader takes. A
  // reader may also start its query at a later "?" (an absolute target's
  // query follows its authority), so a name may begin after any "?" of a
  // pair as well as at its start.
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    std::size_t masked_at = std::string_view::npos;
    for (std::size_t from = 0; from <= pair.size();) {
      std::string_view rest = pair.substr(from);
      std::size_t eq = rest.find('=');
      if (eq == std::string_view::npos) break;
      std::optional<std::string> name = DecodeName(rest.substr(0, eq));
      if (name && *name == "access_token") {
        masked_at = from + eq + 1;
        break;
      }
      std::size_t next = pair.find('?', from);
      if (next == std::string_view::npos) break;
      from = next + 1;
    }
    if (masked_at != std::string_view::npos) {
      out.append(pair.substr(0, masked_at)).append("***");
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out += query[end];
    start = end + 1;
  }
  return out;
}

void SetTokenKeySource(KeySource source) { g_key_source = source ? source : &MasterKey; }

// The pointer is stored without ownership, so the clock must outlive its use here; nullptr returns
// to the system clock.
void SetClock(const wyrtime::Clock* clock) { g_clock = clock; }

}  // namespace qjwtclient
