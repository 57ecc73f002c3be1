// How a long-running server holds on to memory. With one thread per
// connection the C allocator gives each busy thread an arena of its own and
// keeps freed blocks for reuse, so resident memory grows with the number of
// connections and stays up after a load has gone. These calls bound that;
// they change no allocation's behaviour, only where the memory comes from
// and when it goes back to the system.
//
// Thread safety: TuneAllocatorForServing is called once, before the server
// starts threads; ReleaseFreeMemory may be called from any thread.
#pragma once

namespace vastolin::base {

// Few arenas for all threads. (Large blocks stay in the arenas: mapping
// each on its own made every copy of a large body fault its pages in anew,
// which cost more than the memory it saved; ReleaseFreeMemory returns them
// after the load.)
void TuneAllocatorForServing();

// Gives free memory held by the allocator back to the system.
void ReleaseFreeMemory();

}  // namespace vastolin::base
