#pragma once
// Settings of the process entry and the stand-ins for steps whose packages
// are not built yet; each package replaces its stand-in when it lands.

#include <string>
#include <vector>

#include "shared/httpcore/httpcore.h"
#include "shared/wyrerr/wyrerr.h"

namespace policymain {

struct Settings {
  int rest_port = 8080;
  int pprof_port = 6060;
  std::vector<std::string> cert_dirs{"/etc/opt/halvex/qor/certs", "/certs"};
  // The log level until the configuration store provides it.
  std::string log_level = "debug";
};

// Overrides for tests: WYR_REST_PORT, WYR_PPROF_PORT, WYR_CERTS_DIR (one
// directory, or several separated by ':'), WYR_LOG_LEVEL.
Settings SettingsFromEnv();

// The peer-service clients' load step: with QOR_NOHTTPS "true" or "TRUE"
// agent calls use plain HTTP and a warning says so.
wyrerr::Err PeerClientsLoad();

// Stand-in for reading the public key: epublickey.pem must be a readable
// file in the first key directory that has one.
wyrerr::Err ReadPublicKeyStandIn(const std::vector<std::string>& dirs);

// The REST server until its routes exist: every request gets 404.
class RestStandIn {
 public:
  explicit RestStandIn(int port);
  wyrerr::Err Do();
  void Shutdown();

 private:
  httpcore::Server server_;
};

}  // namespace policymain
