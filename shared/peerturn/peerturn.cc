/*
 * Keeps the hook in an atomic pointer shared by all threads.
 */
#include "shared/peerturn/peerturn.h"

#include <atomic>

namespace peerturn {
namespace {

std::atomic<Hook> g_hook{nullptr};

}  // namespace

void Install(Hook hook) { g_hook.store(hook, std::memory_order_release); }

bool Await() {
  // Loaded once, so a concurrent removal cannot null it between test and call.
  Hook hook = g_hook.load(std::memory_order_acquire);
  return hook == nullptr || hook();
}

}  // namespace peerturn
