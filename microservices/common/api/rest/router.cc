// The router: exact paths, strict slashes, its own 301, 404 and 405 answers;
// and the boundary where a request's chain is run.

#include <exception>
#include <unordered_map>

#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/policyrules/policyrules.h"

namespace rest {

namespace internal {

// Walks the elements without building a string, and refuses an empty one, "." or "..". For "/a//b"
// it passes "a", then meets an empty element and returns false. It must agree with CleanRoutePath,
// because Serve skips the cleaning when this returns true.
bool IsCleanRoutePath(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path[0] != '/') return false;
  std::string_view body = path.substr(1);
  if (body.ends_with('/')) body.remove_suffix(1);  // the one trailing "/" a route may have
  for (;;) {
    std::size_t slash = body.find('/');
    std::string_view element = body.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    body.remove_prefix(slash + 1);
  }
}

std::string CleanRoutePath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = policyrules::CleanPath(p);
  // Puts back the trailing slash the input had, so "/a//b/" becomes "/a/b/"; the root is left out,
  // or "//" would not come out as "/".
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // As a signed char, a byte above 0x7F could be negative and c >> 4 would index outside kHex.
    // Byte 0x0D gives "%0D".
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
          keep = true;
          break;
        default:
          break;
      }
    }
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace internal

// by_path maps both spellings of a pattern, with and without the trailing slash, to indexes into
// routes, so a lookup needs a single find.
struct Router::Table {
  struct Match {
    std::size_t route;
    bool exact;  // false: the path differs by its trailing slash
  };
  std::vector<Route> routes;
  std::unordered_map<std::string, std::vector<Match>> by_path;
};

Router NewRouter(std::vector<Route> routes) {
  auto t = std::make_shared<Router::Table>();
  t->routes = std::move(routes);
  for (std::size_t i = 0; i < t->routes.size(); ++i) {
    const std::string& p = t->routes[i].Pattern;
    t->by_path[p].push_back({i, true});
    std::string other = p.ends_with('/') ? p.substr(0, p.size() - 1) : p + "/";
    // The pattern "/" has no other spelling: dropping its slash leaves an empty string, which is
    // not entered.
    if (!other.empty()) t->by_path[other].push_back({i, false});
  }
  Router r;
  r.table_ = std::move(t);
  return r;
}

namespace {

httpcore::Response Redirect(const Request& r, std::string_view path) {
  std::string location = internal::EscapePath(path);
  // Asks whether there was a "?" and not whether the query has text, so "/a//b?" redirects to
  // "/a/b?". The raw query is appended as it came, without a second escaping.
  if (r.HasQuery()) {
    location += '?';
    location += r.RawQuery();
  }
  return httpcore::Response{301, {{"Location", std::move(location)}}, ""};
}

}  // namespace

// The order of the steps decides the answer: an invalid target gets 400 and an unclean path a 301
// before any route is looked up, so even an unknown path such as "/a//b" is redirected first and
// gets its 404 on the next request.
httpcore::Response Router::Serve(const httpcore::Request& raw) const {
  Request r(raw);
  if (!r.valid()) {
    return httpcore::Response{
        400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request"};
  }
  const std::string& path = r.Path();
  if (!internal::IsCleanRoutePath(path)) {
    if (std::string clean = internal::CleanRoutePath(path); clean != path) {
      return Redirect(r, clean);
    }
  }

  auto it = table_->by_path.find(path);
  if (it == table_->by_path.end()) {
    return httpcore::Response{
        404,
        {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
        "404 page not found\n"};
  }
  // Matches are in the order of registration and the first with the right method wins. The method
  // is compared before the slash, so a GET to a POST route gets 405 and no redirect, even with the
  // slash wrong.
  for (const Table::Match& m : it->second) {
    const Route& route = table_->routes[m.route];
    if (route.Method != r.Method()) continue;
    if (!m.exact) return Redirect(r, route.Pattern);
    // The answer is collected here and handed on only after the handler returns, so one that
    // throws halfway leaves no partial answer from this function.
    internal::ResponseBuffer w;
    try {
      route.Handler(w, r);
    } catch (const std::exception& e) {
      // The exception's text goes to the server's error output, not to the client; AbandonRequest
      // then replaces the exception for the caller.
      internal::ServerError("http: panic serving " + r.RemoteAddr() + ": " + e.what());
      throw httpcore::AbandonRequest();
    } catch (...) {
      internal::ServerError("http: panic serving " + r.RemoteAddr() + ": unknown exception");
      throw httpcore::AbandonRequest();
    }
    return std::move(w).Finish();
  }
  // The path is known, but no route on it takes this method.
  return httpcore::Response{405, {}, ""};
}

}  // namespace rest
