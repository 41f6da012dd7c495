#include "util/allocator.hpp"

#ifdef OSTRIVO_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>

#define OSTRIVO_TEXT(x) #x
#define OSTRIVO_EXPANDED_TEXT(x) OSTRIVO_TEXT(x)

// jemalloc's settings when MALLOC_CONF sets none. Unused pages go back to the system
// within a second, from a thread of jemalloc's own: left to the decay that allocations
// drive, the pages an idle plain connection's brief HTTP exchange used stay resident
// while the arena that holds them sees no more allocations. Frames that follow one
// another reuse their memory long before a second is up.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
#else
#include <malloc.h>
#endif

namespace ostrivo::util {

#ifdef OSTRIVO_WITH_JEMALLOC

void keep_frame_memory_at_hand(std::size_t, std::size_t) {}

void release_free_memory(std::size_t) {
    // Every arena's unused dirty pages, at once rather than after the decay time.
    mallctl("arena." OSTRIVO_EXPANDED_TEXT(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
}

#else

void keep_frame_memory_at_hand(std::size_t frame_bytes, std::size_t kept_at_top) {
    // Left to itself, glibc maps each large buffer afresh until one is freed, and then
    // returns free memory at the top of a heap to the system once it exceeds twice the
    // largest buffer freed so far: with a few large frames in flight that happens at
    // nearly every frame, and each new frame's pages fault in again.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(frame_bytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_at_top));
}

void release_free_memory(std::size_t keep_at_top) {
    // Free chunks inside every heap lose their pages; only the main heap's top is cut
    // back, and no further than `keep_at_top`.
    ::malloc_trim(keep_at_top);
}

#endif

}  // namespace ostrivo::util
