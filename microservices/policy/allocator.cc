/*
 * Caps glibc's malloc arenas unless the environment already sets a limit.
 */
#include "microservices/policy/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace policymain {

int MallocArenaLimit(const char* arena_max, const char* tunables) {
  if (arena_max != nullptr) return 0;
  // GLIBC_TUNABLES can hold several settings in one string, so the name is looked for anywhere in
  // it.
  if (tunables != nullptr &&
      std::string_view(tunables).find("glibc.malloc.arena_max=") != std::string_view::npos) {
    return 0;
  }
  return kMallocArenas;
}

void LimitMallocArenas() {
  if (int n = MallocArenaLimit(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"))) {
    mallopt(M_ARENA_MAX, n);
  }
}

}  // namespace policymain
