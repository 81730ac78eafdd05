/*
 * Keeps one shared State behind mu_: Current builds it when absent, Set replaces it and Reset
 * drops it, while callers already holding a State keep it alive through their shared_ptr.
 */
#include "shared/httpclient/serviceslot.h"

#include <utility>

namespace httpclient {
namespace {

std::shared_ptr<const ServiceSlot::State> Make(std::string base, ClientOptions options) {
  auto s = std::make_shared<ServiceSlot::State>();
  s->base = std::move(base);
  s->http = std::make_shared<const Client>(std::move(options));
  return s;
}

}  // namespace

std::shared_ptr<const ServiceSlot::State> ServiceSlot::Current() const {
  std::lock_guard lock(mu_);
  // Built under the lock, so concurrent first callers share one client.
  if (state_ == nullptr) state_ = Make(built_in_, {});
  return state_;
}

void ServiceSlot::Set(std::string base, ClientOptions options) {
  auto s = Make(std::move(base), std::move(options));  // outside the lock: it builds a client
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

void ServiceSlot::Reset() {
  std::lock_guard lock(mu_);
  state_ = nullptr;
}

}  // namespace httpclient
