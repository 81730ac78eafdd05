// A connection's reading of requests (time-outs, framing, the body and
// buffer held against the memory bound), its hand-over to the runner, and
// the writing of its answers.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "shared/httpcore/internal/session.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "shared/httpcore/internal/frame.h"

namespace httpcore::internal {

using namespace std::chrono_literals;

void Session::Start() {
  boost::system::error_code ec;
  tcp::endpoint ep = socket_.remote_endpoint(ec);
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  remote_ip_ = addr.to_string();
  remote_address_ =
      (addr.is_v6() ? "[" + remote_ip_ + "]" : remote_ip_) + ":" + std::to_string(ep.port());
  loopback_ = addr.is_loopback();
  if (!srv_->Register(this)) {
    Close();
    return;
  }
  WaitRequest();
}

void Session::SetDeadline(TimePoint at) {
  deadline_ = at;
  if (at >= armed_) return;
  armed_ = at;
  timer_.expires_at(at);  // a wait for a later time ends, stale
  timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](beast::error_code ec) {
    self->OnTimer(ec, gen);
  });
}

void Session::OnTimer(beast::error_code ec, uint64_t gen) {
  if (ec || gen != timer_gen_) return;
  armed_ = kNever;
  if (closed_ || deadline_ == kNever) return;
  const TimePoint now = Clock::now();
  if (now < deadline_) {
    SetDeadline(deadline_);
    return;
  }
  if (TimePoint next = NextCheck(now); next > now) {
    SetDeadline(next);
    return;
  }
  // The pending read or write fails; its handler closes the session.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Clock::duration Session::FirstCheck() const {
  const Options& o = srv_->opt;
  Clock::duration first = Clock::duration::max();
  for (auto d : {o.read_timeout, o.header_timeout, o.min_data_rate != 0 ? o.min_rate_grace : 0ms}) {
    if (d.count() > 0) first = std::min<Clock::duration>(first, d);
  }
  return first;
}

Session::TimePoint Session::NextCheck(TimePoint now) const {
  const Options& o = srv_->opt;
  TimePoint next = kNever;
  auto bound = [&](TimePoint from, std::chrono::milliseconds d) {
    if (d.count() > 0) next = std::min(next, from + d);
  };
  switch (phase()) {
    case Phase::kIdle:
      // Between requests a client may wait the whole read time-out; a new
      // connection has the header time-out for its first head.
      bound(waited_, o.read_timeout);
      if (fresh_) bound(waited_, o.header_timeout);
      return next;
    case Phase::kReading:
      bound(waited_, o.read_timeout);
      if (!in_body_) bound(started_, o.header_timeout);
      if (o.min_data_rate != 0) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_);
        if (spent < o.min_rate_grace) {
          bound(started_, o.min_rate_grace);
        } else if (got_ < o.min_data_rate * static_cast<size_t>(spent.count()) / 1000) {
          return now;
        } else {
          next = std::min(next, now + std::chrono::seconds(1));
        }
      }
      return next;
    case Phase::kWriting:
      bound(started_, o.write_timeout);
      return next;
    case Phase::kHandled:
    case Phase::kClosed:
      break;
  }
  return kNever;
}

void Session::BeginRequest(TimePoint now, size_t got) {
  if (!fresh_) started_ = now;
  got_ = got;
  SetPhase(Phase::kReading, started_);
  if (auto first = FirstCheck(); first != Clock::duration::max()) SetDeadline(started_ + first);
}

void Session::WaitRequest() {
  idle_ = true;
  if (srv_->Closed()) {
    Close();
    return;
  }
  const TimePoint now = Clock::now();
  waited_ = now;
  if (fresh_) started_ = now;
  const auto first = FirstCheck();
  SetDeadline(first != Clock::duration::max() ? now + first : kNever);
  parser_.emplace();
  parser_->body_limit(srv_->opt.body_limit);
  parser_->header_limit(static_cast<uint32_t>(srv_->opt.header_limit));
  parser_->eager(false);
  parser_->get().body().tally = &body_held_;
  in_body_ = false;
  // A long header grew the buffer: it goes back to its first size.
  if (buf_.capacity() > kReadChunk && buf_.size() <= kReadChunk) {
    buf_.shrink_to_fit();
    HoldBuffer();
  }
  if (buf_.size() > 0) {  // a pipelined request is already here
    idle_ = false;
    BeginRequest(now, buf_.size());
    Parse();
    return;
  }
  SetPhase(Phase::kIdle, now);
  Read(kReadChunk);
}

bool Session::HoldBuffer() {
  return buffer_held_.Set(buf_.capacity() > kReadChunk ? buf_.capacity() - kReadChunk : 0);
}

void Session::Read(size_t size) {
  auto space = buf_.prepare(size);
  if (!HoldBuffer()) {
    ReadFailed(CountedBody::NoRoom());
    return;
  }
  socket_.async_read_some(
      space, [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Session::OnRead(beast::error_code ec, size_t n) {
  if (closed_) return;  // closed while idle, the bytes already on their way
  if (idle_) {
    idle_ = false;
    BeginRequest(Clock::now(), n);
  } else {
    got_ += n;
  }
  buf_.commit(n);
  if (ec == net::error::eof) {
    if (!parser_->got_some()) {
      Close();  // the peer went away between requests
      return;
    }
    ec = {};
    parser_->put_eof(ec);
    if (ec) {
      ReadFailed(ec);
      return;
    }
  } else if (ec) {
    Close();  // the peer went away or the time-out struck
    return;
  }
  Parse();
}

void Session::Parse() {
  for (;;) {
    if (in_body_ ? parser_->is_done() : parser_->is_header_done()) break;
    if (buf_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (!ec && used > 0) continue;
      if (ec && ec != http::error::need_more) {
        ReadFailed(ec);
        return;
      }
    }
    size_t size = beast::read_size(buf_, 65536);
    if (size == 0) {
      ReadFailed(http::error::buffer_overflow);
      return;
    }
    Read(size);
    return;
  }
  if (in_body_) {
    Dispatch();
    return;
  }
  if (!FramingSound()) {
    ReadFailed(http::error::bad_transfer_encoding);
    return;
  }
  // Refused from the header, before the client is asked for the body, when
  // the room left now could not take it; nothing is held for it until its
  // bytes come.
  if (auto length = parser_->content_length();
      length && !srv_->memory.Fits(static_cast<size_t>(*length))) {
    ReadFailed(CountedBody::NoRoom());
    return;
  }
  in_body_ = true;
  parser_->eager(true);
  if (beast::iequals(parser_->get()[http::field::expect], "100-continue") && !parser_->is_done()) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) {
                         self->Close();
                         return;
                       }
                       self->Parse();
                     });
    return;
  }
  Parse();
}

bool Session::FramingSound() const {
  auto fields = parser_->get().equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return true;
  if (!parser_->chunked()) return false;
  int chunked = 0;
  for (auto f = fields.first; f != fields.second; ++f) {
    beast::string_view v = f->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      beast::string_view coding = v.substr(0, comma);
      v = comma == beast::string_view::npos ? beast::string_view() : v.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (beast::iequals(coding, "chunked")) ++chunked;
    }
  }
  return chunked == 1;
}

void Session::ReadFailed(beast::error_code ec) {
  static const auto& kHttpCategory = http::make_error_code(http::error::end_of_stream).category();
  const bool no_room = ec == CountedBody::NoRoom();
  if (!no_room && (ec.category() != kHttpCategory || ec == http::error::end_of_stream ||
                   ec == http::error::partial_message)) {
    Close();  // the peer went away or the time-out struck
    return;
  }
  // Nothing more is read: what the request held goes before the answer,
  // which a client may take its time to read.
  Drop();
  Response r;
  if (no_room) {
    r.status = 503;
    r.body = "503 Service Unavailable";
  } else if (ec == http::error::body_limit) {
    r.status = 413;
    r.body = "413 Request Entity Too Large";
  } else if (ec == http::error::header_limit) {
    r.status = 431;
    r.body = "431 Request Header Fields Too Large";
  } else {
    r.status = 400;
    r.body = "400 Bad Request";
  }
  keep_alive_ = false;
  Write(std::move(r), /*keep=*/false);
}

void Session::Dispatch() {
  deadline_ = kNever;  // a handler takes as long as it takes
  SetPhase(Phase::kHandled, {});
  fresh_ = false;
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.body = std::move(msg.body().text);
  req.remote_address = remote_address_;
  req.remote_ip = remote_ip_;
  req.remote_is_loopback = loopback_;
  req.version = msg.version();
  keep_alive_ = msg.keep_alive();
  parser_.reset();
  const int fd = socket_.native_handle();
  const bool interim_ok = req.version >= 11;
  switch (srv_->runner.Admit(fd, interim_ok)) {
    case Runner::Admitted::kRun:
      // The handler is over when Run returns: writing is I/O like any
      // other. Counted as running while the answer was sent, short
      // handlers overlapped far more often, and every overlap started
      // another I/O thread.
      Answer(Run(req));
      return;
    case Runner::Admitted::kQueue:
      // It runs when a handler ends, outside this session's strand; the
      // answer goes back to the session's own.
      if (srv_->runner.Enqueue([self = shared_from_this(), req = std::move(req), fd, interim_ok] {
            Runner& runner = self->srv_->runner;
            runner.Begin(fd, interim_ok);
            Outcome out;
            if (Runner::ClientGone(fd, interim_ok)) {
              runner.End();
              out.abandon = true;
            } else {
              out = self->Run(req);
            }
            net::post(self->Executor(),
                      [self, out = std::move(out)]() mutable { self->Answer(std::move(out)); });
          })) {
        return;
      }
      break;
    case Runner::Admitted::kRefused:
      break;
  }
  Write(Unavailable(), /*keep=*/false);
}

Session::Outcome Session::Run(const Request& req) {
  Outcome out;
  try {
    out.res = srv_->handler(req);
  } catch (const AbandonRequest&) {
    out.abandon = true;
  } catch (...) {
    out.res = Response{500, {}, "500 Internal Server Error"};
    out.keep = false;
  }
  switch (srv_->runner.End()) {
    case Runner::Turn::kRefused:
      out.res = Unavailable();
      out.keep = false;
      break;
    case Runner::Turn::kGone:
      out.abandon = true;
      break;
    case Runner::Turn::kOther:
    case Runner::Turn::kPeer:
      break;
  }
  return out;
}

void Session::Answer(Outcome out) {
  if (out.abandon) {
    Close();
    return;
  }
  Write(std::move(out.res), out.keep);
}

void Session::Write(Response r, bool keep_wanted) {
  body_held_.Set(0);  // the handler is done with the body
  bool keep = keep_wanted && keep_alive_ && !srv_->Closed();
  if (!internal::FrameResponse(r, keep, head_, body_)) {
    // A status no status line can carry: the handler failed.
    keep = false;
    Response failed{500, {}, "500 Internal Server Error"};
    internal::FrameResponse(failed, keep, head_, body_);
  }
  keep_alive_ = keep;
  started_ = Clock::now();
  SetPhase(Phase::kWriting, started_);
  SetDeadline(srv_->opt.write_timeout.count() > 0 ? started_ + srv_->opt.write_timeout : kNever);
  std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_)};
  net::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
    std::string().swap(self->body_);
    if (ec || !self->keep_alive_) {
      self->Close();
      return;
    }
    self->WaitRequest();
  });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  SetPhase(Phase::kClosed, {});
  timer_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
  srv_->ConnectionClosed();
  // The read buffer stays until the session goes: a cancelled read may
  // still name it.
  parser_.reset();
  body_held_.Set(0);
}

void Session::Drop() {
  parser_.reset();
  body_held_.Set(0);
  buf_.clear();
  buf_.shrink_to_fit();
  HoldBuffer();
}

}  // namespace httpcore::internal
