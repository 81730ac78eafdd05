#pragma once
// ZooKeeper client over TLS (or plain TCP), speaking the wire protocol
// itself. One session, kept across reconnects; every call is synchronous
// with a per-call time-out, and requests from many threads are pipelined on
// the one connection. User code (watches, async completions) runs on the
// client's dispatch thread, never on its I/O thread and never under its lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/wyrerr/wyrerr.h"
#include "shared/zkclient/wire.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zkclient {

// Result codes, with ZooKeeper's own values.
enum class Code : int32_t {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kInvalidState = -9,
  kNewConfigNoQuorum = -13,
  kReconfigInProgress = -14,
  kSslConnectionError = -15,
  kApiError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidAcl = -114,
  kAuthFailed = -115,
  kClosing = -116,
  kNothing = -117,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kEphemeralOnLocalSession = -120,
  kNoWatcher = -121,
  kReconfigDisabled = -123,
  kSessionClosedRequireSaslAuth = -124,
  kThrottledOp = -127,
};

// Short English text of a code, e.g. "node does not exist".
std::string_view CodeText(Code code);

// The error of a failed call: its code, and a detail such as the path.
class ZkError final : public wyrerr::ErrorBase {
 public:
  ZkError(zkclient::Code code, std::string detail);
  zkclient::Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // "zk: <code text>" or "zk: <code text>: <detail>".
  std::string Error() const override;

 private:
  zkclient::Code code_;
  std::string detail_;
};

wyrerr::Err MakeError(Code code, std::string detail = {});
// kOk for no error, the code of a ZkError, kSystemError for any other error.
Code CodeOf(const wyrerr::Err& err);

enum class EventType : int32_t {
  kNone = -1,  // the session ended; see WatchEvent::state
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
};

enum class State : int32_t {
  kDisconnected = 0,
  kConnected = 3,
  kAuthFailed = 4,
  kClosed = 7,
  kExpired = -112,
};

struct WatchEvent {
  EventType type = EventType::kNone;
  State state = State::kConnected;
  std::string path;
  // kOk for a node event; kSessionExpired or kClosing when the watch ended
  // with the session.
  Code err = Code::kOk;
};

// Fired at most once: on the change, or when the session ends.
using Watcher = std::function<void(const WatchEvent&)>;

enum CreateFlags : int32_t {
  kPersistent = 0,
  kEphemeral = 1,
  kSequential = 2,
};

// Called on every connection attempt, so that certificate files changed on
// disk take effect at the next reconnect. The context should carry the CA,
// the client certificate and key and the protocol versions; the client adds
// peer verification against the server's host name itself.
using TlsContextFactory = std::function<wyrerr::Result<std::shared_ptr<SSL_CTX>>()>;

struct Options {
  // "host:port,host:port"; a host without a port gets 2181.
  std::string servers;
  // Requested; the server may raise or lower it, and the negotiated value rules.
  std::chrono::milliseconds session_timeout{10000};
  // Bound of one connection attempt (resolve, TCP, TLS, handshake).
  // Zero: the session time-out divided among the servers, at least 1 s.
  std::chrono::milliseconds connect_timeout{0};
  // Overall bound of one synchronous call.
  std::chrono::milliseconds call_timeout{15000};
  // Pause after every server in the list failed once, before the next round.
  // Also the first pause before redialling when connections with a session
  // keep ending soon after they were made; it doubles with each such end,
  // up to a third of the session time-out (at most 10 s).
  std::chrono::milliseconds reconnect_pause{200};
  // Empty: plain TCP (tests and benchmarks only).
  TlsContextFactory tls;
};

class Client {
 public:
  // Establishes a session with the first server of the list that answers,
  // trying each once; fails with kConnectionLoss when none does (a server
  // that refuses a new session, with time-out 0, has not answered).
  static wyrerr::Result<std::unique_ptr<Client>> Connect(Options options);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Adds an identity to the connection ("digest", "user:password"); it is
  // sent again after every reconnect and on a new session.
  wyrerr::Err AddAuth(std::string scheme, std::string cred);
  // Returns the path created (with its suffix for a sequential node).
  wyrerr::Result<std::string> Create(std::string path, std::string data,
                                     const std::vector<Acl>& acl, int32_t flags = kPersistent);
  // nullopt when the node does not exist; the watch is set either way.
  wyrerr::Result<std::optional<Stat>> Exists(std::string path, Watcher watch = nullptr);
  wyrerr::Result<std::pair<std::string, Stat>> Get(std::string path, Watcher watch = nullptr);
  wyrerr::Result<std::vector<std::string>> Children(std::string path, Watcher watch = nullptr);
  // version -1 matches any version.
  wyrerr::Result<Stat> Set(std::string path, std::string data, int32_t version);
  wyrerr::Err Delete(std::string path, int32_t version);

  // Get without blocking; done runs on the dispatch thread.
  using GetDone = std::function<void(wyrerr::Result<std::pair<std::string, Stat>>)>;
  void GetAsync(std::string path, GetDone done);

  // Ends the session and stops the client's threads; outstanding calls fail
  // with kClosing and armed watches fire with State::kClosed. Idempotent.
  void Close();

  // Of the current session.
  int64_t SessionId() const;
  std::chrono::milliseconds SessionTimeout() const;

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zkclient
