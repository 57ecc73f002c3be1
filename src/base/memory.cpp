#include "base/memory.h"

// Any C library header defines __GLIBC__ where it applies.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vastolin::base {

void TuneAllocatorForServing() {
#if defined(__GLIBC__)
  // Two arenas keep contention low for the short allocations of a request
  // while ending the arena per connection thread.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vastolin::base
