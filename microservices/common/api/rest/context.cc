// Request contexts and the per-request store that holds each request's
// current one.

#include <atomic>
#include <mutex>
#include <vector>

#include "microservices/common/api/rest/internal/internal.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrtime/wyrtime.h"

namespace rest {

namespace {

// Implements contexts as immutable linked chains and keeps each request's current one inside the
// request. Adding a value, deadline or cancel flag makes a new node that points to its parent, and
// lookups walk from the newest node up. Setting a value for a request therefore means deriving a
// context and storing it back, as SetRestHandlerError does. ContextSlot does that storing and
// reports to EntryCount, which counts filled slots without a lock shared between requests.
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

// The background context is no node: every chain ends at it. (A shared
// background node would be one reference count that every request on every
// thread changes.)
struct Context::Node {
  enum class Kind { kCancel, kErrValue, kTextValue } kind = Kind::kCancel;
  // Links run only from child to parent, so holding the newest node keeps the whole chain alive,
  // and a parent knows nothing of its children.
  std::shared_ptr<const Node> parent;
  // kCancel
  mutable std::atomic<bool> canceled{false};
  std::optional<std::chrono::system_clock::time_point> deadline;
  // the value kinds
  std::string key;
  wyrerr::Err err;
  std::string text;
};

Context::Context() = default;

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

// The nearest match wins, so a newer value hides an older one. A null result means the key is
// absent, while a pointer to a null error means it was set empty. The pointer is good only while
// some context holds that node.
const wyrerr::Err* Context::Value(const CtxKeyT& k) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Node::Kind::kErrValue && n->key == k.text) return &n->err;
  }
  return nullptr;
}

const std::string* Context::Value(const keystr& k) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The kind is compared too, so a keystr and a CtxKeyT with the same text do not collide.
    if (n->kind == Node::Kind::kTextValue && n->key == k.text) return &n->text;
  }
  return nullptr;
}

// The earliest deadline on the chain counts: a child set to 9 seconds under a parent set to 5
// still ends at 5.
std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  std::optional<std::chrono::system_clock::time_point> out;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Node::Kind::kCancel && n->deadline) {
      if (!out || *n->deadline < *out) out = n->deadline;
    }
  }
  return out;
}

// Walking up lets a child see its ancestors' cancellation, while canceling a child leaves its
// parent running. Within one node the cancel flag beats a passed deadline; between nodes the
// nearer one decides the error. Nothing fires at the deadline, so code must call this to notice
// it.
wyrerr::Err Context::Err() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind != Node::Kind::kCancel) continue;
    if (n->canceled.load()) return Canceled();
    if (n->deadline && std::chrono::system_clock::now() >= *n->deadline) {
      return DeadlineExceeded();
    }
  }
  return nullptr;
}

// The walk yields the newest node first, so it is collected and printed in reverse, as in
// "context.Background.WithCancel.WithValue(type rest.keystr, val user)". Only keys are printed,
// which keeps the values out of logs.
std::string Context::String() const {
  std::vector<const Node*> chain;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  std::string out = "context.Background";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Node* n = *it;
    switch (n->kind) {
      case Node::Kind::kCancel:
        if (n->deadline) {
          auto left = *n->deadline - std::chrono::system_clock::now();
          out += vfmt::Sprintf(".WithDeadline(%v [%v])", wyrtime::Time::FromSys(*n->deadline),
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

namespace internal {

// Each request's store entry lives in the request itself, read and set by
// the thread that serves it, so that requests share no lock. The count of
// entries, for tests, is kept per thread and summed when asked.
class EntryCount {
 public:
  static void Add(long d) {
    thread_local EntryCount mine;
    // Only the owning thread writes its count, so a plain load and store lose no update; the
    // atomic is there for Sum, which reads from another thread.
    mine.n_.store(mine.n_.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
  static std::size_t Sum() {
    Registry& reg = R();
    // Held for the whole sum, so no ending thread can remove its count while it is being read.
    std::lock_guard<std::mutex> lock(reg.mu);
    long sum = reg.retired;
    for (const EntryCount* c : reg.live) sum += c->n_.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(sum);
  }

 private:
  struct Registry {
    std::mutex mu;
    std::vector<const EntryCount*> live;
    long retired = 0;  // what ended threads left
  };
  static Registry& R() {
    static Registry* r = new Registry;  // outlives every thread's count
    return *r;
  }
  EntryCount() {
    Registry& reg = R();
    std::lock_guard<std::mutex> lock(reg.mu);
    reg.live.push_back(this);
  }
  ~EntryCount() {
    Registry& reg = R();
    std::lock_guard<std::mutex> lock(reg.mu);
    // An ending thread's count moves to retired under the same lock that removes it from live, so
    // Sum sees it exactly once.
    reg.retired += n_.load(std::memory_order_relaxed);
    std::erase(reg.live, this);
  }
  std::atomic<long> n_{0};
};

struct ContextSlot {
  static Context Cancelable(const Context& parent,
                            std::optional<std::chrono::system_clock::time_point> deadline,
                            std::atomic<bool>** canceled) {
    auto n = std::make_shared<Context::Node>();
    n->parent = parent.node_;
    n->deadline = deadline;
    *canceled = &n->canceled;
    return Context(std::move(n));
  }
  static void Set(const Request& r, Context ctx) {
    // Only filling an empty slot counts as a new entry; replacing a context leaves the count
    // alone. Clear mirrors this, so clearing twice subtracts once.
    if (!r.ctx_) EntryCount::Add(1);
    r.ctx_ = std::move(ctx);
  }
  static void Clear(const Request& r) {
    if (!r.ctx_) return;
    EntryCount::Add(-1);
    r.ctx_.reset();
  }
  static Context Get(const Request& r) {
    // Reached when no context was set for the request or it was already cleared.
    if (!r.ctx_) throw wyrerr::InvariantError("Can't find ctx");
    return *r.ctx_;
  }
};

Context Cancelable(const Context& parent,
                   std::optional<std::chrono::system_clock::time_point> deadline,
                   std::atomic<bool>** canceled) {
  return ContextSlot::Cancelable(parent, deadline, canceled);
}

void SetContext(const Request& r, Context ctx) { ContextSlot::Set(r, std::move(ctx)); }

void ClearStore(const Request& r) { ContextSlot::Clear(r); }

std::size_t StoreSize() { return EntryCount::Sum(); }

// An unset slot and one set to a null error both come out as nullptr, so callers need one test.
wyrerr::Err getResponseValue(const Context& ctx) {
  const wyrerr::Err* v = ctx.Value(RestCtxKeyError);
  return v == nullptr ? nullptr : *v;
}

}  // namespace internal

namespace {

// The returned function may outlive every other copy of the context, and calling it again only
// sets the same flag.
std::pair<Context, std::function<void()>> WithCancelFn(
    const Context& parent, std::optional<std::chrono::system_clock::time_point> deadline) {
  std::atomic<bool>* canceled = nullptr;
  Context ctx = internal::Cancelable(parent, deadline, &canceled);
  // The function holds the node as the context does.
  return {ctx, [keep = ctx, canceled] { canceled->store(true); }};
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return WithCancelFn(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       std::chrono::system_clock::time_point at) {
  return WithCancelFn(parent, at);
}

Context GetContext(const Request& r) { return internal::ContextSlot::Get(r); }

// Needs a context in the store, since GetContext throws without one. Calling it again puts a newer
// error in front, so the last one reported is answered; contexts copied earlier do not see it.
void SetRestHandlerError(const Request& r, wyrerr::Err err) {
  internal::SetContext(r, GetContext(r).WithValue(RestCtxKeyError, std::move(err)));
}

}  // namespace rest
