#pragma once
// The service's client of the configuration store: the one ZooKeeper
// connection of the process, the node tree below /quellmarsh/qor/config, the
// generic node operations and the watched log level. Nothing read from the
// store is cached; every operation asks the store again.
//
// Settings (environment):
//   ZK_URI              the servers, comma-separated (required)
//   ZK_DIGEST_USER      digest user, "qoruser" when unset
//   ZK_DIGEST_PASSWORD  digest password; no built-in value, required
// Client certificate files, each resolved by itself: certs/rootCAs/SSCert.pem,
// certs/servercert.pem and certs/serverkey.pem in the working directory, else
// the same names under /etc/opt/halvex/qor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

namespace qzk {

// A read that may find no node: `found` tells, `value` is empty then.
template <class T>
struct Found {
  T value{};
  bool found = false;
};

// Opens the process's connection when it is not open yet: at most 3
// attempts with a 3 s pause after each failed one, digest authentication,
// then the base nodes. Concurrent callers wait for one opening; a failed
// opening leaves no connection, so the next operation tries again.
wyrerr::Err InitQZK();

// Carries the loglevel node's texts from the watch task to their applier.
// It holds none: Send waits until a receiver has taken the text.
class LevelQueue {
 public:
  // False when the queue was closed before the text was taken.
  bool Send(std::string text);
  // The next text; nullopt once the queue is closed.
  std::optional<std::string> Receive();
  void Close();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

struct LevelWatch {
  std::string level;                  // the node's text at the call
  std::shared_ptr<LevelQueue> queue;  // every later text, in order
};

// Reads the loglevel node with a watch and starts the task that sends each
// later text of the node (the same text again included) on the queue. When a
// re-read fails (node deleted, store unreachable) the task stops watching
// for good and sends nothing more.
wyrerr::Result<LevelWatch> GetLogLevelW();

// Makes the logger take its level from the loglevel node: its set-up calls
// GetLogLevelW, and a task applies every later text of the node. Called once
// at start-up, before the first log call.
void InstallLogLevelSource();

// The children of a node in the store's order; empty when the node is
// absent. Also makes sure the agent configuration node exists.
wyrerr::Result<std::vector<std::string>> TListChildrens(const std::string& path);

// Full paths of the fixed nodes.
std::string ConfigPath();       // /quellmarsh/qor/config
std::string AgentConfigPath();  // .../agentconfig
std::string DuvidedorPath();    // .../duvidedor

// ---- settings ----

// Puts the whole node tree below `prefix` (e.g. "/t-123"), created on
// opening. The default, "", is the production tree. Takes effect for the
// paths built after the call; set it before the first opening.
void SetRootPrefix(std::string prefix);

// ---- test hooks ----

// Replaces the pause between opening attempts (default: sleep).
void SetPauseForTest(std::function<void(std::chrono::milliseconds)> pause);
// Resolves the certificate files against `work_dir` instead of the working
// directory, with `fallback_dir` in place of /etc/opt/halvex/qor; "" keeps
// the default of either.
void SetCertDirsForTest(std::string work_dir, std::string fallback_dir);
// Called at named points inside operations, so that a test can change the
// store between two steps: "listed" (path of the listed node, after a
// listing), "checked" (path of the node, after an existence check that a
// write relies on), "gateway-read" (path of the gateway, before its write).
void SetStepHookForTest(std::function<void(std::string_view step, const std::string& path)> hook);
// How many log-level watch tasks still watch their node.
int ActiveLevelWatchesForTest();
// Closes the connection, ends the watch and applier tasks, clears every
// hook and restores the default root prefix.
void ResetForTest();

}  // namespace qzk
