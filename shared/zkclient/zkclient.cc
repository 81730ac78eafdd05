#include <utility>  // before Asio: Boost 1.74 with g++ 12 in C++20 needs it first

#include "shared/zkclient/zkclient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

namespace zkclient {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using wyrerr::Err;
using wyrerr::Result;

namespace {

// Well above the server's 1 MiB request limit: a reply to getChildren on a
// crowded node can be larger than any request.
constexpr size_t kMaxFrame = 16 << 20;
// The server's default jute.maxbuffer: a longer request makes it drop the
// connection, failing every other call in flight with it.
constexpr size_t kMaxRequest = 0xfffff;
// SetWatches frames stay far below the server's limit.
constexpr size_t kSetWatchesChunk = 128 << 10;

}  // namespace

// ---------- codes and errors ----------

std::string_view CodeText(Code code) {
  switch (code) {
    case Code::kOk:
      return "ok";
    case Code::kSystemError:
      return "system error";
    case Code::kRuntimeInconsistency:
      return "run time inconsistency";
    case Code::kDataInconsistency:
      return "data inconsistency";
    case Code::kConnectionLoss:
      return "connection loss";
    case Code::kMarshallingError:
      return "marshalling error";
    case Code::kUnimplemented:
      return "unimplemented";
    case Code::kOperationTimeout:
      return "operation timeout";
    case Code::kBadArguments:
      return "bad arguments";
    case Code::kInvalidState:
      return "invalid zhandle state";
    case Code::kNewConfigNoQuorum:
      return "no quorum of new config";
    case Code::kReconfigInProgress:
      return "reconfiguration in progress";
    case Code::kSslConnectionError:
      return "ssl connection error";
    case Code::kApiError:
      return "api error";
    case Code::kNoNode:
      return "node does not exist";
    case Code::kNoAuth:
      return "not authenticated";
    case Code::kBadVersion:
      return "bad version";
    case Code::kNoChildrenForEphemerals:
      return "no children for ephemerals";
    case Code::kNodeExists:
      return "node exists";
    case Code::kNotEmpty:
      return "not empty";
    case Code::kSessionExpired:
      return "session expired";
    case Code::kInvalidCallback:
      return "invalid callback";
    case Code::kInvalidAcl:
      return "invalid acl";
    case Code::kAuthFailed:
      return "authentication failed";
    case Code::kClosing:
      return "zookeeper is closing";
    case Code::kNothing:
      return "(not error) no server responses to process";
    case Code::kSessionMoved:
      return "session moved to another server";
    case Code::kNotReadOnly:
      return "state-changing request is passed to read-only server";
    case Code::kEphemeralOnLocalSession:
      return "attempt to create ephemeral node on a local session";
    case Code::kNoWatcher:
      return "the watcher couldn't be found";
    case Code::kReconfigDisabled:
      return "attempts to perform a reconfiguration operation when reconfiguration feature is "
             "disable";
    case Code::kSessionClosedRequireSaslAuth:
      return "session closed because client failed to authenticate";
    case Code::kThrottledOp:
      return "operation was throttled";
  }
  return "unknown error";
}

ZkError::ZkError(zkclient::Code code, std::string detail)
    : code_(code), detail_(std::move(detail)) {}

std::string ZkError::Error() const {
  std::string s = "zk: ";
  s.append(CodeText(code_));
  if (CodeText(code_) == "unknown error")
    s.append(" ").append(std::to_string(static_cast<int>(code_)));
  if (!detail_.empty()) s.append(": ").append(detail_);
  return s;
}

Err MakeError(Code code, std::string detail) {
  return std::make_shared<const ZkError>(code, std::move(detail));
}

Code CodeOf(const Err& err) {
  if (!err) return Code::kOk;
  if (auto* zk = dynamic_cast<const ZkError*>(err.get())) return zk->code();
  return Code::kSystemError;
}

// ---------- dispatch thread ----------

namespace {

// Runs user code (watch callbacks, async completions) in order, away from
// the I/O thread. Shared with its thread, so that a Close() called from a
// callback can let the thread finish on its own.
class Dispatcher {
 public:
  static std::shared_ptr<Dispatcher> Start() {
    auto d = std::make_shared<Dispatcher>();
    d->thread_ = std::thread([d] { d->Run(); });
    return d;
  }

  void Push(std::function<void()> fn) {
    {
      std::unique_lock l(mu_);
      if (!stopped_) {
        q_.push_back(std::move(fn));
        if (sleeping_) cv_.notify_one();
        return;
      }
    }
    fn();  // after Stop: nobody else will run it
  }

  // Runs what is queued, then ends the thread.
  void Stop() {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_one();
    }
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void Run() {
    std::deque<std::function<void()>> batch;
    std::unique_lock l(mu_);
    for (;;) {
      while (q_.empty() && !stopped_) {
        sleeping_ = true;
        cv_.wait(l);
        sleeping_ = false;
      }
      if (q_.empty()) return;
      batch.swap(q_);
      l.unlock();
      for (auto& fn : batch) fn();
      batch.clear();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool sleeping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

struct Server {
  std::string host;
  std::string port;
  std::string text;  // as given, for messages
};

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool ValidPort(const std::string& p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return false;
  int v = std::stoi(p);
  return v > 0 && v < 65536;
}

std::optional<std::vector<Server>> ParseServers(std::string_view list) {
  std::vector<Server> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string entry =
        Trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (entry.empty()) return std::nullopt;
    Server s;
    s.text = entry;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) return std::nullopt;
      s.host = entry.substr(1, close - 1);
      std::string rest = entry.substr(close + 1);
      if (rest.empty()) {
        s.port = "2181";
      } else if (rest.front() == ':') {
        s.port = rest.substr(1);
      } else {
        return std::nullopt;
      }
    } else {
      size_t colon = entry.rfind(':');
      if (colon == std::string::npos) {
        s.host = entry;
        s.port = "2181";
      } else {
        s.host = entry.substr(0, colon);
        s.port = entry.substr(colon + 1);
      }
    }
    if (s.host.empty() || !ValidPort(s.port)) return std::nullopt;
    out.push_back(std::move(s));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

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

std::string Ms(milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

// ---------- the client ----------

class Client::Impl {
 public:
  Impl(Options opt, std::vector<Server> servers)
      : opt_(std::move(opt)),
        servers_(std::move(servers)),
        work_(asio::make_work_guard(io_)),
        retry_timer_(io_),
        close_timer_(io_) {}

  Err Start() {
    dispatch_ = Dispatcher::Start();
    std::promise<Err> first;
    auto fut = first.get_future();
    on_first_ = [&first](Err e) { first.set_value(std::move(e)); };
    io_thread_ = std::thread([this] { io_.run(); });
    asio::post(io_, [this] { StartAttempt(); });
    return fut.get();
  }

  void Close() {
    std::lock_guard close_lock(close_mu_);
    if (shut_down_) return;
    {
      std::lock_guard l(submit_mu_);
      closed_ = true;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(io_, [this, &done] { BeginClose(&done); });
    fut.wait();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
    dispatch_->Stop();
    shut_down_ = true;
  }

  // Runs fn on the dispatch thread, like a completion.
  void Later(std::function<void()> fn) { dispatch_->Push(std::move(fn)); }

  int64_t SessionId() const { return pub_session_id_.load(); }
  milliseconds SessionTimeout() const { return milliseconds(pub_timeout_ms_.load()); }

  // Sends a request and waits for its answer, at most the call time-out.
  template <class T, class Decode>
  Result<T> Call(Req req, Decode decode) {
    auto prom = std::make_shared<std::promise<Result<T>>>();
    auto fut = prom->get_future();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    req.cancelled = cancelled;
    std::string path = req.path;
    req.done = [prom, decode = std::move(decode), path](Code c, Reader& r, const std::string& why) {
      prom->set_value(decode(c, r, Detail(path, why)));
    };
    Submit(std::move(req));
    if (fut.wait_for(opt_.call_timeout) != std::future_status::ready) {
      cancelled->store(true);
      return MakeError(Code::kOperationTimeout, "no answer within " + Ms(opt_.call_timeout) +
                                                    (path.empty() ? "" : ": " + path));
    }
    return fut.get();
  }

  template <class T, class Decode>
  void CallAsync(Req req, Decode decode, std::function<void(Result<T>)> user_done) {
    std::string path = req.path;
    req.cancelled = std::make_shared<std::atomic<bool>>(false);
    req.done = [dispatch = dispatch_, decode = std::move(decode), path,
                user_done = std::move(user_done)](Code c, Reader& r, const std::string& why) {
      dispatch->Push([user_done, res = decode(c, r, Detail(path, why))]() mutable {
        user_done(std::move(res));
      });
    };
    Submit(std::move(req));
  }

 private:
  // ----- submission (any thread) -----

  void Submit(Req req) {
    if (req.frame.size() - 4 > kMaxRequest) {
      return Fail(req, Code::kBadArguments,
                  "request of " + std::to_string(req.frame.size() - 4) +
                      " bytes exceeds the server's limit of " + std::to_string(kMaxRequest));
    }
    {
      std::lock_guard l(submit_mu_);
      if (!closed_) {
        asio::post(io_, [this, r = std::move(req)]() mutable { Enqueue(std::move(r)); });
        return;
      }
    }
    Fail(req, Code::kClosing, "client closed");
  }

  static std::string Detail(const std::string& path, const std::string& why) {
    if (why.empty()) return path;
    if (path.empty()) return why;
    return path + ": " + why;
  }

  static void Fail(Req& r, Code code, const std::string& why) {
    if (!r.done) return;
    Reader empty({});
    r.done(code, empty, why);
    r.done = nullptr;
  }

  // ----- I/O thread from here on -----

  enum class St { kConnecting, kConnected, kClosing, kClosed, kIdle };

  void Enqueue(Req r) {
    switch (st_) {
      case St::kConnected:
        SendReq(std::move(r));
        break;
      case St::kConnecting:
        waiting_.push_back(std::move(r));
        break;
      default:
        Fail(r, Code::kClosing, "client closed");
        break;
    }
  }

  int32_t NextXid() {
    int32_t x = next_xid_;
    next_xid_ = next_xid_ == INT32_MAX ? 1 : next_xid_ + 1;
    return x;
  }

  void SendReq(Req r) {
    if (r.cancelled && r.cancelled->load()) return;  // the caller gave up before it was sent
    auto& c = conn_;
    if (r.is_auth) {
      c->out.append(r.frame);
      r.frame.clear();
      pending_auth_.push_back(std::move(r));
    } else {
      r.xid = NextXid();
      PatchXid(r.frame, r.xid);
      c->out.append(r.frame);
      r.frame.clear();
      pending_.push_back(std::move(r));
    }
    Flush(c);
  }

  void SendRaw(const std::shared_ptr<Conn>& c, const std::string& frame) {
    c->out.append(frame);
    Flush(c);
  }

  void Flush(const std::shared_ptr<Conn>& c) {
    c->last_send = Clock::now();
    if (c->write_busy || c->out.empty() || c->dead) return;
    c->write_busy = true;
    c->writing.swap(c->out);
    c->WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(c->writing),
                        [this, c](boost::system::error_code ec, size_t) {
                          c->write_busy = false;
                          c->writing.clear();
                          if (c->dead) return;
                          if (ec) {
                            return c->established ? Lost(c, "write: " + ec.message())
                                                  : AttemptFailed(c, "write: " + ec.message());
                          }
                          if (!c->out.empty()) Flush(c);
                        });
    });
  }

  milliseconds AttemptTimeout() const {
    if (opt_.connect_timeout.count() > 0) return opt_.connect_timeout;
    int32_t session =
        timeout_ms_ > 0 ? timeout_ms_ : static_cast<int32_t>(opt_.session_timeout.count());
    return std::max(milliseconds(1000),
                    milliseconds(session / static_cast<int64_t>(servers_.size())));
  }

  void StartAttempt() {
    if (st_ == St::kClosing || st_ == St::kClosed) return;
    st_ = St::kConnecting;
    const Server& srv = servers_[next_server_];
    auto c = std::make_shared<Conn>(io_);
    conn_ = c;
    milliseconds bound = AttemptTimeout();
    c->attempt_timer.expires_after(bound);
    c->attempt_timer.async_wait([this, c, bound](boost::system::error_code ec) {
      if (ec || c->dead || c->established) return;
      AttemptFailed(c, "no session within " + Ms(bound));
    });
    c->resolver.async_resolve(
        srv.host, srv.port,
        [this, c](boost::system::error_code ec, tcp::resolver::results_type res) {
          if (c->dead) return;
          if (ec) return AttemptFailed(c, "resolve: " + ec.message());
          asio::async_connect(c->sock, res,
                              [this, c](boost::system::error_code ec, const tcp::endpoint&) {
                                if (c->dead) return;
                                if (ec) return AttemptFailed(c, "connect: " + ec.message());
                                boost::system::error_code ignored;
                                c->sock.set_option(tcp::no_delay(true), ignored);
                                if (opt_.tls) return StartTls(c);
                                SendConnect(c);
                              });
        });
  }

  void StartTls(const std::shared_ptr<Conn>& c) {
    auto made = opt_.tls();
    if (!made.ok()) return AttemptFailed(c, "TLS settings: " + made.err()->Error());
    SSL_CTX* raw = made->get();
    if (raw == nullptr) return AttemptFailed(c, "TLS settings: no context");
    SSL_CTX_up_ref(raw);  // the asio context takes one reference of its own
    c->ctx = std::make_unique<asio::ssl::context>(raw);
    c->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->sock, *c->ctx);
    // The server must prove it is the host we dialled, whatever the
    // factory set up.
    const std::string& host = servers_[next_server_].host;
    SSL* ssl = c->tls->native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    c->tls->async_handshake(asio::ssl::stream_base::client,
                            [this, c](boost::system::error_code ec) {
                              if (c->dead) return;
                              if (ec) return AttemptFailed(c, "TLS handshake: " + ec.message());
                              SendConnect(c);
                            });
  }

  void SendConnect(const std::shared_ptr<Conn>& c) {
    ConnectRequest req;
    req.last_zxid_seen = last_zxid_;
    req.timeout_ms = static_cast<int32_t>(opt_.session_timeout.count());
    req.session_id = session_id_;
    req.passwd = passwd_;
    c->in.resize(64 << 10);
    c->last_recv = Clock::now();
    SendRaw(c, ConnectFrame(req));
    Read(c);
  }

  void Read(const std::shared_ptr<Conn>& c) {
    if (c->in.size() - c->in_used < 16 << 10) c->in.resize(c->in.size() * 2);
    c->WithStream([&](auto& s) {
      s.async_read_some(
          asio::buffer(c->in.data() + c->in_used, c->in.size() - c->in_used),
          [this, c](boost::system::error_code ec, size_t n) {
            if (c->dead) return;
            if (ec) {
              std::string why = ec == asio::error::eof ? "closed by server" : ec.message();
              return c->established ? Lost(c, "read: " + why) : AttemptFailed(c, "read: " + why);
            }
            c->in_used += n;
            c->last_recv = Clock::now();
            if (!Frames(c)) return;
            Read(c);
          });
    });
  }

  // Handles every complete frame in the buffer; false when the connection
  // was dropped on the way.
  bool Frames(const std::shared_ptr<Conn>& c) {
    size_t pos = 0;
    while (c->in_used - pos >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(c->in.data() + pos);
      int64_t len = static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                         (uint32_t(p[2]) << 8) | uint32_t(p[3]));
      if (len < 0 || static_cast<size_t>(len) > kMaxFrame) {
        ProtocolError(c, "frame length " + std::to_string(len));
        return false;
      }
      if (c->in_used - pos - 4 < static_cast<size_t>(len)) {
        if (c->in.size() < static_cast<size_t>(len) + 4) c->in.resize(len + 4 + (16 << 10));
        break;
      }
      std::string_view payload(c->in.data() + pos + 4, len);
      pos += 4 + len;
      if (!Frame(c, payload) || c->dead) return false;
    }
    if (pos > 0) {
      std::memmove(c->in.data(), c->in.data() + pos, c->in_used - pos);
      c->in_used -= pos;
    }
    return true;
  }

  void ProtocolError(const std::shared_ptr<Conn>& c, const std::string& why) {
    if (c->established) {
      Lost(c, "protocol error: " + why, /*server_fault=*/true);
    } else {
      AttemptFailed(c, "protocol error: " + why);
    }
  }

  bool Frame(const std::shared_ptr<Conn>& c, std::string_view payload) {
    if (!c->established) return Established(c, payload);
    Reader r(payload);
    ReplyHeader h = r.ReadReplyHeader();
    if (!r.ok()) {
      ProtocolError(c, "short reply header");
      return false;
    }
    if (h.zxid > last_zxid_) last_zxid_ = h.zxid;
    switch (h.xid) {
      case kXidPing:
      case kXidSetWatches:
        return true;
      case kXidNotification: {
        WatcherEvent e = r.ReadWatcherEvent();
        if (!r.ok()) {
          ProtocolError(c, "short watch event");
          return false;
        }
        Notify(e);
        return true;
      }
      case kXidAuth: {
        if (pending_auth_.empty()) return true;
        Req req = std::move(pending_auth_.front());
        pending_auth_.pop_front();
        if (h.err == 0 && !req.auth_scheme.empty()) RememberAuth(req.auth_scheme, req.auth_cred);
        if (req.done) req.done(static_cast<Code>(h.err), r, {});
        return true;
      }
      default:
        break;
    }
    if (pending_.empty() || pending_.front().xid != h.xid) {
      ProtocolError(c, "reply xid " + std::to_string(h.xid) + " out of order");
      return false;
    }
    Req req = std::move(pending_.front());
    pending_.pop_front();
    Code code = static_cast<Code>(h.err);
    bool cancelled = req.cancelled && req.cancelled->load();
    if (req.watcher && !cancelled) {
      if (code == Code::kOk) {
        Arm(req.watch_kind, req.path, std::move(req.watcher));
      } else if (code == Code::kNoNode && req.op == kOpExists) {
        Arm(WatchKind::kExist, req.path, std::move(req.watcher));
      }
    }
    if (req.done) req.done(code, r, {});
    if (code == Code::kSessionExpired) {
      SessionGone(c);
      return false;
    }
    return true;
  }

  bool Established(const std::shared_ptr<Conn>& c, std::string_view payload) {
    auto resp = ParseConnectResponse(payload);
    if (!resp) {
      ProtocolError(c, "bad connect response");
      return false;
    }
    if (resp->timeout_ms <= 0) {
      // Refusing a new session is no expiry: this server failed the attempt.
      if (session_id_ == 0) {
        AttemptFailed(c, "new session refused (time-out 0)");
      } else {
        SessionGone(c);
      }
      return false;
    }
    c->established = true;
    c->established_at = Clock::now();
    c->attempt_timer.cancel();
    session_id_ = resp->session_id;
    passwd_ = resp->passwd;
    timeout_ms_ = resp->timeout_ms;
    pub_session_id_.store(session_id_);
    pub_timeout_ms_.store(timeout_ms_);
    failed_in_round_ = 0;
    st_ = St::kConnected;
    // Identities belong to the connection: they go first, then the watches
    // this client still holds, then whatever waited for the connection.
    for (const auto& [scheme, cred] : auths_) {
      Req a;
      a.is_auth = true;
      a.frame = AuthFrame(scheme, cred);
      SendReq(std::move(a));
    }
    SendSetWatches(c);
    std::deque<Req> waiting;
    waiting.swap(waiting_);
    for (auto& r : waiting) SendReq(std::move(r));
    Tick(c);
    if (on_first_) {
      auto f = std::move(on_first_);
      on_first_ = nullptr;
      f(nullptr);
    }
    return true;
  }

  void SendSetWatches(const std::shared_ptr<Conn>& c) {
    std::vector<std::string> lists[3];
    size_t bytes = 0;
    auto flush = [&] {
      if (lists[0].empty() && lists[1].empty() && lists[2].empty()) return;
      SendRaw(c, SetWatchesFrame(last_zxid_, lists[0], lists[1], lists[2]));
      for (auto& l : lists) l.clear();
      bytes = 0;
    };
    const WatchTable* tables[3] = {&data_w_, &exist_w_, &child_w_};
    for (int i = 0; i < 3; ++i) {
      for (const auto& [path, ws] : *tables[i]) {
        if (bytes + path.size() + 4 > kSetWatchesChunk) flush();
        lists[i].push_back(path);
        bytes += path.size() + 4;
      }
    }
    flush();
  }

  void Tick(const std::shared_ptr<Conn>& c) {
    milliseconds ping_every(std::min<int64_t>(timeout_ms_ / 3, 10000));
    c->tick_timer.expires_after(std::max(milliseconds(10), ping_every / 2));
    c->tick_timer.async_wait([this, c, ping_every](boost::system::error_code ec) {
      if (ec || c->dead) return;
      auto now = Clock::now();
      milliseconds silent = std::chrono::duration_cast<milliseconds>(now - c->last_recv);
      if (silent >= milliseconds(timeout_ms_ * 2 / 3)) {
        return Lost(c, "no answer from server for " + Ms(silent));
      }
      if (now - c->last_send >= ping_every) SendRaw(c, PingFrame());
      Tick(c);
    });
  }

  void RememberAuth(const std::string& scheme, const std::string& cred) {
    for (const auto& a : auths_) {
      if (a.first == scheme && a.second == cred) return;
    }
    auths_.emplace_back(scheme, cred);
  }

  // ----- watches -----

  void Arm(WatchKind kind, const std::string& path, Watcher w) {
    switch (kind) {
      case WatchKind::kData:
        data_w_[path].push_back(std::move(w));
        break;
      case WatchKind::kExist:
        exist_w_[path].push_back(std::move(w));
        break;
      case WatchKind::kChild:
        child_w_[path].push_back(std::move(w));
        break;
      case WatchKind::kNone:
        break;
    }
  }

  static void Take(WatchTable& t, const std::string& path, std::vector<Watcher>& out) {
    auto it = t.find(path);
    if (it == t.end()) return;
    for (auto& w : it->second) out.push_back(std::move(w));
    t.erase(it);
  }

  void Notify(const WatcherEvent& e) {
    std::vector<Watcher> fire;
    auto type = static_cast<EventType>(e.type);
    switch (type) {
      case EventType::kNodeCreated:
      case EventType::kNodeDataChanged:
        Take(data_w_, e.path, fire);
        Take(exist_w_, e.path, fire);
        break;
      case EventType::kNodeDeleted:
        Take(data_w_, e.path, fire);
        Take(exist_w_, e.path, fire);
        Take(child_w_, e.path, fire);
        break;
      case EventType::kNodeChildrenChanged:
        Take(child_w_, e.path, fire);
        break;
      default:
        return;
    }
    if (fire.empty()) return;
    WatchEvent ev{type, static_cast<State>(e.state), e.path, Code::kOk};
    for (auto& w : fire) {
      dispatch_->Push([w = std::move(w), ev] { w(ev); });
    }
  }

  // The session ended: every armed watch fires once with the reason.
  void EndWatches(State state, Code err) {
    for (WatchTable* t : {&data_w_, &exist_w_, &child_w_}) {
      for (auto& [path, ws] : *t) {
        WatchEvent ev{EventType::kNone, state, path, err};
        for (auto& w : ws) dispatch_->Push([w = std::move(w), ev] { w(ev); });
      }
      t->clear();
    }
  }

  // ----- losing and re-making connections -----

  void Drop(const std::shared_ptr<Conn>& c) {
    c->dead = true;
    boost::system::error_code ec;
    c->resolver.cancel();
    c->attempt_timer.cancel();
    c->tick_timer.cancel();
    c->sock.close(ec);
  }

  void FailAll(std::deque<Req>& q, Code code, const std::string& why) {
    std::deque<Req> taken;
    taken.swap(q);
    for (auto& r : taken) Fail(r, code, why);
  }

  // A connection that had a session broke: the session may live on, so
  // keep it and the watches, and move on to the next server.
  void Lost(const std::shared_ptr<Conn>& c, const std::string& why, bool server_fault = false) {
    if (c != conn_ || c->dead) return;
    Drop(c);
    FailAll(pending_, Code::kConnectionLoss, why);
    FailAll(pending_auth_, Code::kConnectionLoss, why);
    if (st_ == St::kClosing || st_ == St::kClosed) return FinishClose();
    last_error_ = servers_[next_server_].text + ": " + why;
    next_server_ = (next_server_ + 1) % servers_.size();
    failed_in_round_ = 0;
    Redial(c, server_fault);
  }

  // The longest pause before a redial: short enough that the session
  // outlives a few of them.
  milliseconds MaxRedialPause() const {
    int64_t session = timeout_ms_ > 0 ? timeout_ms_ : opt_.session_timeout.count();
    return std::max(opt_.reconnect_pause, std::min(milliseconds(session / 3), milliseconds(10000)));
  }

  // After a connection with a session ended. A server that hands out
  // sessions and drops them at once must not be redialled in a loop: the
  // first redial goes at once, each further one after a connection that
  // did not last waits twice as long as the one before (from
  // reconnect_pause, up to MaxRedialPause, with jitter against clients
  // redialling in step). A connection that lasted starts afresh, unless
  // the server broke the protocol on it.
  void Redial(const std::shared_ptr<Conn>& c, bool server_fault) {
    st_ = St::kConnecting;
    milliseconds most = MaxRedialPause();
    if (!server_fault && c->established && Clock::now() - c->established_at >= most) {
      redial_pause_ = milliseconds(0);
    }
    milliseconds pause = redial_pause_;
    redial_pause_ = pause.count() == 0 ? std::max(opt_.reconnect_pause, milliseconds(10))
                                       : std::min(pause * 2, most);
    if (pause.count() == 0) return StartAttempt();
    std::uniform_int_distribution<int64_t> half_to_full(pause.count() / 2, pause.count());
    retry_timer_.expires_after(milliseconds(half_to_full(rng_)));
    retry_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) StartAttempt();
    });
  }

  void AttemptFailed(const std::shared_ptr<Conn>& c, const std::string& why) {
    if (c != conn_ || c->dead) return;
    Drop(c);
    if (st_ == St::kClosing || st_ == St::kClosed) return FinishClose();
    last_error_ = servers_[next_server_].text + ": " + why;
    next_server_ = (next_server_ + 1) % servers_.size();
    if (++failed_in_round_ < servers_.size()) return StartAttempt();
    // Every server failed once: whoever waits learns it now, and the client
    // keeps trying in the background.
    failed_in_round_ = 0;
    std::string msg = "no server reachable of \"" + opt_.servers + "\" (last: " + last_error_ + ")";
    FailAll(waiting_, Code::kConnectionLoss, msg);
    if (on_first_) {
      st_ = St::kIdle;
      auto f = std::move(on_first_);
      on_first_ = nullptr;
      f(MakeError(Code::kConnectionLoss, msg));
      return;
    }
    retry_timer_.expires_after(opt_.reconnect_pause);
    retry_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) StartAttempt();
    });
  }

  // The server no longer knows the session: start a new one with the same
  // credentials; the calls and watches of the old one end here.
  void SessionGone(const std::shared_ptr<Conn>& c) {
    if (c != conn_ || c->dead) return;
    Drop(c);
    FailAll(pending_, Code::kSessionExpired, "session expired");
    FailAll(pending_auth_, Code::kSessionExpired, "session expired");
    FailAll(waiting_, Code::kSessionExpired, "session expired");
    EndWatches(State::kExpired, Code::kSessionExpired);
    if (st_ == St::kClosing || st_ == St::kClosed) return FinishClose();
    session_id_ = 0;
    passwd_.clear();
    timeout_ms_ = 0;
    failed_in_round_ = 0;
    // Told at reconnect: ask for a new session right away. Told on a live
    // connection: that connection ended like a lost one.
    if (!c->established) return StartAttempt();
    Redial(c, /*server_fault=*/false);
  }

  // ----- closing -----

  void BeginClose(std::promise<void>* done) {
    close_done_ = done;
    if (st_ == St::kConnected && conn_ && !conn_->dead) {
      st_ = St::kClosing;
      Req r;
      r.op = kOpCloseSession;
      r.frame = CloseFrame(0);
      r.done = [this](Code, Reader&, const std::string&) { FinishClose(); };
      SendReq(std::move(r));
      close_timer_.expires_after(std::min(opt_.call_timeout, milliseconds(3000)));
      close_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) FinishClose();
      });
      return;
    }
    FinishClose();
  }

  void FinishClose() {
    if (st_ == St::kClosed) return;
    st_ = St::kClosed;
    if (conn_) Drop(conn_);
    retry_timer_.cancel();
    close_timer_.cancel();
    FailAll(pending_, Code::kClosing, "client closed");
    FailAll(pending_auth_, Code::kClosing, "client closed");
    FailAll(waiting_, Code::kClosing, "client closed");
    EndWatches(State::kClosed, Code::kClosing);
    conn_.reset();
    if (close_done_) close_done_->set_value();
    close_done_ = nullptr;
  }

  Options opt_;
  std::vector<Server> servers_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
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
  asio::steady_timer retry_timer_;
  asio::steady_timer close_timer_;
  std::promise<void>* close_done_ = nullptr;
  std::function<void(Err)> on_first_;
  size_t next_server_ = 0;
  size_t failed_in_round_ = 0;
  milliseconds redial_pause_{0};  // see Redial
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
  ~Impl() {
    // Sockets and timers go before the io_context they belong to.
    conn_.reset();
  }
};

// ---------- public surface ----------

namespace {

Err ErrOf(Code c, const std::string& path) { return MakeError(c, path); }

struct Unit {};

// The checks of the reference clients: the server itself lets some bad
// paths through on reads.
bool ValidPath(std::string_view path, bool sequential) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return !sequential;
  if (path.back() == '/' && !sequential) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(start, end - start);
    bool last = end == path.size();
    if (seg.empty() && !(last && sequential)) return false;
    if (seg == "." || seg == "..") return false;
    for (char ch : seg) {
      if (ch == '\0') return false;
    }
    if (last) break;
    start = end + 1;
  }
  return true;
}

Err BadPath(const std::string& path) {
  return MakeError(Code::kBadArguments, "invalid path \"" + path + "\"");
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(Options options) {
  auto servers = ParseServers(options.servers);
  if (!servers)
    return MakeError(Code::kBadArguments, "invalid server list \"" + options.servers + "\"");
  if (options.session_timeout.count() <= 0 || options.session_timeout.count() > INT32_MAX) {
    return MakeError(Code::kBadArguments, "session time-out out of range");
  }
  auto impl = std::make_shared<Impl>(std::move(options), std::move(*servers));
  if (Err err = impl->Start()) {
    impl->Close();
    return err;
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

void Client::Close() { impl_->Close(); }

int64_t Client::SessionId() const { return impl_->SessionId(); }

std::chrono::milliseconds Client::SessionTimeout() const { return impl_->SessionTimeout(); }

Err Client::AddAuth(std::string scheme, std::string cred) {
  Req r;
  r.is_auth = true;
  r.frame = AuthFrame(scheme, cred);
  r.auth_scheme = std::move(scheme);
  r.auth_cred = std::move(cred);
  auto res =
      impl_->Call<Unit>(std::move(r), [](Code c, Reader&, const std::string& d) -> Result<Unit> {
        if (c != Code::kOk) return MakeError(c, d.empty() ? "addauth" : "addauth: " + d);
        return Unit{};
      });
  return res.err();
}

Result<std::string> Client::Create(std::string path, std::string data, const std::vector<Acl>& acl,
                                   int32_t flags) {
  if (!ValidPath(path, (flags & kSequential) != 0)) return BadPath(path);
  Req r;
  r.op = kOpCreate;
  r.frame = CreateFrame(0, path, data, acl, flags);
  r.path = std::move(path);
  return impl_->Call<std::string>(
      std::move(r), [](Code c, Reader& rd, const std::string& p) -> Result<std::string> {
        if (c != Code::kOk) return ErrOf(c, p);
        std::string created = rd.String();
        if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
        return created;
      });
}

Result<std::optional<Stat>> Client::Exists(std::string path, Watcher watch) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpExists;
  r.frame = PathWatchFrame(0, kOpExists, path, static_cast<bool>(watch));
  r.path = std::move(path);
  r.watch_kind = WatchKind::kData;
  r.watcher = std::move(watch);
  return impl_->Call<std::optional<Stat>>(
      std::move(r), [](Code c, Reader& rd, const std::string& p) -> Result<std::optional<Stat>> {
        if (c == Code::kNoNode) return std::optional<Stat>();
        if (c != Code::kOk) return ErrOf(c, p);
        Stat s = rd.ReadStat();
        if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
        return std::optional<Stat>(s);
      });
}

namespace {

Result<std::pair<std::string, Stat>> DecodeGet(Code c, Reader& rd, const std::string& p) {
  if (c != Code::kOk) return ErrOf(c, p);
  std::string data = rd.Buffer();
  Stat s = rd.ReadStat();
  if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
  return std::make_pair(std::move(data), s);
}

}  // namespace

Result<std::pair<std::string, Stat>> Client::Get(std::string path, Watcher watch) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpGetData;
  r.frame = PathWatchFrame(0, kOpGetData, path, static_cast<bool>(watch));
  r.path = std::move(path);
  r.watch_kind = WatchKind::kData;
  r.watcher = std::move(watch);
  return impl_->Call<std::pair<std::string, Stat>>(std::move(r), DecodeGet);
}

void Client::GetAsync(std::string path, GetDone done) {
  if (!ValidPath(path, false)) {
    impl_->Later([done = std::move(done), err = BadPath(path)] { done(err); });
    return;
  }
  Req r;
  r.op = kOpGetData;
  r.frame = PathWatchFrame(0, kOpGetData, path, false);
  r.path = std::move(path);
  impl_->CallAsync<std::pair<std::string, Stat>>(std::move(r), DecodeGet, std::move(done));
}

Result<std::vector<std::string>> Client::Children(std::string path, Watcher watch) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpGetChildren;
  r.frame = PathWatchFrame(0, kOpGetChildren, path, static_cast<bool>(watch));
  r.path = std::move(path);
  r.watch_kind = WatchKind::kChild;
  r.watcher = std::move(watch);
  return impl_->Call<std::vector<std::string>>(
      std::move(r),
      [](Code c, Reader& rd, const std::string& p) -> Result<std::vector<std::string>> {
        if (c != Code::kOk) return ErrOf(c, p);
        auto names = rd.Strings();
        if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
        return names;
      });
}

Result<Stat> Client::Set(std::string path, std::string data, int32_t version) {
  if (!ValidPath(path, false)) return BadPath(path);
  Req r;
  r.op = kOpSetData;
  r.frame = SetDataFrame(0, path, data, version);
  r.path = std::move(path);
  return impl_->Call<Stat>(std::move(r),
                           [](Code c, Reader& rd, const std::string& p) -> Result<Stat> {
                             if (c != Code::kOk) return ErrOf(c, p);
                             Stat s = rd.ReadStat();
                             if (!rd.ok()) return MakeError(Code::kMarshallingError, p);
                             return s;
                           });
}

Err Client::Delete(std::string path, int32_t version) {
  if (!ValidPath(path, false) || path == "/") return BadPath(path);
  Req r;
  r.op = kOpDelete;
  r.frame = DeleteFrame(0, path, version);
  r.path = std::move(path);
  return impl_
      ->Call<Unit>(std::move(r),
                   [](Code c, Reader&, const std::string& p) -> Result<Unit> {
                     if (c != Code::kOk) return ErrOf(c, p);
                     return Unit{};
                   })
      .err();
}

}  // namespace zkclient
