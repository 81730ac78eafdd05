#pragma once
// The engine's state for runs: the run-event producer, the locks that
// serialise the starts of one tier, and the two watchdog tasks.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "microservices/common/policy/watchdogs.h"
#include "microservices/common/qalmsg/ids.h"
#include "shared/mq/mq.h"
#include "shared/wyrtime/wyrtime.h"

namespace policy::internal {

// One lock per tier, kept while someone holds or waits for it.
class TierLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // guarded by TierLocks::mu_
  };

 public:
  class Hold {
   public:
    Hold(TierLocks& locks, qalmsg::TierIDT tier) : locks_(locks), tier_(tier) {
      {
        std::lock_guard g(locks_.mu_);
        auto& slot = locks_.entries_[tier];
        if (slot == nullptr) slot = std::make_unique<Entry>();
        entry_ = slot.get();
        ++entry_->users;
      }
      entry_->mu.lock();
    }
    ~Hold() { Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void Release() {
      if (entry_ == nullptr) return;
      entry_->mu.unlock();
      std::lock_guard g(locks_.mu_);
      if (--entry_->users == 0) locks_.entries_.erase(tier_);
      entry_ = nullptr;
    }

   private:
    TierLocks& locks_;
    qalmsg::TierIDT tier_;
    Entry* entry_ = nullptr;
  };

 private:
  std::mutex mu_;
  std::unordered_map<qalmsg::TierIDT, std::unique_ptr<Entry>> entries_;
};

// A watchdog's task and the count of its finished passes.
struct WatchdogTask {
  std::jthread task;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t passes = 0;  // guarded by mu
};

struct RunState {
  // Gives `clock` to the database layer's run writes; gives the system
  // clock back when the state goes.
  explicit RunState(const wyrtime::Clock& clock);
  ~RunState();
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  const wyrtime::Clock& clock;

  std::mutex producerMu;
  mq::Options producerOptions;                 // guarded by producerMu
  std::shared_ptr<mq::LazyProducer> producer;  // guarded by producerMu; made on first use

  TierLocks startLocks;

  WatchdogPeriods periods;  // set before the starters
  WatchdogTask jobManager;
  WatchdogTask integrityManager;
};

}  // namespace policy::internal
