#pragma once
// Test and benchmark support: the local ZooKeeper's settings from the
// test-environment file, TLS contexts from PEM files, loopback sockets and
// a loopback proxy that can cut a client off its server.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/zkclient/zkclient.h"

namespace zkclient::test {

struct ZkEnv {
  std::string host;
  int plain_port = 0;
  int tls_port = 0;
  std::string user;
  std::string password;
  std::string ca;
  std::string cert;
  std::string key;
};

// Which of the two local ZooKeepers: the one that grants sessions down to
// 200 ms (tests that outlast a session, or restart the server), or the one
// that grants them as a stock server does, 4 s at least (tests that load
// the machine, where a 1 s session would end under them).
enum class Sessions { kShort, kStock };

// A local ZooKeeper's settings from the test-environment file, or nullopt
// (with the reason in *why) when it or one of its keys is missing.
std::optional<ZkEnv> LoadZkEnv(std::string* why, Sessions sessions = Sessions::kShort);

// Builds a fresh client context (TLS 1.2 and up, CA, certificate, key) on
// every call.
TlsContextFactory TlsFromFiles(std::string ca, std::string cert, std::string key);

// A socket listening on a free loopback port (written to *port), or -1.
int Listen(int* port);
// A connection to the loopback port, or -1.
int Dial(int port);

// Forwards loopback connections to a target port. Cut() drops every
// connection and refuses new ones until Restore().
class Proxy {
 public:
  explicit Proxy(int target_port);
  ~Proxy();
  int port() const { return port_; }
  void Cut();
  void Restore();

 private:
  void AcceptLoop();
  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace zkclient::test
