/*
 * Builds the process settings from environment variables, laid over the defaults in Settings. The
 * number helpers write through their pointer only when the whole text parses and is in range, so a
 * bad value leaves the default in place; text values are taken as they are.
 */
#include "microservices/policy/standins.h"

#include <charconv>
#include <cstdlib>

namespace policymain {
namespace {

void PortFromEnv(const char* name, int* port) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  std::string_view s(v);
  int p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  // "80x" stops at the x and "70000" is above the range, so both leave *port alone; 0 is accepted.
  if (ec == std::errc() && end == s.data() + s.size() && p >= 0 && p <= 65535) {
    *port = p;
  }
}

void PositiveFromEnv(const char* name, int* out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  std::string_view s(v);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc() && end == s.data() + s.size() && n > 0) *out = n;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  PortFromEnv("WYR_REST_PORT", &s.rest_port);
  PortFromEnv("WYR_PPROF_PORT", &s.pprof_port);
  std::string_view rest = std::getenv("WYR_CERTS_DIR") ? std::getenv("WYR_CERTS_DIR") : "";
  // "/a::/b" gives /a and /b: the empty piece is skipped, and the missing last colon ends the
  // loop.
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) s.cert_dirs.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  s.zk_root = Env("WYR_ZK_ROOT");
  s.db_name = Env("WYR_DB_NAME");
  s.data_url = Env("WYR_DATA_URL");
  s.metadata_url = Env("WYR_METADATA_URL");
  PositiveFromEnv("WYR_TEST_DB_MAX_OPEN", &s.db_max_open);
  PositiveFromEnv("WYR_TEST_DB_WAIT_MS", &s.db_wait_ms);
  return s;
}

}  // namespace policymain
