#pragma once
// The service's TLS settings file: lowest and highest protocol versions and
// the preferred key-exchange curves. Every TLS user takes its versions from
// here; the file is read anew each time, so a change applies at the next
// TLS set-up.

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tlscipher {

inline constexpr uint16_t kTLS10 = 0x0301;
inline constexpr uint16_t kTLS11 = 0x0302;
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;

inline constexpr uint16_t kX25519 = 29;
inline constexpr uint16_t kP256 = 23;
inline constexpr uint16_t kP384 = 24;
inline constexpr uint16_t kP521 = 25;

inline constexpr std::string_view kDefaultConfigPath = "/etc/opt/halvex/qor/tls.config";

struct TLSConfig {
  uint16_t min_version = kTLS12;
  uint16_t max_version = kTLS13;
  std::vector<uint16_t> curves;  // TLS named-group numbers, file order
  bool operator==(const TLSConfig&) const = default;
};

// Parses the content of a settings file; never fails.
TLSConfig ParseTLSConfig(std::string_view content);
// Reads the settings file for `name` ("server" is the only name in use);
// defaults when the file cannot be read.
TLSConfig readTLSConfig(std::string_view name);

uint16_t GetMinVersion();
uint16_t GetMaxVersion();
std::vector<uint16_t> GetCurvePreferences();

// Applies the file's versions (and, when asked, its curves) to a context.
// TLS 1.0/1.1 are refused by OpenSSL 3 at its default security level, so a
// file asking for them lowers the level on this context only.
wyrerr::Err ApplyToContext(SSL_CTX* ctx, bool with_curves = false);
wyrerr::Err ApplyToContext(boost::asio::ssl::context& ctx, bool with_curves = false);
// The same for settings already read.
wyrerr::Err ApplyConfig(SSL_CTX* ctx, const TLSConfig& cfg, bool with_curves);

// Tests point the reader at another file; an empty path restores the default.
void SetConfigPathForTest(std::string path);

}  // namespace tlscipher
