#include "microservices/policy/pqal/pqal.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "shared/numtext/numtext.h"
#include "shared/qlog/qlog.h"

namespace pqal {
namespace {

// Process-wide, like the setting it mirrors: a later NewQAL without a valid
// POLICY_THREADS keeps the last valid count.
std::atomic<std::int64_t> default_workers{1};

}  // namespace

QAL NewQAL() {
  if (const char* text = std::getenv("POLICY_THREADS"); text != nullptr) {
    if (auto n = numtext::ParseInt<std::int64_t>(text)) default_workers.store(*n);
  }
  const std::int64_t workers = default_workers.load();
  QAL qal{pool::NewWorkerPool(workers)};
  qal.CloudBrokers->Do("policy");
  qlog::LogFields{qlog::kModPQal, qlog::kOpInit, nullptr}.Debugf(
      "cloudBrokers Pool Inited with workers=%v\n", workers);
  return qal;
}

void QAL::Stop() const {
  if (CloudBrokers == nullptr) return;
  CloudBrokers->Stop();
  qlog::LogFields{qlog::kModPQal, qlog::kOpStop, nullptr}.Debug("cloudBrokers Pool stopped");
}

}  // namespace pqal
