// The adapters of a route's chain and Adapt, which composes them.

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrtime/wyrtime.h"

namespace rest {
namespace {

// Builds a route's handler by wrapping it in adapters that log, set up a context, check the token
// and turn errors into responses. The adapters share the context kept in the request's store:
// WithContext puts it there, ValidateAuthToken records a refusal in its error slot, and
// ContextErrorAdapter reads that slot afterwards and writes the response. WithContext must
// therefore run outside the other two, since reading a store without a context throws.
const qlog::LogFields kLog{qlog::kModRest, qlog::kOpHandler, nullptr};

using qjwtclient::MaskedURL;

// "Content-type" -> "Content-Type", as header tables print their names.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The request's text form for the log: never its credentials or form values.
struct RequestText {
  const Request* r;
  std::string String() const {
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& [k, v] : r->Headers()) {
      std::string name = Canonical(k);
      // Canonical has already evened out the case, so "authorization" and "AUTHORIZATION" are both
      // left out.
      if (name == "Authorization" || name == "Proxy-Authorization") continue;
      // A header value can itself hold a URL, as Referer does, so values are masked like the
      // request URI.
      headers[name].push_back(qjwtclient::MaskAccessToken(v));
    }
    std::string masked = qjwtclient::MaskAccessToken(r->RequestURI());
    return vfmt::Sprintf("{%s %s %s %v %d %s %s %s}", r->Method(), masked, r->Proto(), headers,
                         r->ContentLength(), r->Host(), r->RemoteAddr(), masked);
  }
};

}  // namespace

void ResponseLogger::WriteHeader(int status) {
  kLog.Debugf("http status=%v(%s)\n", status, StatusText(status));
  w.WriteHeader(status);
}

// Each adapter wraps the result so far, so the last in the list is outermost and runs first:
// Adapt(h, {a, b}) serves b(a(h)). List WithContext after the adapters that need its context.
Handler Adapt(Handler handler, const std::vector<Adapter>& adapters) {
  for (const Adapter& a : adapters) handler = a(std::move(handler));
  return [h = std::move(handler)](ResponseWriter& w, Request& r) {
    // A destructor does the clearing so that the store entry also goes when the handler throws. It
    // runs after the adapters inside have unwound.
    struct Clear {
      const Request& r;
      ~Clear() { internal::ClearStore(r); }
    } clear{r};
    h(w, r);
  };
}

// Gives the request a fresh cancelable context, with a deadline if "timeout" parses. A value that
// does not parse is ignored and leaves no deadline. Reading the argument parses the form, so a
// form body is already consumed when h runs.
Handler WithContext(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    std::optional<std::chrono::system_clock::time_point> deadline;
    // No "timeout" argument is no duration: nothing to parse.
    if (std::string_view text = r.FormValue("timeout"); !text.empty()) {
      if (auto timeout = wyrtime::ParseDuration(text); timeout.ok()) {
        deadline = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout);
      }
    }
    std::atomic<bool>* canceled = nullptr;
    Context ctx = internal::Cancelable(Context(), deadline, &canceled);
    struct Cancel {
      Context keep;  // the node outlives any change of the store entry
      std::atomic<bool>* canceled;
      // Runs on return and on throw, so a copy of the context that outlives the request reports
      // itself canceled.
      ~Cancel() { canceled->store(true); }
    } cancel{ctx, canceled};
    kLog.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", static_cast<const void*>(&r),
                static_cast<int>(ctxKey), ctx);
    internal::SetContext(r, std::move(ctx));
    h(w, r);
  };
}

Handler Logger(Handler h) {
  // Fixed once per route: the generic serving operation's name.
  std::string label = "rest.HandlerFunc.ServeHTTP:";
  return [h = std::move(h), label = std::move(label)](ResponseWriter& w, Request& r) {
    kLog.Debugf("%s Start\n", label);
    kLog.Debugf("URL=%s URI=%s\n", r.Path(), MaskedURL{r.RequestURI()});
    kLog.Debugf("%v\n", RequestText{&r});
    ResponseLogger logged(w);
    // The steady clock keeps the measured time right when the system time is changed during the
    // request.
    auto start = std::chrono::steady_clock::now();
    h(logged, r);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    kLog.Debugf("%s\t%s\t%v\n", r.Method(), MaskedURL{r.RequestURI()}, elapsed);
    kLog.Debugf("%s End\n", label);
  };
}

Handler ContextErrorAdapter(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // An empty error placed on top hides one set earlier further up the chain, so only errors from
    // h count.
    internal::SetContext(r, GetContext(r).WithValue(RestCtxKeyError, nullptr));
    h(w, r);
    // The context is fetched again because contexts do not change in place: an error set by h sits
    // in a newer context that replaced the store entry.
    if (wyrerr::Err err = internal::getResponseValue(GetContext(r))) {
      internal::setHTTPErrorResponse(w, err);
    }
  };
}

Handler ErrorHandler(std::shared_ptr<const RestHandler> h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (wyrerr::Err err = h->ServeHTTP(w, r)) internal::setHTTPErrorResponse(w, err);
  };
}

// A refusal writes no response and does not call h; it only fills the error slot, which
// ContextErrorAdapter must be outside to turn into an answer. The token is checked first, then its
// type, the permission for the URL, and the subject.
Handler ValidateAuthToken(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    const qlog::LogFields log{qlog::kModARest, qlog::kOpJwtToken, nullptr};
    log.Debug(MaskedURL{r.URL()});
    // The failure reporter: one error line, then the failure in the slot.
    auto refuse = [&](wyrerr::Err failure) {
      // Logging comes first because the next statement moves the failure away.
      qlog::LogFields{qlog::kModARest, qlog::kOpJwtToken, failure}.Error(MaskedURL{r.URL()});
      SetRestHandlerError(r, std::move(failure));
    };
    auto shared = qjwtclient::ValidateReqTokenShared(r);
    if (!shared.ok()) {
      refuse(
          wyrerr::New(wyrerr::ErrTokenInvalidOrExpired, "Token validataion failed", shared.err()));
      return;
    }
    // Points into the claims owned by shared, which stays in scope until h has returned.
    const qjwt::MapClaims* claims = shared->get();
    auto type = claims->find("type");
    if (type == claims->end() || !type->second.is_string() ||
        (type->second.text() != "uauth" && type->second.text() != "sauth")) {
      refuse(wyrerr::New(wyrerr::ErrTokenInvalidOrExpired, "Invalid token type"));
      return;
    }
    if (!qjwtclient::ValidateAuthorization(r.URL(), *claims)) {
      refuse(wyrerr::New(wyrerr::ErrAccessDenied, "Permission denied"));
      return;
    }
    auto sub = claims->find("sub");
    if (sub == claims->end() || !sub->second.is_string()) {
      refuse(wyrerr::New(wyrerr::ErrTokenInvalidOrExpired, "Token validataion failed"));
      return;
    }
    auto roles = claims->find("roles");
    internal::SetContext(r, GetContext(r)
                                .WithValue(keystr{"user"}, sub->second.text())
                                .WithValue(keystr{"role"}, roles->second.text()));
    h(w, r);
  };
}

}  // namespace rest
