#pragma once
// Package-internal operations: the store, the error writer and the
// response buffer that the router hands to a route.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "microservices/common/api/rest/rest.h"

namespace rest::internal {

// The per-request store.
// A cancelable child of `parent`; `*canceled` cancels it while the context lives.
Context Cancelable(const Context& parent,
                   std::optional<std::chrono::system_clock::time_point> deadline,
                   std::atomic<bool>** canceled);
void SetContext(const Request& r, Context ctx);
void ClearStore(const Request& r);
std::size_t StoreSize();

// The error slot of `ctx`: its error, or nullptr when empty or unset.
wyrerr::Err getResponseValue(const Context& ctx);

// Writes the whole error response for a present error.
void setHTTPErrorResponse(ResponseWriter& w, const wyrerr::Err& err);

// What the server's error output receives (standard error unless a test
// sets another sink; nullptr restores it).
void SetServerErrorSink(std::function<void(std::string_view)> sink);
void ServerError(std::string_view text);

// The writer a route is served with, and the answer it made.
class ResponseBuffer final : public ResponseWriter {
 public:
  HeaderMap& Header() override { return live_; }
  std::size_t Write(std::string_view bytes) override;
  std::size_t WriteOwned(std::string&& bytes) override;
  void WriteHeader(int status) override;
  httpcore::Response Finish() &&;

 private:
  void Commit(int status);
  HeaderMap live_;
  bool committed_ = false;
  httpcore::Response res_;
};

// The path as the router cleans it: a leading "/" added, repeated "/", "."
// and ".." resolved, a trailing "/" kept.
std::string CleanRoutePath(std::string_view path);
// True only when CleanRoutePath would return `path` itself; it makes no string.
bool IsCleanRoutePath(std::string_view path);
// A path percent-encoded for a Location header.
std::string EscapePath(std::string_view path);

}  // namespace rest::internal
