#pragma once
// One connection: its request read under the time-outs and the bounds,
// handed to the runner, and its answer written.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/httpcore/internal/bounds.h"
#include "shared/httpcore/internal/server.h"

namespace httpcore::internal {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<detail::ServerImpl> srv, tcp::socket socket)
      : srv_(std::move(srv)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        body_held_(srv_->memory),
        buffer_held_(srv_->memory) {}
  ~Session() {
    if (!closed_) srv_->ConnectionClosed();
    srv_->Unregister(this);
  }

  void Start();

  // Runs on the session's strand.
  void CloseIfIdle() {
    if (idle_) Close();
  }

  // What the connection does, for the choice of one to close to make room.
  enum class Phase : int { kIdle, kReading, kHandled, kWriting, kClosed };
  // Read anywhere.
  Phase phase() const { return static_cast<Phase>(phase_.load(std::memory_order_relaxed)); }
  // When it began to wait (kIdle), its request began to arrive (kReading) or
  // its answer to go out (kWriting), in the steady clock's ticks.
  std::int64_t Since() const { return since_.load(std::memory_order_relaxed); }
  // Chosen to make room: not chosen again until Reclaim has run.
  bool Reclaiming() const { return reclaiming_.load(std::memory_order_relaxed); }
  bool MarkReclaimed() { return !reclaiming_.exchange(true, std::memory_order_relaxed); }
  // On the session's strand, after MarkReclaimed: closes the connection
  // unless it has left the phase it was chosen in meanwhile (a request has
  // begun to arrive, or the one read is being handled).
  void Reclaim(Phase chosen) {
    if (!closed_ && phase() == chosen) Close();
    reclaiming_.store(false, std::memory_order_relaxed);
  }

  net::any_io_executor Executor() { return socket_.get_executor(); }

 private:
  using TimePoint = Clock::time_point;
  static constexpr TimePoint kNever = TimePoint::max();
  // What the read buffer holds at first, and goes back to after a request
  // that grew it.
  static constexpr size_t kReadChunk = 4096;

  // The connection's one timer: a deadline that moves with each phase. The
  // timer is armed again only for a deadline sooner than the one it waits
  // for; a later one is found when it fires. A phase's deadline is when its
  // bounds are first looked at (FirstCheck from its start), and NextCheck
  // then says when they are next, so that a client whose requests come
  // and go quickly arms the timer once in that span, not at each request.
  void SetDeadline(TimePoint at);
  void OnTimer(beast::error_code ec, uint64_t gen);
  // The shortest of the read time-outs and the rate's grace; kNever-like
  // (max) when there is none.
  Clock::duration FirstCheck() const;
  // When the phase's bounds are next looked at; `now` or earlier when one
  // is broken (the connection is cut off).
  TimePoint NextCheck(TimePoint now) const;
  void SetPhase(Phase p, TimePoint since) {
    phase_.store(static_cast<int>(p), std::memory_order_relaxed);
    since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The first bytes of a request have come (`got` of them).
  void BeginRequest(TimePoint now, size_t got);
  void WaitRequest();

  // The read buffer's growth beyond its first kReadChunk bytes is held
  // against the bound.
  bool HoldBuffer();
  void Read(size_t size);
  void OnRead(beast::error_code ec, size_t n);

  // Feeds what has arrived to the parser: first up to the end of the
  // header, then (after a 100 Continue when asked for) the body.
  void Parse();

  // A Transfer-Encoding whose last coding is not chunked leaves the body's
  // length unknown (the parser reads no body then), and chunked applied
  // twice is not a framing either: what follows would be read as another
  // request.
  bool FramingSound() const;
  void ReadFailed(beast::error_code ec);
  void Dispatch();

  static Response Unavailable() { return Response{503, {}, "503 Service Unavailable"}; }

  struct Outcome {
    Response res;
    bool keep = true;
    bool abandon = false;
  };

  // The handler, between the runner's Begin and End.
  Outcome Run(const Request& req);
  void Answer(Outcome out);

  // The write time-out starts here: a handler that waited out a peer's own
  // time-out still gets its answer to the client.
  void Write(Response r, bool keep_wanted);
  void Close();

  // The request being read, and the read buffer, freed and no longer held.
  void Drop();

  std::shared_ptr<detail::ServerImpl> srv_;
  tcp::socket socket_;
  net::steady_timer timer_;
  TimePoint deadline_ = kNever;  // of the phase in progress
  TimePoint armed_ = kNever;     // what the timer waits for
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<CountedBody>> parser_;
  bool in_body_ = false;
  std::string head_, body_;
  std::string remote_ip_, remote_address_;
  bool loopback_ = false;
  bool idle_ = true;
  bool closed_ = false;
  bool keep_alive_ = true;
  TimePoint waited_{};   // began to wait for the request (on a new connection, its accept)
  TimePoint started_{};  // the request began to arrive, or its answer to go out
  size_t got_ = 0;       // bytes of the request that have come
  bool fresh_ = true;    // no request read yet
  std::atomic<int> phase_{static_cast<int>(Phase::kIdle)};
  std::atomic<std::int64_t> since_{0};
  std::atomic<bool> reclaiming_{false};
  Tally body_held_;    // the body's buffer
  Tally buffer_held_;  // buf_ beyond kReadChunk
};

}  // namespace httpcore::internal
