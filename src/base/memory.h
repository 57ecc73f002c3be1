// How a long-running server holds on to memory. With one thread per
// connection the C allocator gives each busy thread an arena of its own and
// keeps large freed blocks for reuse, so resident memory grows with the
// number of connections and stays up after a load has gone. These calls
// bound that; they change no allocation's behaviour, only where the memory
// comes from and when it goes back to the system.
//
// Thread safety: TuneAllocatorForServing is called once, before the server
// starts threads; ReleaseFreeMemory may be called from any thread.
#pragma once

#include <cstddef>

namespace vastolin::base {

// Blocks of at least this size are mapped on their own and unmapped when
// freed: request bodies and the texts made from them never stay behind in
// an arena.
inline constexpr std::size_t kOwnMappingBytes = 128 << 10;

// Few arenas for all threads, and large blocks on their own mappings.
void TuneAllocatorForServing();

// Gives free memory held by the allocator back to the system.
void ReleaseFreeMemory();

}  // namespace vastolin::base
