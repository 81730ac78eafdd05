#pragma once

// Access to the local test services that scripts/testenv starts: the env file
// it writes (ports, certificates, credentials), free ports, temporary
// directories and server restarts. It needs no test framework, so that
// the stand-ins of a local stack (tools/fakepeers) build without one.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testenv {

class Env {
 public:
  // Parses KEY=VALUE lines; blank lines and '#' comments are skipped.
  static Env Parse(std::string_view text);
  // nullopt when the file cannot be read.
  static std::optional<Env> Load(const std::filesystem::path& file);

  // The raw value, "" when the key is absent.
  const std::string& Value(std::string_view key) const;
  bool Has(std::string_view key) const;
  // 0 when the key is absent or not a port number.
  int Port(std::string_view key) const;

  const std::string& Dir() const { return Value("WYR_TESTENV_DIR"); }
  const std::string& TlsCa() const { return Value("WYR_TLS_CA"); }
  const std::string& TlsServerCert() const { return Value("WYR_TLS_SERVER_CERT"); }
  const std::string& TlsServerKey() const { return Value("WYR_TLS_SERVER_KEY"); }
  const std::string& TlsClientCert() const { return Value("WYR_TLS_CLIENT_CERT"); }
  const std::string& TlsClientKey() const { return Value("WYR_TLS_CLIENT_KEY"); }

  const std::string& MariadbHost() const { return Value("WYR_MARIADB_HOST"); }
  int MariadbPort() const { return Port("WYR_MARIADB_PORT"); }
  const std::string& MariadbSocket() const { return Value("WYR_MARIADB_SOCKET"); }
  const std::string& MariadbUser() const { return Value("WYR_MARIADB_USER"); }
  const std::string& MariadbPass() const { return Value("WYR_MARIADB_PASS"); }
  const std::string& MariadbX509User() const { return Value("WYR_MARIADB_X509_USER"); }
  const std::string& MariadbX509Pass() const { return Value("WYR_MARIADB_X509_PASS"); }

  // Two ZooKeepers on one host, PKI and digest user. The first grants
  // sessions down to 200 ms, for tests that outlast a session or restart
  // it (RestartZk); the second grants them as a stock server does (4 s at
  // least), for tests that load the machine and need no short session.
  const std::string& ZkHost() const { return Value("WYR_ZK_HOST"); }
  int ZkPlainPort() const { return Port("WYR_ZK_PLAIN_PORT"); }
  int ZkTlsPort() const { return Port("WYR_ZK_TLS_PORT"); }
  int ZkStockPlainPort() const { return Port("WYR_ZK_STOCK_PLAIN_PORT"); }
  int ZkStockTlsPort() const { return Port("WYR_ZK_STOCK_TLS_PORT"); }
  const std::string& ZkDigestUser() const { return Value("WYR_ZK_DIGEST_USER"); }
  const std::string& ZkDigestPass() const { return Value("WYR_ZK_DIGEST_PASS"); }

  const std::string& KafkaBootstrap() const { return Value("WYR_KAFKA_BOOTSTRAP"); }

  // Every server is listed (the file only lists running servers).
  bool Complete() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// $WYR_TESTENV_FILE, else <source tree>/.testenv/env.
std::filesystem::path EnvFilePath();

// The env file, read once; nullptr when it is absent or lists no running
// servers. The object stays valid for the process; restarts update it.
const Env* Get();

// Restart a server through scripts/testenv (same port and data for MariaDB
// and ZooKeeper, the one with short sessions; Kafka gets a new bootstrap
// list), then re-read the env file. False when the script failed.
bool RestartMariadb();
bool RestartZk();
bool RestartKafka();

// A loopback TCP port that was free a moment ago.
int FreePort();

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets TZ (and tzset) for one scope and restores the previous value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace testenv

// Skips the current test when the local services are not up (in a
// GoogleTest test, which brings GTEST_SKIP).
#define WYR_REQUIRE_SERVICES()                                    \
  do {                                                            \
    if (::testenv::Get() == nullptr) {                            \
      GTEST_SKIP() << "local services not running (no usable "    \
                   << ::testenv::EnvFilePath().string()           \
                   << "); start them with scripts/testenv start"; \
    }                                                             \
  } while (0)
