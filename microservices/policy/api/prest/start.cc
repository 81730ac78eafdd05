// The service object, the server's start and its stop.

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "microservices/policy/api/prest/handlers.h"
#include "microservices/policy/api/prest/internal/push.h"
#include "microservices/policy/api/prest/internal/routes.h"
#include "microservices/policy/api/prest/prest.h"
#include "shared/httpcore/httpcore.h"
#include "shared/peerturn/peerturn.h"
#include "shared/qlog/qlog.h"

namespace prest {

namespace {

// Ties the server's start on one thread to its stop on another through a single process-wide state
// guarded by its mutex. NewHTTPRest registers an instance, SetServerOptions stores the options,
// and Do copies them while it builds the server under the lock. Do then listens and serves without
// the lock, so Shutdown can take it and reach the server. A Shutdown that comes before a server
// exists leaves a flag, and the next Do returns ErrServerClosed instead of starting.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<HTTPRest> def;
  ServerOptions options;
  std::shared_ptr<httpcore::Server> server;
  bool shutdown_requested = false;
  int port = 0;  // once Do's server listens
};

State& S() {
  static State s;
  return s;
}

qlog::LogFields InitLog() { return qlog::LogFields{qlog::kModPRest, qlog::kOpInit, nullptr}; }

std::uint64_t OpenFilesLimit() {
  rlimit lim{};
  // A failed query and an unlimited setting both come back as the largest value, so ConnectionCap
  // then sets no practical limit.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return lim.rlim_cur;
}

}  // namespace

wyrerr::Err MgmtUpdateJobStatusHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const {
  return prest::MgmtUpdateJobStatus(w, r);
}

std::shared_ptr<HTTPRest> NewHTTPRest(const pqal::QAL& qal) {
  InitLog().Debug("NewHTTPRest for Data called");
  auto h = std::make_shared<HTTPRest>();
  // The address is kept, so `qal` must outlive the instance and its handler.
  h->QALSession = &qal;
  h->MgmtUpdateJobStatus = std::make_shared<MgmtUpdateJobStatusHandler>(&qal);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // The first instance stays the default; a later call returns its own object without replacing
  // it.
  if (s.def == nullptr) s.def = h;
  return h;
}

wyrerr::Err HTTPRest::Do() {
  State& s = S();
  InitLog().Debug("httprest.Do() called");
  // DefaultInstance takes the state's mutex itself, so this call must stay outside the locked
  // block below.
  InitLog().Debugf("def: %p", internal::DefaultInstance().get());
  internal::routesInit();
  // Handlers count as waiting on a peer from their first call to one (an
  // agent, a service, a publish the broker is slow to confirm).
  peerturn::Install(&httpcore::AwaitPeerTurn);
  rest::Router router = rest::NewRouter(internal::RouteList());
  InitLog().Debug("Starting web server...");

  std::shared_ptr<httpcore::Server> server;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The flag is tested and the server stored under one lock. Shutdown therefore either finds the
    // server or has its flag seen here, with no gap between.
    if (s.shutdown_requested) return httpcore::ErrServerClosed();
    httpcore::Options o;
    o.address = s.options.address;
    o.read_timeout = std::chrono::seconds(30);
    o.write_timeout = std::chrono::seconds(300);
    o.body_limit = s.options.body_limit;
    o.io_threads = s.options.io_threads;
    o.max_workers = s.options.max_workers;
    o.max_connections = s.options.max_connections != 0 ? s.options.max_connections
                                                       : ConnectionCap(OpenFilesLimit());
    // Needs the connection and worker limits set above; max_queued is still the default of
    // Options.
    const PeerBounds peers = PeerBoundsWithin(o.max_connections, o.max_workers, o.max_queued);
    o.max_peer_workers = peers.workers;
    o.max_peer_queued = peers.queued;
    o.body_memory = s.options.body_memory;
    server = std::make_shared<httpcore::Server>(o, std::move(router));
    s.server = server;
    s.port = 0;
  }
  if (wyrerr::Err err = server->Listen()) return err;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Read back after Listen because the address may ask for port 0, as the test server does.
    s.port = server->Port();
    s.cv.notify_all();
  }
  return server->Serve();
}

void Shutdown() {
  State& s = S();
  std::shared_ptr<httpcore::Server> server;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.server == nullptr) s.shutdown_requested = true;
    // The copied pointer keeps the server alive once the lock is released.
    server = s.server;
  }
  // The configuration pushes use the database and the agent client, which
  // the stop sequence closes next.
  internal::StopPushTasks();
  if (server != nullptr) server->Shutdown();
}

// With 1024 open files the cap is (1024 - 250) / 4 = 193. At 250 or fewer the room is 0, which
// also avoids unsigned wrap-around, and the cap is 16.
std::size_t ConnectionCap(std::uint64_t open_files) {
  constexpr std::uint64_t kSetAside = 150 + 100;
  constexpr std::uint64_t kPerConnection = 1 + 3;
  constexpr std::uint64_t kFewest = 16;
  const std::uint64_t room = open_files > kSetAside ? (open_files - kSetAside) / kPerConnection : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(room, kFewest, std::numeric_limits<std::size_t>::max()));
}

// Keeps peer waits to a part of the connections: for 193 connections, at most 96 workers and 48
// queued. Both shares are at least 1 before the caller's own limits cut them, so a max_queued of 0
// still gives 0.
PeerBounds PeerBoundsWithin(std::size_t connections, int max_workers, std::size_t max_queued) {
  const std::size_t half = std::max<std::size_t>(connections / 2, 1);
  return PeerBounds{static_cast<int>(std::min<std::size_t>(half, std::max(max_workers, 1))),
                    std::min(std::max<std::size_t>(connections / 4, 1), max_queued)};
}

void SetServerOptions(ServerOptions options) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.options = std::move(options);
}

namespace internal {

std::shared_ptr<HTTPRest> DefaultInstance() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.def;
}

std::optional<int> WaitListeningForTest(std::chrono::milliseconds wait) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  // The predicate covers a port set before the wait began as well as spurious wake-ups.
  if (!s.cv.wait_for(lock, wait, [&] { return s.port != 0; })) return std::nullopt;
  return s.port;
}

void ResetForTest() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.def = nullptr;
  s.server = nullptr;
  s.shutdown_requested = false;
  s.port = 0;
  s.options = ServerOptions{};
  // Runs with the state's mutex held, so it must not call anything here that locks it again.
  internal::ResetPushTasksForTest();
}

}  // namespace internal

}  // namespace prest
