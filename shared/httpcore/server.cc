// The server: its listener and accept loop, serving, graceful shutdown,
// and the public interface's small parts.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/httpcore.h"

#include <string>
#include <vector>

#include "shared/httpcore/internal/server.h"
#include "shared/httpcore/internal/session.h"

namespace httpcore {

using namespace internal;  // NOLINT: the server's own parts

namespace {

// Opens the listening socket, accepts connections into sessions and shuts the whole down in order.
// Serve opens the listener if Listen has not, starts the runner's threads, posts the first accept
// and blocks until FinishServe records a result. Shutdown closes the acceptor, which ends the
// accept loop and lets Serve return, asks idle sessions to close, waits for the sessions and the
// loop to end, and only then stops the threads. The state flags are guarded by mu, and cv wakes
// whoever waits on them.
class ClosedError : public wyrerr::ErrorBase {
 public:
  std::string Error() const override { return "http: Server closed"; }
};

wyrerr::Err NetError(std::string_view what, const std::string& address,
                     const boost::system::error_code& ec) {
  return wyrerr::Plain("listen tcp " + address + ": " + std::string(what) + ": " + ec.message());
}

}  // namespace

bool AwaitPeerTurn() { return Runner::AwaitPeerTurn(); }

wyrerr::Err ErrServerClosed() {
  static const wyrerr::Err err = std::make_shared<ClosedError>();
  return err;
}

bool IsServerClosed(const wyrerr::Err& err) {
  return err != nullptr && dynamic_cast<const ClosedError*>(err.get()) != nullptr;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to case and the first match wins; an absent header reads the
    // same as an empty one.
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) {
      return v;
    }
  }
  return {};
}

// May be called before Serve, which calls it again: once listening, a repeat returns null.
// Failures leave listening false.
wyrerr::Err detail::ServerImpl::Listen() {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return ErrServerClosed();
  if (listening) return nullptr;
  const std::string& address = opt.address;
  // The last colon splits, so "[::1]:8080" gives "[::1]" and "8080", and the brackets come off
  // below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return wyrerr::Plain("listen tcp " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port_num = 0;
  try {
    size_t used = 0;
    port_num = std::stoul(port_text, &used);
    // stoul stops at the first character that is no digit: "80x" gives 80 with used 2 of 3, and is
    // refused. An empty port throws by itself.
    if (used != port_text.size() || port_num > 65535) throw std::out_of_range("");
  } catch (...) {
    return wyrerr::Plain("listen tcp " + address + ": invalid port");
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_num));
    dual = true;
  } else {
    if (host == "localhost") host = "127.0.0.1";
    // Parses literal addresses only and resolves no names, hence the mapping of localhost above.
    net::ip::address a = net::ip::make_address(host, ec);
    if (ec) return NetError("lookup " + host, address, ec);
    ep = tcp::endpoint(a, static_cast<uint16_t>(port_num));
  }
  acceptor.open(ep.protocol(), ec);
  if (ec && dual) {  // no IPv6 on this host
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_num));
    dual = false;
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return NetError("socket", address, ec);
  // Must precede bind. An error from either option is overwritten by bind's result, so it does not
  // end Listen.
  if (dual) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    // A separate code keeps the bind error for the message; closing lets a later Listen open the
    // acceptor again.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return NetError("bind", address, ec);
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return NetError("listen", address, ec);
  }
  // For port 0 the system picks one, so the real number is read back.
  port = acceptor.local_endpoint(ec).port();
  listening = true;
  return nullptr;
}

wyrerr::Err detail::ServerImpl::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return ErrServerClosed();
    if (serving) return wyrerr::Plain("http: Server already serving");
  }
  if (wyrerr::Err err = Listen()) return err;
  std::unique_lock<std::mutex> lock(mu);
  // Listen takes mu itself, so it ran unlocked and a Shutdown may have come in between.
  if (closed) return ErrServerClosed();
  serving = true;
  accepting = true;
  // Keeps the threads' run() from returning while no connection has work pending.
  work_.emplace(ioc.get_executor());
  runner.Start();
  net::post(accept_strand, [self = shared_from_this()] { self->DoAccept(); });
  cv.wait(lock, [this] { return serve_done; });
  return serve_err;
}

namespace {

// Accept errors that say the listener itself is gone or broken. The others
// (no descriptor or memory left, a connection that failed before it was
// taken) pass: accepting goes on after a pause, so that a shortage neither
// ends serving nor spins.
bool ListenerBroken(const beast::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
         ec == net::error::not_socket || ec == net::error::fault;
}

}  // namespace

void detail::ServerImpl::DoAccept() {
  acceptor.async_accept(
      net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
          if (self->MakeRoom()) {
            std::make_shared<Session>(self, std::move(socket))->Start();
          } else {
            boost::system::error_code ignored;
            socket.close(ignored);  // beyond the cap, and none idle
          }
          self->DoAccept();
          return;
        }
        // An acceptor closed between two accepts fails the next one with another code; Closed()
        // still makes that a normal end.
        if (ec == net::error::operation_aborted || self->Closed()) {
          self->FinishServe(ErrServerClosed());
          return;
        }
        if (!ListenerBroken(ec)) {
          self->accept_pause.expires_after(std::chrono::milliseconds(10));
          // The wait's error is ignored on purpose: when Shutdown cancels the pause, DoAccept
          // fails on the closed acceptor and so reaches FinishServe.
          self->accept_pause.async_wait([self](beast::error_code) { self->DoAccept(); });
          return;
        }
        self->FinishServe(wyrerr::Plain("accept tcp " + self->opt.address + ": " + ec.message()));
      });
}

void detail::ServerImpl::FinishServe(wyrerr::Err err) {
  std::lock_guard<std::mutex> lock(mu);
  accepting = false;
  // The first result stands; later calls only wake the waiters.
  if (!serve_done) {
    serve_done = true;
    serve_err = std::move(err);
  }
  cv.notify_all();
}

void detail::ServerImpl::Shutdown() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::unique_lock<std::mutex> lock(mu);
    // A second caller, such as the destructor after an explicit Shutdown, returns only once the
    // first has finished.
    if (shutdown_started) {
      cv.wait(lock, [this] { return shutdown_done; });
      return;
    }
    shutdown_started = true;
    closed = true;
    if (!serving) {
      boost::system::error_code ec;
      acceptor.close(ec);
      shutdown_done = true;
      cv.notify_all();
      return;
    }
    for (Session* s : sessions) {
      // A session being destroyed has no owner left; it is leaving anyway.
      if (auto p = s->weak_from_this().lock()) open.push_back(std::move(p));
    }
  }
  net::post(accept_strand, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
    self->accept_pause.cancel();
  });
  for (auto& s : open) {
    net::post(s->Executor(), [s] { s->CloseIfIdle(); });
  }
  // Dropped before the wait, so that this vector keeps no session alive during it.
  open.clear();
  {
    std::unique_lock<std::mutex> lock(mu);
    // There is no time limit: a session that stays open holds Shutdown here.
    cv.wait(lock, [this] { return sessions.empty() && !accepting; });
  }
  StopThreads();
  std::lock_guard<std::mutex> lock(mu);
  shutdown_done = true;
  cv.notify_all();
}

void detail::ServerImpl::StopThreads() {
  work_.reset();
  // Makes run() return even with work left, so it comes before Join, which waits for those
  // threads.
  ioc.stop();
  runner.Join();
}

Server::Server(Options options, Handler handler)
    : impl_(std::make_shared<detail::ServerImpl>(std::move(options), std::move(handler))) {}

Server::~Server() { impl_->Shutdown(); }

wyrerr::Err Server::Listen() { return impl_->Listen(); }

int Server::Port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

wyrerr::Err Server::Serve() { return impl_->Serve(); }

void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace httpcore
