#pragma once
// A hook for tests: it counts how often it is asked and answers as told,
// installed for the life of the object (one at a time: the hook is a plain
// function).

#include <atomic>

#include "shared/peerturn/peerturn.h"

namespace peerturn::test {

class CountingHook {
 public:
  CountingHook() {
    asked_ = 0;
    grant_ = true;
    Install(&Answer);
  }
  ~CountingHook() { Install(nullptr); }
  CountingHook(const CountingHook&) = delete;
  CountingHook& operator=(const CountingHook&) = delete;

  int asked() const { return asked_.load(); }
  void Grant(bool grant) { grant_ = grant; }

 private:
  static bool Answer() {
    ++asked_;
    return grant_.load();
  }
  static inline std::atomic<int> asked_{0};
  static inline std::atomic<bool> grant_{true};
};

}  // namespace peerturn::test
