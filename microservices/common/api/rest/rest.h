#pragma once
// The REST framework over the HTTP server core: the request and response
// writer that handlers see, the router, the request context with its error
// slot kept in a per-request store, the adapters every route is wrapped in
// (WithContext, Logger, ContextErrorAdapter, ValidateAuthToken,
// ErrorHandler) and the error responses.
//
// A route's handler is composed once by Adapt. A request that meets a broken
// invariant ("Can't find ctx") or any exception in its chain is not answered:
// the connection closes, the text goes to standard error and the request's
// store entry is removed all the same.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "shared/httpcore/httpcore.h"
#include "shared/wyrerr/wyrerr.h"
#include "shared/wyrrec/wyrrec.h"

namespace rest {

namespace internal {
struct ContextSlot;
}  // namespace internal

// ---- the request context ----

// Value key types: a key is its type and its text, so keys of different
// types never collide.
struct CtxKeyT {
  std::string text;
};
struct keystr {
  std::string text;
};
inline const CtxKeyT RestCtxKeyError{"RestCtxKeyError"};

// The store's key: the value 2 of the framework's own integer key type.
enum key : int {};
inline constexpr key ctxKey{2};

// An immutable chain of values with cancellation and an optional deadline.
// The error slot (CtxKeyT) holds only error values, so that a slot holding
// anything else cannot arise.
class Context {
 public:
  Context();  // the background context
  Context WithValue(const CtxKeyT& k, wyrerr::Err value) const;
  Context WithValue(const keystr& k, std::string value) const;
  // The value added last under the key; nullptr when none was.
  const wyrerr::Err* Value(const CtxKeyT& k) const;
  const std::string* Value(const keystr& k) const;
  std::optional<std::chrono::system_clock::time_point> Deadline() const;
  // nullptr, "context canceled" or "context deadline exceeded".
  wyrerr::Err Err() const;
  std::string String() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend struct internal::ContextSlot;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context&, std::chrono::system_clock::time_point);
  std::shared_ptr<const Node> node_;  // nullptr: the background context
};

std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       std::chrono::system_clock::time_point at);

// ---- request and response ----

// Header fields of an answer: names compared without regard to letter case.
class HeaderMap {
 public:
  std::string_view Get(std::string_view name) const;   // first value; empty when absent
  void Set(std::string_view name, std::string value);  // replaces every value
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const httpcore::Headers& All() const { return fields_; }

 private:
  httpcore::Headers fields_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header table; changes after the first Write or WriteHeader are not sent.
  virtual HeaderMap& Header() = 0;
  // The first Write without WriteHeader implies status 200.
  virtual std::size_t Write(std::string_view bytes) = 0;
  // As Write; a writer that holds the answer whole may keep `bytes`' buffer
  // instead of copying it (a large answer is then not copied into fresh
  // memory).
  virtual std::size_t WriteOwned(std::string&& bytes) { return Write(std::string_view(bytes)); }
  // The first call fixes the status and the headers; later ones are ignored.
  virtual void WriteHeader(int status) = 0;
};

class Request final : public qjwtclient::TokenRequest {
 public:
  explicit Request(const httpcore::Request& raw);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // False when the target is no request target (a bad percent escape).
  bool valid() const { return valid_; }
  const std::string& Method() const { return raw_.method; }
  // The path, percent-decoded: what the router matches.
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }
  bool HasQuery() const { return has_query_; }
  // Path and query exactly as received; also the URL the permission check reads.
  const std::string& RequestURI() const { return raw_.target; }
  const std::string& URL() const { return raw_.target; }
  std::string Proto() const;
  std::string_view Header(std::string_view name) const override { return raw_.Header(name); }
  const httpcore::Headers& Headers() const { return raw_.headers; }
  std::string_view Host() const { return raw_.Header("Host"); }
  // The body; empty once a form-encoded or multipart body has been read as the form.
  std::string_view Body() const { return body_consumed_ ? std::string_view() : raw_.body; }
  std::size_t ContentLength() const { return raw_.body.size(); }
  // "ip:port" ("[ip]:port" for IPv6) and the address alone.
  const std::string& RemoteAddr() const { return raw_.remote_address; }
  const std::string& RemoteHost() const { return raw_.remote_ip; }

  // Reads the form once: the values of a body whose media type is
  // application/x-www-form-urlencoded or multipart/form-data (any letter
  // case, with parameters), then those of the query.
  void ParseForm();
  std::string_view FormValue(std::string_view name) override;
  const std::vector<std::pair<std::string, std::string>>& Form();

  const httpcore::Request& Raw() const { return raw_; }

 private:
  friend struct internal::ContextSlot;
  const httpcore::Request& raw_;
  std::string path_;
  std::string_view raw_query_;
  bool has_query_ = false;
  bool valid_ = true;
  bool form_parsed_ = false;
  bool body_consumed_ = false;
  std::vector<std::pair<std::string, std::string>> form_;
  // The request's store entry: its current context, set by the chain on
  // the thread that serves the request.
  mutable std::optional<Context> ctx_;
};

// ---- handlers, routes, router ----

using Handler = std::function<void(ResponseWriter& w, Request& r)>;
using Adapter = std::function<Handler(Handler)>;

// A handler that reports its failure by returning it; ErrorHandler answers it.
class RestHandler {
 public:
  virtual ~RestHandler() = default;
  virtual wyrerr::Err ServeHTTP(ResponseWriter& w, Request& r) const = 0;
};

struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;  // the exact path
  ::rest::Handler Handler;
};

// Answers each request by its route; see NewRouter.
class Router {
 public:
  httpcore::Response Serve(const httpcore::Request& request) const;
  httpcore::Response operator()(const httpcore::Request& request) const { return Serve(request); }

 private:
  friend Router NewRouter(std::vector<Route> routes);
  struct Table;
  std::shared_ptr<const Table> table_;
};

// The router over `routes` (registered in list order), with strict slash
// matching. In this order: a path that is not clean (doubled slash, "." or
// "..") is answered 301 to the cleaned path with the query kept; a path that
// matches a route (also with one trailing slash more or less) with another
// method 405 with an empty body; one that differs from a route's only by the
// trailing slash 301 to the route's path; one that matches nothing 404 "404
// page not found"; otherwise the first matching route serves it. These own
// answers run no adapter and write no log line.
Router NewRouter(std::vector<Route> routes);

// The chain: the first adapter wraps `handler`, each next one the result
// (so the last runs first); the whole is wrapped once more so that the
// request's store entry is removed when the request ends, by any path.
Handler Adapt(Handler handler, const std::vector<Adapter>& adapters);

// ---- the request's context ----

// The context in the request's store entry; wyrerr::InvariantError "Can't find ctx"
// without one.
Context GetContext(const Request& r);
// Stores a context derived from the request's with `err` in its error slot.
void SetRestHandlerError(const Request& r, wyrerr::Err err);

// ---- adapters ----

Handler WithContext(Handler h);
Handler Logger(Handler h);
Handler ContextErrorAdapter(Handler h);
Handler ValidateAuthToken(Handler h);
Handler ErrorHandler(std::shared_ptr<const RestHandler> h);

// A writer that logs each status set through it, "http status=%v(%s)".
class ResponseLogger final : public ResponseWriter {
 public:
  explicit ResponseLogger(ResponseWriter& wrapped) : w(wrapped) {}
  HeaderMap& Header() override { return w.Header(); }
  std::size_t Write(std::string_view bytes) override { return w.Write(bytes); }
  std::size_t WriteOwned(std::string&& bytes) override { return w.WriteOwned(std::move(bytes)); }
  void WriteHeader(int status) override;

  ResponseWriter& w;
};

// ---- error responses ----

// The body of every error response.
struct ErrResponse {
  wyrerr::RestErrorT Err;
  WYR_RECORD(ErrResponse, WYR_KEY(Err, "error"));
};

// The standard reason phrase of a status ("Unauthorized"); empty when unknown.
std::string_view StatusText(int status);

}  // namespace rest
