#pragma once
// The allocator's settings for this many-threaded process.

namespace policymain {

// glibc's allocator gives threads that allocate at once arenas of their
// own, up to eight per core, and an arena keeps what its threads freed.
// The REST core starts threads on demand, so that each burst of requests
// leaves arenas behind that hold the memory of the requests they served.
// Two arenas keep a second path for concurrent allocations.
inline constexpr int kMallocArenas = 2;

// The arena limit to set: kMallocArenas, or 0 (leave the allocator as it
// is) when the operator set one in the environment, through
// MALLOC_ARENA_MAX or glibc.malloc.arena_max in GLIBC_TUNABLES (each
// argument the variable's value, null when unset).
int MallocArenaLimit(const char* arena_max, const char* tunables);

// Applies MallocArenaLimit to the process's environment; first in main,
// before any thread starts.
void LimitMallocArenas();

}  // namespace policymain
