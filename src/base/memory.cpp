#include "base/memory.h"

// Any C library header defines __GLIBC__ where it applies.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vastolin::base {

void TuneAllocatorForServing() {
#if defined(__GLIBC__)
  // A few arenas keep contention for the short allocations of a request
  // low while ending the arena per connection thread (two cost streamed
  // throughput at 64 connections; four held it within the noise of eight).
  mallopt(M_ARENA_MAX, 4);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vastolin::base
