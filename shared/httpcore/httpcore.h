#pragma once
// The HTTP server core: listens on one TCP address, reads each request
// whole under a read time-out, runs the handler on the I/O thread that read
// it and writes the answer under a write time-out. Before a handler starts,
// another thread is started when none would be left free; it serves the
// I/O while fewer than io_threads of the threads serving it are free or in
// a handler younger than 20 ms, so handlers may block for minutes without
// holding up other connections for longer than that, and handlers that
// wait briefly (a database statement) take turns on io_threads threads
// instead of each adding a thread.
//
// Handlers are bounded in two classes of max_workers each: those that wait
// on a peer and the others. A handler joins the first by calling
// AwaitPeerTurn before it calls the peer, after its own quick checks; from
// then on its thread counts as held up. Neither class waits behind the
// other, so a peer that never answers cannot keep the health probe, a
// refused token or a database read from running. A request beyond
// max_workers running others waits in a bounded queue; a handler beyond
// max_workers waiting on peers waits for its turn in AwaitPeerTurn. A
// request that finds its queue full, or no thread to run on, is answered
// 503 and its connection closed; one whose client has closed the
// connection (both ways, or reset it) by its turn is dropped without
// running (the peer is not called). A client that only shut down its
// sending side is answered; it may get a 100 Continue before the answer,
// sent to tell the two apart. A request whose body length is not certain (a Transfer-Encoding
// that does not end in chunked, both framings, two lengths) is answered 400
// and its connection closed: the rest could be read as another request.
// Shutdown is graceful: the listener closes, idle keep-alive connections
// close, and requests in progress finish.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/wyrerr/wyrerr.h"

namespace httpcore {

namespace detail {
class ServerImpl;
}  // namespace detail

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;     // in arrival order
  std::string body;
  std::string remote_address;  // "ip:port" ("[ip]:port" for IPv6)
  std::string remote_ip;
  bool remote_is_loopback = false;
  unsigned version = 11;  // 11 for HTTP/1.1, 10 for HTTP/1.0

  // First value of a header, name matched without regard to letter case;
  // empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// Thrown by a handler that must not answer: its connection closes without a
// response. Any other exception is answered 500.
class AbandonRequest : public std::exception {
 public:
  const char* what() const noexcept override { return "request abandoned"; }
};

struct Options {
  // "host:port"; an empty host listens on all interfaces, port 0 on a free one.
  std::string address = ":8080";
  // From the start of waiting for a request to its last byte (also bounds an
  // idle keep-alive connection). Zero: none.
  std::chrono::milliseconds read_timeout{0};
  // From the start of writing an answer to its end; the handler's time is
  // not counted. Zero: none.
  std::chrono::milliseconds write_timeout{0};
  // I/O threads that always run; the ones started beside them while
  // handlers run end after worker_idle_timeout without work.
  int io_threads = 2;
  // Handlers running at once at most, in each class (see above).
  int max_workers = 1024;
  // Requests waiting for their turn at most, in each class, beyond the
  // running ones.
  size_t max_queued = 1024;
  // The bounds of the class waiting on peers instead, when not 0. Its
  // handlers hold their connections for as long as a peer keeps them: a
  // server with max_connections keeps them well inside it, so that hung
  // peers alone never hold every connection.
  int max_peer_workers = 0;
  size_t max_peer_queued = 0;
  std::chrono::milliseconds worker_idle_timeout{30000};
  size_t body_limit = 64u << 20;
  size_t header_limit = 1u << 20;
  // From the start of a request (its first byte; on a new connection, its
  // accept) to the end of its head. Zero: read_timeout alone.
  std::chrono::milliseconds header_timeout{10000};
  // A request (head and body) whose bytes, from its start, come in slower
  // than this on average once min_rate_grace has passed is cut off, as one
  // that outlasts read_timeout is. Bytes a second; 0: none.
  size_t min_data_rate = 240;
  std::chrono::milliseconds min_rate_grace{5000};
  // Connections open at once at most; 0: no cap. A new one beyond it closes
  // the connection idle the longest (kept alive between requests, or not
  // yet sent a byte). When none is idle it takes one of the slots in
  // reserve; when they are taken too, it closes the connection whose
  // request has been arriving the longest (the slowest incomplete one), or
  // whose answer has been going out for longer than min_rate_grace, oldest
  // first. Only when every connection holds a request being handled is the
  // new one closed at once. So a fresh connection (a health probe) is read
  // even when handlers or slow clients hold all the others.
  size_t max_connections = 0;
  size_t reserved_connections = 8;
  // Bytes that requests may hold at once in their bodies (the buffer as
  // it grows with the bytes that arrive, until the answer) and in read
  // buffers grown beyond their first 4 KiB (a long header); 0: no bound. A
  // body announced beyond the room left is refused from its header (503);
  // one that outgrows it is refused when it does.
  size_t body_memory = 0;
};

// Called by a handler, on the thread that runs it, before it calls a peer
// that may not answer for minutes (an agent, another service): the handler
// counts among those waiting on peers from now to its end, and waits for
// its turn when max_workers of them already do. False when it must not
// call the peer: its queue was full (the server answers 503 and closes the
// connection, whatever the handler writes) or its client closed the
// connection while it waited (the connection closes unanswered). True at
// once when called again, or outside a handler of this server core.
bool AwaitPeerTurn();

// The result of Serve after Shutdown.
wyrerr::Err ErrServerClosed();
bool IsServerClosed(const wyrerr::Err& err);

class Server {
 public:
  Server(Options options, Handler handler);
  ~Server();  // shuts down when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener (Serve does it when not done yet); an error when the
  // address cannot be bound.
  wyrerr::Err Listen();
  // The bound port once listening, else 0.
  int Port() const;
  // Serves until Shutdown (then ErrServerClosed, also when Shutdown came
  // first) or until the listener fails (that error).
  wyrerr::Err Serve();
  // Stops accepting, closes idle connections and returns when every
  // request in progress has been answered. Later calls return at once.
  void Shutdown();

 private:
  std::shared_ptr<detail::ServerImpl> impl_;
};

}  // namespace httpcore
