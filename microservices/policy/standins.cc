#include "microservices/policy/standins.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "shared/qlog/qlog.h"

namespace policymain {
namespace {

void PortFromEnv(const char* name, int* port) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  std::string_view s(v);
  int p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec == std::errc() && end == s.data() + s.size() && p >= 0 && p <= 65535) {
    *port = p;
  }
}

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  PortFromEnv("WYR_REST_PORT", &s.rest_port);
  PortFromEnv("WYR_PPROF_PORT", &s.pprof_port);
  if (const char* v = std::getenv("WYR_CERTS_DIR"); v != nullptr && *v != '\0') {
    s.cert_dirs.clear();
    std::string_view rest(v);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) s.cert_dirs.emplace_back(dir);
      rest = colon == std::string_view::npos ? std::string_view()
                                             : rest.substr(colon + 1);
    }
  }
  if (const char* v = std::getenv("WYR_LOG_LEVEL"); v != nullptr && *v != '\0') {
    s.log_level = v;
  }
  return s;
}

wyrerr::Err PeerClientsLoad() {
  const char* v = std::getenv("QOR_NOHTTPS");
  std::string_view no_https = v ? v : "";
  if (no_https == "true" || no_https == "TRUE") {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, nullptr}.Warnf(
        "All communications switched from secure(https) to insecure(http)");
  }
  return nullptr;
}

wyrerr::Err ReadPublicKeyStandIn(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    std::string path = dir + "/epublickey.pem";
    std::ifstream in(path, std::ios::binary);
    if (in && in.peek() != std::ifstream::traits_type::eof()) return nullptr;
  }
  return wyrerr::Plain("epublickey.pem: no readable key file");
}

RestStandIn::RestStandIn(int port)
    : server_(httpcore::Options{.address = ":" + std::to_string(port),
                                .read_timeout = std::chrono::seconds(30),
                                .write_timeout = std::chrono::seconds(300)},
              [](const httpcore::Request&) {
                return httpcore::Response{
                    404,
                    {{"Content-Type", "text/plain; charset=utf-8"}},
                    "404 page not found\n"};
              }) {}

wyrerr::Err RestStandIn::Do() {
  qlog::LogFields{qlog::kModPRest, qlog::kOpInit, nullptr}.Debug(
      "NewHTTPRest for Data called");
  return server_.Serve();
}

void RestStandIn::Shutdown() { server_.Shutdown(); }

}  // namespace policymain
