// How a long-running server holds on to memory. With one thread per
// connection an allocator gives busy threads memory of their own and keeps
// freed blocks for reuse, so resident memory grows with the number of
// connections and stays up after a load has gone. These calls bound that;
// they change no allocation's behaviour, only where the memory comes from
// and when it goes back to the system.
//
// The vastolin executable is linked with jemalloc where the build allows it
// (VASTOLIN_JEMALLOC; never under the sanitizers): one arena behind
// per-thread caches, dirty pages given back by its background thread after
// a second. Where jemalloc is not in the process (tests, sanitizer builds,
// other platforms) the C library's allocator is tuned instead.
//
// Thread safety: TuneAllocatorForServing is called once, before the server
// starts threads; ReleaseFreeMemory may be called from any thread.
#pragma once

namespace vastolin::base {

// True when jemalloc serves this process's allocations.
bool UsingJemalloc();

// glibc: few arenas for all threads. (Large blocks stay in the arenas:
// mapping each on its own made every copy of a large body fault its pages
// in anew, which cost more than the memory it saved; ReleaseFreeMemory
// returns them after the load.) jemalloc: nothing, its settings are read
// when the process starts.
void TuneAllocatorForServing();

// Gives free memory held by the allocator back to the system.
void ReleaseFreeMemory();

}  // namespace vastolin::base
