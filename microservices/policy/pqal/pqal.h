#pragma once
// The service-wide holder of the "policy" worker pool.

#include <memory>

#include "shared/pool/pool.h"

namespace pqal {

struct QAL {
  std::shared_ptr<pool::WorkerPool> CloudBrokers;

  // Stops the pool; later calls only log.
  void Stop() const;
};

// Makes the holder with a started "policy" pool. Its size is POLICY_THREADS
// when that holds a decimal integer (a sign allowed), else the size the last
// such value set, 1 at first.
QAL NewQAL();

}  // namespace pqal
