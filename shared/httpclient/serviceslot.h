#pragma once
// The process-wide client of one peer service at a built-in address, which
// tests point elsewhere. Callers take the current state once per request,
// so a swap never changes a request under way.

#include <memory>
#include <mutex>
#include <string>

#include "shared/httpclient/httpclient.h"

namespace httpclient {

class ServiceSlot {
 public:
  struct State {
    std::string base;  // "http://host:port", no trailing slash
    std::shared_ptr<const Client> http;
  };

  explicit ServiceSlot(std::string builtInBase) : built_in_(std::move(builtInBase)) {}

  // Made on first use, with default options, at the built-in address.
  std::shared_ptr<const State> Current() const;
  void Set(std::string base, ClientOptions options = {});
  // Back to the built-in address.
  void Reset();

 private:
  const std::string built_in_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const State> state_;  // guarded by mu_
};

}  // namespace httpclient
