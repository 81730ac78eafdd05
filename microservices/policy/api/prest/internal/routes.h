#pragma once
// The route tables as data, the package route list built from them, and the
// seams the package's tests use.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "microservices/common/api/rest/rest.h"
#include "microservices/policy/api/prest/prest.h"
#include "shared/wyrerr/wyrerr.h"

namespace prest::internal {

// The adapter chains; see Adapters() in routes.cc for their adapters.
enum class Chain { A, B, C, D };

using PlainFn = void (*)(rest::ResponseWriter&, rest::Request&);
using ErrFn = wyrerr::Err (*)(rest::ResponseWriter&, rest::Request&);

// A row's handler: a plain function, an error-returning one, or (route 25)
// the default instance's MgmtUpdateJobStatus.
struct HandlerRef {
  enum class Kind { kPlain, kErr, kDefaultInstance };
  constexpr HandlerRef(std::string_view n, PlainFn f) : name(n), kind(Kind::kPlain), plain(f) {}
  constexpr HandlerRef(std::string_view n, ErrFn f) : name(n), kind(Kind::kErr), err(f) {}
  static constexpr HandlerRef DefaultInstance(std::string_view n) {
    HandlerRef h(n, static_cast<ErrFn>(nullptr));
    h.kind = Kind::kDefaultInstance;
    return h;
  }

  std::string_view name;
  Kind kind;
  PlainFn plain = nullptr;
  ErrFn err = nullptr;
};

struct RouteRow {
  std::string_view name;
  std::string_view method;
  std::string_view pattern;
  HandlerRef handler;
  Chain chain;
  bool eh;  // the handler returns its error; ErrorHandler wraps it
  // The handler may call a peer (an agent, the data or metadata service).
  // It waits for its turn among the requests waiting on peers just before
  // its first call (peerturn, which the server installs), after its own
  // checks, so that a peer that does not answer never holds up the routes
  // that need none, nor a request that fails those checks.
  bool peer = false;
};

std::span<const RouteRow> UserRoutes();    // 44 rows
std::span<const RouteRow> ServerRoutes();  // 7 rows

// The package route list.
void routesInit();
std::vector<rest::Route> addUserRoutes(std::vector<rest::Route> list);
std::vector<rest::Route> addServerRoutes(std::vector<rest::Route> list);
const std::vector<rest::Route>& RouteList();

// Tests only: the handler a row gets when the list is next built, by route
// name; a +EH row takes only a RestHandler. Reset drops every swap.
void SwapHandlerForTest(std::string_view route, rest::Handler plain);
void SwapHandlerForTest(std::string_view route, std::shared_ptr<const rest::RestHandler> h);
void ResetHandlersForTest();

// The default instance (nullptr before the first NewHTTPRest).
std::shared_ptr<HTTPRest> DefaultInstance();

// Tests only: the port Do's server listens on, once it does (nullopt after
// `wait`); and the package's state back to load time (no default instance,
// no server, no remembered Shutdown, default options).
std::optional<int> WaitListeningForTest(std::chrono::milliseconds wait);
void ResetForTest();

}  // namespace prest::internal
