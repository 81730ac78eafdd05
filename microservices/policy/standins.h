#pragma once
// Settings of the process entry.

#include <string>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

namespace policymain {

struct Settings {
  int rest_port = 8080;
  int pprof_port = 6060;
  // The key directories; empty keeps the installation's.
  std::vector<std::string> cert_dirs;
  // Tests only: the store's node tree below this prefix, and the database
  // name in place of "QORCore"; empty keeps production's.
  std::string zk_root;
  std::string db_name;
  // Tests only: the data and metadata services' base addresses
  // ("http://127.0.0.1:port"); empty keeps the built-in hosts.
  std::string data_url;
  std::string metadata_url;
  // Tests only: the database pool's cap on open connections and its wait
  // for a free one in milliseconds; 0 keeps production's.
  int db_max_open = 0;
  int db_wait_ms = 0;
};

// Overrides: WYR_REST_PORT, WYR_PPROF_PORT, WYR_CERTS_DIR (one directory, or
// several separated by ':'), and for tests WYR_ZK_ROOT, WYR_DB_NAME,
// WYR_DATA_URL, WYR_METADATA_URL, WYR_TEST_DB_MAX_OPEN and
// WYR_TEST_DB_WAIT_MS (positive whole numbers; anything else is ignored).
Settings SettingsFromEnv();

}  // namespace policymain
