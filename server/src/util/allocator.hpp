#pragma once
// The process's memory allocator, seen from the two places that tune it: start-up, for
// the frames a relay keeps moving, and the trim after a burst of connections. Release
// builds link jemalloc, whose per-thread caches take a reconnect storm's many small,
// short-lived allocations (each handshake makes and frees hundreds) more cheaply than
// glibc's allocator; sanitizer builds keep glibc's allocator, which the sanitizers replace.

#include <cstddef>

namespace ostrivo::util {

// Keeps allocations of up to `frame_bytes`, and up to `kept_at_top` free bytes at the
// heap's top, in the heap, so that frames that come and go at the frame rate do not
// fault in fresh pages each time (glibc); jemalloc keeps freed extents for reuse by itself.
void keep_frame_memory_at_hand(std::size_t frame_bytes, std::size_t kept_at_top);

// Gives pages that no allocation uses back to the system, leaving up to `keep_at_top`
// free bytes at the top of glibc's main heap for the frames that follow.
void release_free_memory(std::size_t keep_at_top);

}  // namespace ostrivo::util
