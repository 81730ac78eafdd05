/*
 * Keeps a ZooKeeper session alive over a series of connections. StartAttempt dials a server, adds
 * TLS if configured and sends the connect request; Established then replays identities and watches
 * and sends what was waiting. From there Read and Frames cut the incoming bytes into frames, and
 * Frame matches replies to pending_ in sending order. Lost, AttemptFailed and SessionGone decide
 * what survives a failure and when to dial again. Connection, queues and watch tables are handled
 * on the I/O thread without a lock; Start, Submit and Close post their work to it from other
 * threads.
 */
#include <utility>  // before Asio: Boost 1.74 with g++ 12 in C++20 needs it first

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "shared/zkclient/internal/client.h"

namespace zkclient {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using internal::Ms;
using std::chrono::milliseconds;
using wyrerr::Err;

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

// The work guard keeps io_.run() from returning while no handler is pending; Close releases it.
Client::Impl::Impl(Options opt, std::vector<Server> servers)
    : opt_(std::move(opt)),
      servers_(std::move(servers)),
      work_(asio::make_work_guard(io_)),
      retry_timer_(io_),
      close_timer_(io_) {}

// Blocks until Established, or AttemptFailed after a full round of servers, calls on_first_. That
// callback refers to a promise on this stack, so both move it out and clear it before the call,
// and it cannot run a second time.
Err Client::Impl::Start() {
  dispatch_ = Dispatcher::Start();
  std::promise<Err> first;
  auto fut = first.get_future();
  on_first_ = [&first](Err e) { first.set_value(std::move(e)); };
  io_thread_ = std::thread([this] { io_.run(); });
  asio::post(io_, [this] { StartAttempt(); });
  return fut.get();
}

void Client::Impl::Close() {
  // A second caller waits here for the first to finish, then returns at shut_down_.
  std::lock_guard close_lock(close_mu_);
  if (shut_down_) return;
  {
    // Submit posts under the same lock, so each accepted request is queued in io_ ahead of
    // BeginClose and none comes after it.
    std::lock_guard l(submit_mu_);
    closed_ = true;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(io_, [this, &done] { BeginClose(&done); });
  fut.wait();
  // Without the guard, run() returns once the cancelled handlers have drained. The dispatcher
  // stops only after the join, because FinishClose on the I/O thread still pushes the last watch
  // events.
  work_.reset();
  if (io_thread_.joinable()) io_thread_.join();
  dispatch_->Stop();
  shut_down_ = true;
}

// ---------- submission (any thread) ----------

void Client::Impl::Submit(Req req) {
  // The first 4 bytes of a frame hold its length and do not count. A request of 1048575 bytes
  // passes; one byte more is refused here instead of costing the connection.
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

std::string Client::Impl::Detail(const std::string& path, const std::string& why) {
  if (why.empty()) return path;
  if (path.empty()) return why;
  return path + ": " + why;
}

void Client::Impl::Fail(Req& r, Code code, const std::string& why) {
  // Replayed identities have no done, since nobody waits for them. Clearing done after the call
  // keeps a request from being answered twice. The Reader can be empty because the decoders look
  // at the code before they read.
  if (!r.done) return;
  Reader empty({});
  r.done(code, empty, why);
  r.done = nullptr;
}

// ---------- the I/O thread ----------

void Client::Impl::Enqueue(Req r) {
  // While connecting, requests wait until Established sends them or a full round of failed servers
  // fails them. In the idle, closing and closed states no connection will come, so they fail at
  // once.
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

int32_t Client::Impl::NextXid() {
  int32_t x = next_xid_;
  // After 2147483647 the numbering resumes at 1, clear of the negative xids the protocol keeps for
  // pings, notifications and the like.
  next_xid_ = next_xid_ == INT32_MAX ? 1 : next_xid_ + 1;
  return x;
}

void Client::Impl::SendReq(Req r) {
  if (r.cancelled && r.cancelled->load()) return;  // the caller gave up before it was sent
  auto& c = conn_;
  if (r.is_auth) {
    // Auth replies carry kXidAuth instead of a number of their own, so they are matched by order
    // in a queue apart from pending_.
    c->out.append(r.frame);
    r.frame.clear();
    pending_auth_.push_back(std::move(r));
  } else {
    // Numbered at the moment of sending, so that pending_ has the same order as the bytes on the
    // wire; Frame relies on this.
    r.xid = NextXid();
    PatchXid(r.frame, r.xid);
    c->out.append(r.frame);
    r.frame.clear();
    pending_.push_back(std::move(r));
  }
  Flush(c);
}

void Client::Impl::SendRaw(const std::shared_ptr<Conn>& c, const std::string& frame) {
  c->out.append(frame);
  Flush(c);
}

// One write runs at a time. Frames added meanwhile collect in out, and the completion handler
// sends them together. The bytes in writing must stay untouched until then, because async_write
// reads from them.
void Client::Impl::Flush(const std::shared_ptr<Conn>& c) {
  c->last_send = Clock::now();
  if (c->write_busy || c->out.empty() || c->dead) return;
  c->write_busy = true;
  c->writing.swap(c->out);
  c->WithStream([&](auto& s) {
    asio::async_write(s, asio::buffer(c->writing), [this, c](boost::system::error_code ec, size_t) {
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

// Bounds one whole attempt, from name lookup to connect response. By default a 30000 ms session
// with 3 servers gives each 10000 ms, so a round fits into the session; 5000 ms with 10 servers
// would give 500 and is raised to 1000.
milliseconds Client::Impl::AttemptTimeout() const {
  if (opt_.connect_timeout.count() > 0) return opt_.connect_timeout;
  int32_t session =
      timeout_ms_ > 0 ? timeout_ms_ : static_cast<int32_t>(opt_.session_timeout.count());
  return std::max(milliseconds(1000),
                  milliseconds(session / static_cast<int64_t>(servers_.size())));
}

void Client::Impl::StartAttempt() {
  // A retry handler already queued when FinishClose cancels the timer still runs without an error,
  // so the state is checked again.
  if (st_ == St::kClosing || st_ == St::kClosed) return;
  st_ = St::kConnecting;
  // next_server_ stays on the server in use until Lost or AttemptFailed moves it on, so StartTls
  // and the error texts can look it up.
  const Server& srv = servers_[next_server_];
  // Each attempt gets a Conn of its own, and the handlers keep it alive through c. A late handler
  // of an earlier attempt finds its own Conn dead and leaves the new one alone.
  auto c = std::make_shared<Conn>(io_);
  conn_ = c;
  milliseconds bound = AttemptTimeout();
  c->attempt_timer.expires_after(bound);
  c->attempt_timer.async_wait([this, c, bound](boost::system::error_code ec) {
    if (ec || c->dead || c->established) return;
    AttemptFailed(c, "no session within " + Ms(bound));
  });
  c->resolver.async_resolve(
      srv.host, srv.port, [this, c](boost::system::error_code ec, tcp::resolver::results_type res) {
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

void Client::Impl::StartTls(const std::shared_ptr<Conn>& c) {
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
  c->tls->async_handshake(asio::ssl::stream_base::client, [this, c](boost::system::error_code ec) {
    if (c->dead) return;
    if (ec) return AttemptFailed(c, "TLS handshake: " + ec.message());
    SendConnect(c);
  });
}

void Client::Impl::SendConnect(const std::shared_ptr<Conn>& c) {
  ConnectRequest req;
  // Session id 0 asks for a new session; after a lost connection the kept id and password resume
  // the old one. last_zxid_ tells the server how far this client has seen.
  req.last_zxid_seen = last_zxid_;
  req.timeout_ms = static_cast<int32_t>(opt_.session_timeout.count());
  req.session_id = session_id_;
  req.passwd = passwd_;
  c->in.resize(64 << 10);
  c->last_recv = Clock::now();
  SendRaw(c, ConnectFrame(req));
  Read(c);
}

void Client::Impl::Read(const std::shared_ptr<Conn>& c) {
  // Leaves at least 16 KiB free for the next read: with 50000 of 65536 bytes used, 15536 remain
  // and the buffer doubles to 131072. The buffer may move here because no read is in flight.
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
bool Client::Impl::Frames(const std::shared_ptr<Conn>& c) {
  size_t pos = 0;
  while (c->in_used - pos >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(c->in.data() + pos);
    // The length is big-endian and signed: 00 00 00 10 is 16, while ff ff ff ff becomes -1 and is
    // refused below.
    int64_t len = static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                       (uint32_t(p[2]) << 8) | uint32_t(p[3]));
    if (len < 0 || static_cast<size_t>(len) > kMaxFrame) {
      ProtocolError(c, "frame length " + std::to_string(len));
      return false;
    }
    if (c->in_used - pos - 4 < static_cast<size_t>(len)) {
      // Makes room for a frame larger than the buffer: 100000 bytes announced in a 65536-byte
      // buffer grow it to 100000 + 4 + 16384 = 116388. A payload view would not survive this, so
      // it happens only after the last complete frame.
      if (c->in.size() < static_cast<size_t>(len) + 4) c->in.resize(len + 4 + (16 << 10));
      break;
    }
    std::string_view payload(c->in.data() + pos + 4, len);
    pos += 4 + len;
    // The reply to the close request runs FinishClose inside Frame, which then returns true with
    // the connection already dead, so both must be tested.
    if (!Frame(c, payload) || c->dead) return false;
  }
  // Moves the unfinished rest to the front, where Read appends to it. The two ranges can overlap,
  // which rules out memcpy.
  if (pos > 0) {
    std::memmove(c->in.data(), c->in.data() + pos, c->in_used - pos);
    c->in_used -= pos;
  }
  return true;
}

void Client::Impl::ProtocolError(const std::shared_ptr<Conn>& c, const std::string& why) {
  if (c->established) {
    Lost(c, "protocol error: " + why, /*server_fault=*/true);
  } else {
    AttemptFailed(c, "protocol error: " + why);
  }
}

bool Client::Impl::Frame(const std::shared_ptr<Conn>& c, std::string_view payload) {
  // The first frame on a connection is the connect response, which has no reply header.
  if (!c->established) return Established(c, payload);
  Reader r(payload);
  ReplyHeader h = r.ReadReplyHeader();
  if (!r.ok()) {
    ProtocolError(c, "short reply header");
    return false;
  }
  // Only ever rises. It goes out with the connect request and the watch replay, so the server can
  // tell what this client missed.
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
      // Identities replayed by Established carry no scheme, so they are not offered for
      // remembering again. A refused identity is not kept.
      if (h.err == 0 && !req.auth_scheme.empty()) RememberAuth(req.auth_scheme, req.auth_cred);
      if (req.done) req.done(static_cast<Code>(h.err), r, {});
      return true;
    }
    default:
      break;
  }
  // Replies come in sending order, so this one must belong to the oldest request. After a mismatch
  // no later reply could be paired with its call, so the connection is given up.
  if (pending_.empty() || pending_.front().xid != h.xid) {
    ProtocolError(c, "reply xid " + std::to_string(h.xid) + " out of order");
    return false;
  }
  Req req = std::move(pending_.front());
  pending_.pop_front();
  Code code = static_cast<Code>(h.err);
  // The reply to a timed-out call still takes its entry off pending_, or the next reply would seem
  // out of order; just its watcher is dropped.
  bool cancelled = req.cancelled && req.cancelled->load();
  if (req.watcher && !cancelled) {
    // Arming comes before the next frame is handled, so an event right behind the reply finds its
    // watcher. Exists on a missing node waits in exist_w_; other failed calls leave no watch.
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

bool Client::Impl::Established(const std::shared_ptr<Conn>& c, std::string_view payload) {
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
  // From here on, errors on this connection lead to Lost instead of AttemptFailed, and Frame reads
  // payloads as replies.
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
  // SendReq drops the calls whose callers timed out while waiting.
  for (auto& r : waiting) SendReq(std::move(r));
  Tick(c);
  if (on_first_) {
    auto f = std::move(on_first_);
    on_first_ = nullptr;
    f(nullptr);
  }
  return true;
}

// Splits the replay into several frames when needed. Each path counts its length plus 4 bytes, and
// one that would take the sum past 131072 starts the next frame. The slots of lists must keep the
// order of tables: data, exist, child.
void Client::Impl::SendSetWatches(const std::shared_ptr<Conn>& c) {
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

void Client::Impl::Tick(const std::shared_ptr<Conn>& c) {
  // A 6000 ms session gives a ping after 2000 ms without sending, a check every 1000 ms, and a
  // lost connection after 4000 ms without receiving, which leaves about 2000 ms to resume the
  // session elsewhere.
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

void Client::Impl::RememberAuth(const std::string& scheme, const std::string& cred) {
  // Keeps each pair once, in the order the server accepted them; the same scheme with another
  // credential counts as a separate identity.
  for (const auto& a : auths_) {
    if (a.first == scheme && a.second == cred) return;
  }
  auths_.emplace_back(scheme, cred);
}

// ---------- watches ----------

void Client::Impl::Arm(WatchKind kind, const std::string& path, Watcher w) {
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

void Client::Impl::Take(WatchTable& t, const std::string& path, std::vector<Watcher>& out) {
  auto it = t.find(path);
  if (it == t.end()) return;
  // Watches are one-shot: the watchers of a path leave the table together, and hearing of a
  // further change takes a new call.
  for (auto& w : it->second) out.push_back(std::move(w));
  t.erase(it);
}

void Client::Impl::Notify(const WatcherEvent& e) {
  std::vector<Watcher> fire;
  auto type = static_cast<EventType>(e.type);
  // Exists and Get arm data_w_ for a node that is there, and Exists arms exist_w_ for one that is
  // not, so created, changed and deleted events look in both. Deletion also fires the child
  // watches.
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
  // Happens, for example, when the call that set the watch had timed out and its watcher was never
  // armed.
  if (fire.empty()) return;
  WatchEvent ev{type, static_cast<State>(e.state), e.path, Code::kOk};
  for (auto& w : fire) {
    // Run on the I/O thread, a watcher making a blocking call would wait for a reply that only
    // this thread can read.
    dispatch_->Push([w = std::move(w), ev] { w(ev); });
  }
}

// The session ended: every armed watch fires once with the reason.
void Client::Impl::EndWatches(State state, Code err) {
  for (WatchTable* t : {&data_w_, &exist_w_, &child_w_}) {
    for (auto& [path, ws] : *t) {
      WatchEvent ev{EventType::kNone, state, path, err};
      for (auto& w : ws) dispatch_->Push([w = std::move(w), ev] { w(ev); });
    }
    // With the tables empty, Established has none of these watches to replay in a new session.
    t->clear();
  }
}

// ---------- losing and re-making connections ----------

void Client::Impl::Drop(const std::shared_ptr<Conn>& c) {
  // Marked first, because cancelling and closing make the outstanding handlers finish with an
  // error; seeing dead, they return instead of starting another recovery.
  c->dead = true;
  boost::system::error_code ec;
  c->resolver.cancel();
  c->attempt_timer.cancel();
  c->tick_timer.cancel();
  c->sock.close(ec);
}

void Client::Impl::FailAll(std::deque<Req>& q, Code code, const std::string& why) {
  // The queue is emptied before the first done runs, because the close request's done calls
  // FinishClose, which comes back here for the same queue.
  std::deque<Req> taken;
  taken.swap(q);
  for (auto& r : taken) Fail(r, code, why);
}

// A connection that had a session broke: the session may live on, so
// keep it and the watches, and move on to the next server.
void Client::Impl::Lost(const std::shared_ptr<Conn>& c, const std::string& why, bool server_fault) {
  // A read and a write can both fail on one connection; the second report finds it dead and is
  // ignored.
  if (c != conn_ || c->dead) return;
  Drop(c);
  // Failed rather than resent, since the server may have carried these requests out before the
  // connection broke.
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
milliseconds Client::Impl::MaxRedialPause() const {
  int64_t session = timeout_ms_ > 0 ? timeout_ms_ : opt_.session_timeout.count();
  // A 6000 ms session allows 2000 ms and a 60000 ms one is capped at 10000; a longer
  // reconnect_pause wins over either.
  return std::max(opt_.reconnect_pause, std::min(milliseconds(session / 3), milliseconds(10000)));
}

// After a connection with a session ended. A server that hands out
// sessions and drops them at once must not be redialled in a loop: the
// first redial goes at once, each further one after a connection that
// did not last waits twice as long as the one before (from
// reconnect_pause, up to MaxRedialPause, with jitter against clients
// redialling in step). A connection that lasted starts afresh, unless
// the server broke the protocol on it.
void Client::Impl::Redial(const std::shared_ptr<Conn>& c, bool server_fault) {
  st_ = St::kConnecting;
  milliseconds most = MaxRedialPause();
  if (!server_fault && c->established && Clock::now() - c->established_at >= most) {
    redial_pause_ = milliseconds(0);
  }
  milliseconds pause = redial_pause_;
  // Stores the pause for the next time. With a reconnect_pause of 100 the pauses run 0, 100, 200,
  // 400 and on up to most. The floor of 10 ms matters when reconnect_pause is 0, which doubling
  // would never raise.
  redial_pause_ = pause.count() == 0 ? std::max(opt_.reconnect_pause, milliseconds(10))
                                     : std::min(pause * 2, most);
  if (pause.count() == 0) return StartAttempt();
  // A pause of 400 becomes a random 200 to 400 ms.
  std::uniform_int_distribution<int64_t> half_to_full(pause.count() / 2, pause.count());
  retry_timer_.expires_after(milliseconds(half_to_full(rng_)));
  retry_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) StartAttempt();
  });
}

void Client::Impl::AttemptFailed(const std::shared_ptr<Conn>& c, const std::string& why) {
  if (c != conn_ || c->dead) return;
  Drop(c);
  if (st_ == St::kClosing || st_ == St::kClosed) return FinishClose();
  last_error_ = servers_[next_server_].text + ": " + why;
  next_server_ = (next_server_ + 1) % servers_.size();
  // With 3 servers, the first two failures move straight on to the next server and the third ends
  // the round.
  if (++failed_in_round_ < servers_.size()) return StartAttempt();
  // Every server failed once: whoever waits learns it now, and the client
  // keeps trying in the background.
  failed_in_round_ = 0;
  std::string msg = "no server reachable of \"" + opt_.servers + "\" (last: " + last_error_ + ")";
  FailAll(waiting_, Code::kConnectionLoss, msg);
  if (on_first_) {
    // Start is still waiting, so it gets the error and no retry is set; Connect then closes this
    // Impl.
    st_ = St::kIdle;
    auto f = std::move(on_first_);
    on_first_ = nullptr;
    f(MakeError(Code::kConnectionLoss, msg));
    return;
  }
  // st_ stays kConnecting during the pause, so new calls wait for the next round instead of
  // failing.
  retry_timer_.expires_after(opt_.reconnect_pause);
  retry_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) StartAttempt();
  });
}

// The server no longer knows the session: start a new one with the same
// credentials; the calls and watches of the old one end here.
void Client::Impl::SessionGone(const std::shared_ptr<Conn>& c) {
  if (c != conn_ || c->dead) return;
  Drop(c);
  FailAll(pending_, Code::kSessionExpired, "session expired");
  FailAll(pending_auth_, Code::kSessionExpired, "session expired");
  FailAll(waiting_, Code::kSessionExpired, "session expired");
  EndWatches(State::kExpired, Code::kSessionExpired);
  if (st_ == St::kClosing || st_ == St::kClosed) return FinishClose();
  // With id 0, SendConnect asks for a new session; with timeout_ms_ at 0, the attempt and pause
  // limits fall back to the requested time-out. auths_ is left alone for Established to replay.
  session_id_ = 0;
  passwd_.clear();
  timeout_ms_ = 0;
  failed_in_round_ = 0;
  // Told at reconnect: ask for a new session right away. Told on a live
  // connection: that connection ended like a lost one.
  if (!c->established) return StartAttempt();
  Redial(c, /*server_fault=*/false);
}

// ---------- closing ----------

void Client::Impl::BeginClose(std::promise<void>* done) {
  close_done_ = done;
  // The close request queues behind the calls already sent, whose replies still come first.
  // Without a live connection nothing is sent, and the server keeps the session until it times
  // out.
  if (st_ == St::kConnected && conn_ && !conn_->dead) {
    // Set before sending: from now on Enqueue refuses requests, and Lost finishes the close
    // instead of redialling.
    st_ = St::kClosing;
    Req r;
    r.op = kOpCloseSession;
    r.frame = CloseFrame(0);
    r.done = [this](Code, Reader&, const std::string&) { FinishClose(); };
    SendReq(std::move(r));
    // A silent server holds up Close for 3 seconds at most, or for call_timeout if that is
    // shorter.
    close_timer_.expires_after(std::min(opt_.call_timeout, milliseconds(3000)));
    close_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) FinishClose();
    });
    return;
  }
  FinishClose();
}

void Client::Impl::FinishClose() {
  // The reply, the timer and a failing connection can each lead here. The first one does the work,
  // and the state set next turns away the others, including the nested call through FailAll.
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
  // Lets Close go on to join this thread. The promise lives on Close's stack, so the pointer is
  // dropped after this one use.
  if (close_done_) close_done_->set_value();
  close_done_ = nullptr;
}

Client::Impl::~Impl() {
  // Sockets and timers go before the io_context they belong to.
  conn_.reset();
}

}  // namespace zkclient
