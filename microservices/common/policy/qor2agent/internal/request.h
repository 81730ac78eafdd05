#pragma once
// The one request pattern of every agent operation: address, POST with one
// Content-Type, the debug line, send, read, status test. Each operation
// gives its messages; the failures map to the three agent codes, a status
// from 300 to 599 to the agent's status and body.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/httpclient/httpclient.h"
#include "shared/qlog/qlog.h"
#include "shared/wyrerr/wyrerr.h"

namespace qor2agent::internal {

// A failure's message and log level; with `with_cause` the cause's text
// follows the message (which then ends in e.g. "with error "). Without
// `logged` the operation writes a line of its own instead.
struct Msg {
  std::string text;
  qlog::Level level = qlog::Level::kDebug;
  bool with_cause = false;
  bool logged = true;
};

struct Request {
  std::string_view host;  // as the agent row or the caller gives it
  std::string_view path;  // begins with "/"
  std::string_view content_type;
  std::string_view body;
  httpclient::PostOptions post;
  // The level of "request URL %s, body_length = %d\n"; none: not written.
  std::optional<qlog::Level> url_line = qlog::Level::kDebug;
  Msg build;  // no request (a host that is refused, a URL that does not parse)
  Msg send;   // no reply header (connect, TLS, time-out)
  Msg read;   // the reply body could not be read
  // Logged at error for a status from 300 to 599.
  std::function<std::string(int status)> status_line;
  // False: every status is returned; the operation judges it.
  bool judge_status = true;
};

// The reply of a request that passed; the agent code's ErrorT or the peer
// error otherwise.
wyrerr::Result<httpclient::Reply> Do(const Request& r);

// A status the request pattern counts as the agent's failure.
inline bool FailureStatus(int status) { return status >= 300 && status <= 599; }

// One line at `level` (error, warning, info or debug).
void Log(qlog::Level level, std::string_view msg, const wyrerr::Err& err = nullptr,
         qlog::SourceLocation site = qlog::SourceLocation::current());

// The coded error of `m`, logged at its level.
wyrerr::Err Failed(const wyrerr::ErrorCodeT& code, const Msg& m, const wyrerr::Err& cause,
                   qlog::SourceLocation site = qlog::SourceLocation::current());

}  // namespace qor2agent::internal
