#pragma once
// The server's shared state: its options and handler, the I/O context, the
// listener, the runner, the memory bound and the open connections.

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "shared/httpcore/httpcore.h"
#include "shared/httpcore/internal/bounds.h"
#include "shared/httpcore/internal/runner.h"

namespace httpcore {

namespace internal {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;
}  // namespace internal

namespace detail {
namespace net = boost::asio;
using tcp = net::ip::tcp;

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Options options, Handler handler)
      : opt(std::move(options)),
        handler(std::move(handler)),
        accept_strand(net::make_strand(ioc)),
        acceptor(accept_strand),
        accept_pause(accept_strand),
        runner(ioc, opt.io_threads, opt.max_workers, opt.max_queued,
               opt.max_peer_workers != 0 ? opt.max_peer_workers : opt.max_workers,
               opt.max_peer_queued != 0 ? opt.max_peer_queued : opt.max_queued,
               opt.worker_idle_timeout),
        memory(opt.body_memory) {}

  ~ServerImpl() { StopThreads(); }

  wyrerr::Err Listen();
  wyrerr::Err Serve();
  void Shutdown();

  // Read on every request: no lock. Set under mu, so that Register sees it
  // in order with Shutdown's look at the sessions.
  bool Closed() const { return closed.load(std::memory_order_acquire); }
  // False when the server is closing: the connection must not be kept.
  bool Register(internal::Session* s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.insert(s);
    return !closed;
  }
  void Unregister(internal::Session* s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  // On the accept strand, for a connection just accepted: false when it
  // must be closed, the cap reached and no connection idle.
  bool MakeRoom();
  void ConnectionClosed() { open_connections.fetch_sub(1, std::memory_order_relaxed); }

  const Options opt;
  const Handler handler;
  net::io_context ioc;
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  // One per server, on the accept strand: a shortage of descriptors makes
  // no allocation per try.
  net::steady_timer accept_pause;
  internal::Runner runner;
  internal::MemoryBound memory;
  std::atomic<size_t> open_connections{0};

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool accepting = false;
  std::atomic<bool> closed{false};
  bool shutdown_started = false;
  bool shutdown_done = false;
  bool serve_done = false;
  wyrerr::Err serve_err;
  int port = 0;
  std::unordered_set<internal::Session*> sessions;

 private:
  void DoAccept();
  void FinishServe(wyrerr::Err err);
  void StopThreads();
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  friend class internal::Session;
};
}  // namespace detail

}  // namespace httpcore
