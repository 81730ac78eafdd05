// Request contexts and the per-request store that holds each request's
// current one.

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrtime/wyrtime.h"

namespace rest {

namespace {
struct CancelState {
  std::atomic<bool> canceled{false};
  std::optional<std::chrono::system_clock::time_point> deadline;
};

class ContextError final : public wyrerr::ErrorBase {
 public:
  explicit ContextError(const char* text) : text_(text) {}
  std::string Error() const override { return text_; }

 private:
  const char* text_;
};

const wyrerr::Err& Canceled() {
  static const wyrerr::Err e = std::make_shared<ContextError>("context canceled");
  return e;
}
const wyrerr::Err& DeadlineExceeded() {
  static const wyrerr::Err e = std::make_shared<ContextError>("context deadline exceeded");
  return e;
}
}  // namespace

struct Context::Node {
  enum class Kind { kBackground, kCancel, kErrValue, kTextValue } kind = Kind::kBackground;
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // kCancel
  std::string key;                      // the value kinds
  wyrerr::Err err;
  std::string text;
};

Context::Context() {
  static const std::shared_ptr<const Node> background = std::make_shared<Node>();
  node_ = background;
}

Context Context::WithValue(const CtxKeyT& k, wyrerr::Err value) const {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kErrValue;
  n->parent = node_;
  n->key = k.text;
  n->err = std::move(value);
  return Context(std::move(n));
}

Context Context::WithValue(const keystr& k, std::string value) const {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kTextValue;
  n->parent = node_;
  n->key = k.text;
  n->text = std::move(value);
  return Context(std::move(n));
}

const wyrerr::Err* Context::Value(const CtxKeyT& k) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Node::Kind::kErrValue && n->key == k.text) return &n->err;
  }
  return nullptr;
}

const std::string* Context::Value(const keystr& k) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Node::Kind::kTextValue && n->key == k.text) return &n->text;
  }
  return nullptr;
}

std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  std::optional<std::chrono::system_clock::time_point> out;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Node::Kind::kCancel && n->cancel->deadline) {
      if (!out || *n->cancel->deadline < *out) out = n->cancel->deadline;
    }
  }
  return out;
}

wyrerr::Err Context::Err() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind != Node::Kind::kCancel) continue;
    if (n->cancel->canceled.load()) return Canceled();
    if (n->cancel->deadline && std::chrono::system_clock::now() >= *n->cancel->deadline) {
      return DeadlineExceeded();
    }
  }
  return nullptr;
}

std::string Context::String() const {
  std::vector<const Node*> chain;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Node* n = *it;
    switch (n->kind) {
      case Node::Kind::kBackground:
        out += "context.Background";
        break;
      case Node::Kind::kCancel:
        if (n->cancel->deadline) {
          auto left = *n->cancel->deadline - std::chrono::system_clock::now();
          out +=
              vfmt::Sprintf(".WithDeadline(%v [%v])", wyrtime::Time::FromSys(*n->cancel->deadline),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        } else {
          out += ".WithCancel";
        }
        break;
      case Node::Kind::kErrValue:
        out += ".WithValue(type rest.CtxKeyT, val " + n->key + ")";
        break;
      case Node::Kind::kTextValue:
        out += ".WithValue(type rest.keystr, val " + n->key + ")";
        break;
    }
  }
  return out;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->kind = Context::Node::Kind::kCancel;
  n->parent = parent.node_;
  n->cancel = std::make_shared<CancelState>();
  auto state = n->cancel;
  return {Context(std::move(n)), [state] { state->canceled = true; }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       std::chrono::system_clock::time_point at) {
  auto n = std::make_shared<Context::Node>();
  n->kind = Context::Node::Kind::kCancel;
  n->parent = parent.node_;
  n->cancel = std::make_shared<CancelState>();
  n->cancel->deadline = at;
  auto state = n->cancel;
  return {Context(std::move(n)), [state] { state->canceled = true; }};
}

// ---- the store ----

namespace {
struct Store {
  std::mutex mu;
  std::unordered_map<const Request*, Context> entries;
};
Store& S() {
  static Store* s = new Store;  // lives past every request of the process
  return *s;
}
}  // namespace

namespace internal {

void SetContext(const Request& r, Context ctx) {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.entries.insert_or_assign(&r, std::move(ctx));
}

void ClearStore(const Request& r) {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.entries.erase(&r);
}

std::size_t StoreSize() {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.entries.size();
}

wyrerr::Err getResponseValue(const Context& ctx) {
  const wyrerr::Err* v = ctx.Value(RestCtxKeyError);
  return v == nullptr ? nullptr : *v;
}

}  // namespace internal

Context GetContext(const Request& r) {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.entries.find(&r);
  if (it == s.entries.end()) throw wyrerr::InvariantError("Can't find ctx");
  return it->second;
}

void SetRestHandlerError(const Request& r, wyrerr::Err err) {
  internal::SetContext(r, GetContext(r).WithValue(RestCtxKeyError, std::move(err)));
}

}  // namespace rest
