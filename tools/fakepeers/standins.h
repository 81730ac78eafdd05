#pragma once
// Loopback stand-ins for the peers a local stack lacks (testing/fakepeer):
// a data service and a metadata service that accept what a healthy peer
// accepts, and one agent that registers itself with the service, lists a
// free volume, accepts tier and job requests and, a little after a job
// arrives, reports the run "running" and then "completed" to the service
// with a "server" token, as a real agent would; a run it is told to stop is
// not reported any further.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace fakepeers {

struct Options {
  // The policy service's REST interface, as the agent reaches it.
  std::string service_host = "127.0.0.1";
  int service_port = 8080;
  // Signs the agent's tokens; from the run directory (tools/minttoken).
  std::string master_key;
  std::string agent_name = "local-agent";
  // HTTPS with the test PKI, as the service's agent client expects; tests
  // of the stand-in itself may use plain HTTP.
  bool agent_tls = true;
  // From a job's arrival to "running", and from there to "completed".
  std::chrono::milliseconds report_after{3000};
  // Free volumes are named <prefix>-1, <prefix>-2, ...; a new one is listed
  // once the previous one has a tier, so that every tier creation finds a
  // volume without one, also across restarts of a kept database.
  std::string volume_prefix;
  // One line per request received or report sent.
  std::function<void(const std::string&)> log;
};

class StandIns {
 public:
  explicit StandIns(Options options);
  ~StandIns();  // stops the registration, the reports and the servers
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // KEY=VALUE lines: WYR_DATA_URL, WYR_METADATA_URL (as the service takes
  // them), WYR_AGENT_NAME, WYR_AGENT_HOST, and WYR_AGENT_REGISTERED=yes once
  // the service accepted the agent's registration.
  std::string EnvText() const;
  // Waits until the registration was accepted; false on time-out.
  bool WaitRegistered(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakepeers
