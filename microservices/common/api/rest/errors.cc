// Error responses, the response buffer and the server's error output.

#include <cstdio>
#include <mutex>

#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qlog/qlog.h"

namespace rest {
namespace {

// Holds the response side of serving: headers matched without regard to ASCII case, status texts,
// error responses, and a buffer that collects a route's answer. An error response sets its
// headers, then the status, then the body, and that order matters because ResponseBuffer copies
// the live headers when the first status or body byte arrives. Server error texts go separately to
// one process-wide sink or to standard error.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Guards g_sink and stays locked while the sink runs, so a sink must not call ServerError or
// SetServerErrorSink itself.
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

}  // namespace

// Returns the first match as a view into the stored value, so use it before the map changes. A
// missing header and an empty one look the same.
std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

// Removes every field of that name, whatever its case, before adding one; Add keeps the existing
// ones, as repeated headers need.
void HeaderMap::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderMap::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // A code without an entry, such as 599, gives empty text, which ResponseLogger prints as
    // "599()".
    default:
      return "";
  }
}

namespace internal {

// Expects a non-null error, because the last branch calls it directly. An error with its own code
// sets status and body, a peer's error passes on the peer's body, and anything else is answered
// with 500.
void setHTTPErrorResponse(ResponseWriter& w, const wyrerr::Err& err) {
  HeaderMap& h = w.Header();
  h.Set("Content-Type", "application/json; charset=UTF-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // A length the handler set for its own body would not fit the error body written here.
  h.Del("Content-Length");
  int status = 500;
  std::string body;
  if (const wyrerr::ErrorT* coded = wyrerr::AsErrorT(err)) {
    status = coded->Code().GetHTTPError();
    ErrResponse res;
    coded->PopulateRestError(res.Err);
    body = jsoncodec::Encode(res);
  } else if (const wyrerr::PeerServiceErrorT* peer = wyrerr::AsPeer(err)) {
    status = peer->GetHTTPError();
    // A peer's failure must not read as a success or a redirect.
    if (status < 400 || status > 599) status = 502;
    body = peer->PeerError();
  } else {
    const std::string text = err->Error();
    qlog::LogFields{qlog::kModRest, qlog::kOpHandler, err}.Debugf(
        "ErrorHandler: default - ErrUnknown: %s", text);
    ErrResponse res;
    res.Err.Code = "ErrInternalError";
    res.Err.Message = text;
    body = jsoncodec::Encode(res);
  }
  body += '\n';
  w.WriteHeader(status);
  w.Write(body);
}

void SetServerErrorSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = std::move(sink);
}

void ServerError(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  if (g_sink) {
    g_sink(text);
    return;
  }
  // The view need not end in a NUL, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

std::size_t ResponseBuffer::Write(std::string_view bytes) {
  // Body bytes without an earlier WriteHeader imply status 200 and freeze the headers.
  if (!committed_) Commit(200);
  res_.body.append(bytes);
  return bytes.size();
}

// Takes over the string's storage when the body is still empty, which saves a copy; otherwise it
// appends like Write.
std::size_t ResponseBuffer::WriteOwned(std::string&& bytes) {
  if (!res_.body.empty()) return Write(bytes);
  if (!committed_) Commit(200);
  res_.body = std::move(bytes);
  return res_.body.size();
}

// The first status stands; later calls do nothing.
void ResponseBuffer::WriteHeader(int status) {
  if (!committed_) Commit(status);
}

// Takes a copy of the headers, so a change made through Header() afterwards no longer reaches the
// response. Callers check committed_ first, so this runs once per answer.
void ResponseBuffer::Commit(int status) {
  committed_ = true;
  res_.status = status;
  res_.headers = live_.All();
}

// A handler that wrote nothing still answers 200 with the headers it set. The response is moved
// out, so the buffer is spent afterwards.
httpcore::Response ResponseBuffer::Finish() && {
  if (!committed_) Commit(200);
  return std::move(res_);
}

}  // namespace internal
}  // namespace rest
