#pragma once
// The policy REST API: the service object, the HTTP server that serves the
// 51 routes, and its stop. Start-up makes the object with NewHTTPRest and
// calls Do, which blocks while the API is served; the stop sequence calls
// Shutdown, which lets requests in progress finish.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "microservices/common/api/rest/rest.h"
#include "microservices/policy/pqal/pqal.h"
#include "shared/wyrerr/wyrerr.h"

namespace prest {

// A handler function made a rest::RestHandler.
class HandlerFunc final : public rest::RestHandler {
 public:
  using Func = std::function<wyrerr::Err(rest::ResponseWriter& w, rest::Request& r)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  wyrerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const override {
    return f_(w, r);
  }

 private:
  Func f_;
};

// The management job-status handler; the QAL it holds is not used.
struct MgmtUpdateJobStatusHandler final : rest::RestHandler {
  explicit MgmtUpdateJobStatusHandler(const pqal::QAL* qal) : QALSession(qal) {}
  wyrerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const override;

  const pqal::QAL* QALSession;
};

struct HTTPRest {
  const pqal::QAL* QALSession = nullptr;
  std::shared_ptr<const rest::RestHandler> MgmtUpdateJobStatus;

  // Builds the routes and the router and serves until Shutdown (then
  // httpcore's server-closed error, at once when Shutdown came first) or
  // until the server cannot listen or accept (that error). The routes use
  // the default instance, not this one.
  wyrerr::Err Do();
};

// A new service object over `qal`; the first one made becomes the default
// instance, whose MgmtUpdateJobStatus serves that route.
std::shared_ptr<HTTPRest> NewHTTPRest(const pqal::QAL& qal);

// Stops listening, closes idle connections and waits, without limit, until
// the requests in progress are answered. Before Do has made its server, it
// is remembered and that Do returns at once.
void Shutdown();

// What Do configures beyond the fixed read (30 s) and write (300 s)
// time-outs. Set before Do.
struct ServerOptions {
  std::string address = ":8080";  // all interfaces
  // A request whose body (chunked or not) is longer is answered 413 before
  // it is routed: bodies are read into memory before any token check.
  std::size_t body_limit = std::size_t{8} << 20;
  // Handlers wait on the database on these threads in turn (httpcore
  // replaces one only when its handler is held up or waits on a peer). A
  // thread waiting on a statement takes no core: on 4, eight agents' job
  // reports ran four at a time and each spent half its time waiting for a
  // thread; the tier list under 64 connections answered half as many
  // requests on 2 as on 4, and no fewer on 8.
  int io_threads = 8;
  // Handlers at once waiting on peers, and others (httpcore's max_workers):
  // the routes marked as calling a peer wait their turn apart.
  int max_workers = 1024;
  // Connections open at once at most; beyond them the one idle the longest
  // is closed to make room. 0: ConnectionCap of the soft limit on open
  // files when Do starts.
  std::size_t max_connections = 0;
  // Bytes that request bodies hold at once, each as its bytes arrive until
  // its answer; a request beyond them is answered 503.
  // Room for 32 bodies of the largest size, far more than the service's
  // callers send at once (their bodies are small JSON), and little beside
  // the process's own few hundred MiB. A fixed figure rather than a share
  // of physical memory: in a container the host's memory is not the
  // service's.
  std::size_t body_memory = std::size_t{256} << 20;
};
void SetServerOptions(ServerOptions options);

// The connections that `open_files` descriptors leave room for. Set aside
// first: the database pool's 150 and about 100 for ZooKeeper, the Kafka
// producers, the profiling listener and files; then each connection counts
// with the three more that an agent call made for it takes.
std::size_t ConnectionCap(std::uint64_t open_files);

// The handlers waiting on peers (agents) that a cap of `connections`
// leaves room for, at most max_workers running and max_queued waiting:
// half of the connections running, a quarter waiting for a turn. Each
// holds its connection for as long as its agent does (up to 300 s), so
// agents that hang leave a quarter of the connections, and the server's
// reserve beyond the cap, to the health probe, the token checks and the
// database routes; the calls beyond are answered 503 at once. Before, the
// peer class could hold 2,048 connections under a cap of 193.
struct PeerBounds {
  int workers = 0;
  std::size_t queued = 0;
};
PeerBounds PeerBoundsWithin(std::size_t connections, int max_workers, std::size_t max_queued);

}  // namespace prest
