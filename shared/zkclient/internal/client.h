#pragma once
// The client's insides, shared by its sources (session.cc: the connection
// and the session on the I/O thread; operations.cc: the calls); not for
// other packages.

#include <utility>  // before Asio: Boost 1.74 with g++ 12 in C++20 needs it first

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/wyrerr/wyrerr.h"
#include "shared/zkclient/internal/dispatcher.h"
#include "shared/zkclient/wire.h"
#include "shared/zkclient/zkclient.h"

namespace zkclient::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Server {
  std::string host;
  std::string port;
  std::string text;  // as given, for messages
};

enum class WatchKind { kNone, kData, kExist, kChild };

// A request on its way: encoded by the caller, given its xid when sent.
struct Req {
  std::string frame;
  bool is_auth = false;
  std::string auth_scheme;
  std::string auth_cred;
  int32_t op = 0;
  WatchKind watch_kind = WatchKind::kNone;
  std::string path;
  Watcher watcher;
  // Runs on the I/O thread with the result code and the reply body; sets a
  // promise or hands user code to the dispatcher, nothing more.
  // `why` explains a failure that the client itself decided (lost
  // connection, closing); empty for the server's answers.
  std::function<void(Code, Reader&, const std::string& why)> done;
  std::shared_ptr<std::atomic<bool>> cancelled;
  int32_t xid = 0;
};

struct Conn {
  explicit Conn(asio::io_context& io) : sock(io), resolver(io), attempt_timer(io), tick_timer(io) {}
  tcp::socket sock;
  tcp::resolver resolver;
  std::unique_ptr<asio::ssl::context> ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  asio::steady_timer attempt_timer;
  asio::steady_timer tick_timer;
  std::string in;
  size_t in_used = 0;
  std::string out;
  std::string writing;
  bool write_busy = false;
  bool established = false;
  bool dead = false;
  Clock::time_point established_at;
  Clock::time_point last_send;
  Clock::time_point last_recv;

  template <class F>
  void WithStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(sock);
    }
  }
};

using WatchTable = std::unordered_map<std::string, std::vector<Watcher>>;

inline std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace zkclient::internal

namespace zkclient {

class Client::Impl {
  using Conn = internal::Conn;
  using Dispatcher = internal::Dispatcher;
  using Req = internal::Req;
  using Server = internal::Server;
  using WatchKind = internal::WatchKind;
  using WatchTable = internal::WatchTable;

 public:
  Impl(Options opt, std::vector<Server> servers);

  wyrerr::Err Start();
  void Close();

  // Runs fn on the dispatch thread, like a completion.
  void Later(std::function<void()> fn) { dispatch_->Push(std::move(fn)); }

  int64_t SessionId() const { return pub_session_id_.load(); }
  std::chrono::milliseconds SessionTimeout() const {
    return std::chrono::milliseconds(pub_timeout_ms_.load());
  }

  // The calls' way in (operations.cc).
  template <class T, class Decode>
  wyrerr::Result<T> Call(Req req, Decode decode);
  template <class T, class Decode>
  void CallAsync(Req req, Decode decode, std::function<void(wyrerr::Result<T>)> user_done);

 private:
  // ----- submission (any thread) -----

  void Submit(Req req);
  static std::string Detail(const std::string& path, const std::string& why);
  static void Fail(Req& r, Code code, const std::string& why);

  // ----- I/O thread from here on -----

  enum class St { kConnecting, kConnected, kClosing, kClosed, kIdle };

  void Enqueue(Req r);
  int32_t NextXid();
  void SendReq(Req r);
  void SendRaw(const std::shared_ptr<Conn>& c, const std::string& frame);
  void Flush(const std::shared_ptr<Conn>& c);
  std::chrono::milliseconds AttemptTimeout() const;
  void StartAttempt();
  void StartTls(const std::shared_ptr<Conn>& c);
  void SendConnect(const std::shared_ptr<Conn>& c);
  void Read(const std::shared_ptr<Conn>& c);
  bool Frames(const std::shared_ptr<Conn>& c);
  void ProtocolError(const std::shared_ptr<Conn>& c, const std::string& why);
  bool Frame(const std::shared_ptr<Conn>& c, std::string_view payload);
  bool Established(const std::shared_ptr<Conn>& c, std::string_view payload);
  void SendSetWatches(const std::shared_ptr<Conn>& c);
  void Tick(const std::shared_ptr<Conn>& c);
  void RememberAuth(const std::string& scheme, const std::string& cred);

  // ----- watches -----

  void Arm(WatchKind kind, const std::string& path, Watcher w);
  static void Take(WatchTable& t, const std::string& path, std::vector<Watcher>& out);
  void Notify(const WatcherEvent& e);
  void EndWatches(State state, Code err);

  // ----- losing and re-making connections -----

  void Drop(const std::shared_ptr<Conn>& c);
  void FailAll(std::deque<Req>& q, Code code, const std::string& why);
  void Lost(const std::shared_ptr<Conn>& c, const std::string& why, bool server_fault = false);
  std::chrono::milliseconds MaxRedialPause() const;
  void Redial(const std::shared_ptr<Conn>& c, bool server_fault);
  void AttemptFailed(const std::shared_ptr<Conn>& c, const std::string& why);
  void SessionGone(const std::shared_ptr<Conn>& c);

  // ----- closing -----

  void BeginClose(std::promise<void>* done);
  void FinishClose();

  Options opt_;
  std::vector<Server> servers_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread io_thread_;
  std::shared_ptr<Dispatcher> dispatch_;

  std::mutex submit_mu_;
  bool closed_ = false;  // guarded by submit_mu_
  std::mutex close_mu_;
  bool shut_down_ = false;  // guarded by close_mu_
  std::atomic<int64_t> pub_session_id_{0};
  std::atomic<int32_t> pub_timeout_ms_{0};

  // Owned by the I/O thread.
  St st_ = St::kIdle;
  std::shared_ptr<Conn> conn_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer close_timer_;
  std::promise<void>* close_done_ = nullptr;
  std::function<void(wyrerr::Err)> on_first_;
  size_t next_server_ = 0;
  size_t failed_in_round_ = 0;
  std::chrono::milliseconds redial_pause_{0};  // see Redial
  std::minstd_rand rng_{std::random_device{}()};
  std::string last_error_;
  int64_t session_id_ = 0;
  std::string passwd_;
  int32_t timeout_ms_ = 0;
  int64_t last_zxid_ = 0;
  int32_t next_xid_ = 1;
  std::deque<Req> waiting_;
  std::deque<Req> pending_;
  std::deque<Req> pending_auth_;
  std::vector<std::pair<std::string, std::string>> auths_;
  WatchTable data_w_;
  WatchTable exist_w_;
  WatchTable child_w_;

 public:
  ~Impl();
};

}  // namespace zkclient
