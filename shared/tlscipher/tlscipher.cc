/*
 * Turns the TLS settings file into limits on an SSL_CTX. Each read copies the current path under a
 * lock, loads the file and parses it line by line over built-in defaults, so an unreadable file or
 * an unknown line is not an error. ApplyConfig then puts the versions, and on request the curves,
 * on the context. The path is the only mutable shared state; settings are not cached.
 */
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/tlscipher/tlscipher.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <mutex>

#include "shared/tlscipher/certfiles.h"

namespace tlscipher {
namespace {

struct Name {
  std::string_view name;
  uint16_t value;
};

constexpr std::array<Name, 4> kVersions{{
    {"TLS10", kTLS10},
    {"TLS11", kTLS11},
    {"TLS12", kTLS12},
    {"TLS13", kTLS13},
}};

constexpr std::array<Name, 4> kCurves{{
    {"X25519", kX25519},
    {"P256", kP256},
    {"P384", kP384},
    {"P521", kP521},
}};

const std::vector<uint16_t>& DefaultCurves() {
  static const std::vector<uint16_t> curves{kX25519, kP256, kP384};
  return curves;
}

// Exact, case-sensitive match; null when the name is unknown. The result points into the table
// passed in.
const Name* Find(const std::array<Name, 4>& table, std::string_view s) {
  for (const Name& n : table) {
    if (n.name == s) return &n;
  }
  return nullptr;
}

// Stripping "\r" makes CRLF files work; "\n" is already gone when a line gets here.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::mutex g_path_mu;
std::string g_path;  // empty: the default file

// Returns a copy, so the lock is not held while the file is read.
std::string ConfigPath() {
  std::lock_guard<std::mutex> lock(g_path_mu);
  return g_path.empty() ? std::string(kDefaultConfigPath) : g_path;
}

// OpenSSL's group setter takes NIDs, not TLS group numbers: 23 (P256) becomes
// NID_X9_62_prime256v1.
int GroupNid(uint16_t group) {
  switch (group) {
    case kX25519:
      return NID_X25519;
    case kP256:
      return NID_X9_62_prime256v1;
    case kP384:
      return NID_secp384r1;
    case kP521:
      return NID_secp521r1;
  }
  return NID_undef;
}

}  // namespace

TLSConfig ParseTLSConfig(std::string_view content) {
  TLSConfig cfg;
  constexpr std::string_view kMin = "min_version=";
  constexpr std::string_view kMax = "max_version=";
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = Trim(content.substr(0, nl));
    // The last line may lack a newline. It needs its own branch: npos + 1 wraps to 0, which would
    // parse the same line forever.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with(kMin)) {
      // An unknown value leaves the earlier one standing: TLS13 followed by tls12 stays TLS13.
      // Among valid lines the last wins.
      if (const Name* v = Find(kVersions, Trim(line.substr(kMin.size())))) {
        cfg.min_version = v->value;
      }
    } else if (line.starts_with(kMax)) {
      if (const Name* v = Find(kVersions, Trim(line.substr(kMax.size())))) {
        cfg.max_version = v->value;
      }
    } else if (const Name* c = Find(kCurves, line)) {
      cfg.curves.push_back(c->value);
    }
  }
  // The defaults fill in only when no curve was recognised; they are not added to a list from the
  // file.
  if (cfg.curves.empty()) cfg.curves = DefaultCurves();
  return cfg;
}

TLSConfig readTLSConfig(std::string_view /*name*/) {
  wyrerr::Result<std::string> content = ReadWholeFile(ConfigPath());
  // Parsing empty content yields the defaults, curves included.
  if (!content.ok()) return ParseTLSConfig({});
  return ParseTLSConfig(*content);
}

uint16_t GetMinVersion() { return readTLSConfig("server").min_version; }
uint16_t GetMaxVersion() { return readTLSConfig("server").max_version; }
std::vector<uint16_t> GetCurvePreferences() { return readTLSConfig("server").curves; }

wyrerr::Err ApplyConfig(SSL_CTX* ctx, const TLSConfig& cfg, bool with_curves) {
  if (ctx == nullptr) return wyrerr::Plain("no TLS context");
  // The level is only ever lowered, and only for a minimum under TLS12, such as TLS11 (0x0302 <
  // 0x0303).
  if (cfg.min_version < kTLS12 && SSL_CTX_get_security_level(ctx) > 0) {
    SSL_CTX_set_security_level(ctx, 0);
  }
  if (SSL_CTX_set_min_proto_version(ctx, cfg.min_version) != 1) {
    return OpenSSLFailure("Failed to set minimum TLS version");
  }
  if (SSL_CTX_set_max_proto_version(ctx, cfg.max_version) != 1) {
    return OpenSSLFailure("Failed to set maximum TLS version");
  }
  if (with_curves && !cfg.curves.empty()) {
    std::vector<int> nids;
    for (uint16_t g : cfg.curves) nids.push_back(GroupNid(g));
    if (SSL_CTX_set1_groups(ctx, nids.data(), static_cast<long>(nids.size())) != 1) {
      return OpenSSLFailure("Failed to set TLS curve preferences");
    }
  }
  return nullptr;
}

wyrerr::Err ApplyToContext(SSL_CTX* ctx, bool with_curves) {
  return ApplyConfig(ctx, readTLSConfig("server"), with_curves);
}

wyrerr::Err ApplyToContext(boost::asio::ssl::context& ctx, bool with_curves) {
  return ApplyToContext(ctx.native_handle(), with_curves);
}

void SetConfigPathForTest(std::string path) {
  std::lock_guard<std::mutex> lock(g_path_mu);
  g_path = std::move(path);
}

}  // namespace tlscipher
