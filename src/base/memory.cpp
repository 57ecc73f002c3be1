#include "base/memory.h"

#include <cstddef>
// Any C library header defines __GLIBC__ where it applies.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// jemalloc's control call, present only when the executable is linked with
// it; the weak reference is null everywhere else.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

// Read by jemalloc when the process starts (and ignored by every other
// allocator). One arena: the per-thread caches take the contention that
// several arenas would, and each further arena kept another copy of the
// large bodies' blocks (peak memory at 64 connections with 256 KiB bodies
// grew by a sixth with four). The background thread returns dirty pages a
// second after they were freed, without a system call on a request's
// thread.
extern "C" const char* malloc_conf;
const char* malloc_conf = "narenas:1,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

namespace vastolin::base {

bool UsingJemalloc() { return mallctl != nullptr; }

void TuneAllocatorForServing() {
  if (UsingJemalloc()) return;
#if defined(__GLIBC__)
  // A few arenas keep contention for the short allocations of a request
  // low while ending the arena per connection thread (two cost streamed
  // throughput at 64 connections; four held it within the noise of eight).
  mallopt(M_ARENA_MAX, 4);
#endif
}

void ReleaseFreeMemory() {
  if (UsingJemalloc()) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty pages.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vastolin::base
