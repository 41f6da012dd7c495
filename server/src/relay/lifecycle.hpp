#pragma once
// What the server's life cycle asks of every WebSocket connection: to notice a peer
// that has gone silent, to close with 1001 when the server shuts down, and to say when
// a secure one has settled, so that what its handshake left goes back to the system.

#include "shutdown.hpp"
#include "util/heap_trim.hpp"

#include <chrono>

namespace ostrivo::relay {

struct Lifecycle {
    Shutdown shutdown;
    // Nothing from the peer (no message, no pong) for this long ends the connection; a
    // ping goes out at half the time. Zero: never.
    std::chrono::seconds idle_timeout;
    // Told of every TLS connection that became a WebSocket; none: nobody is.
    util::HeapTrim* heap_trim = nullptr;
};

// Once this side has sent a Close frame, the connection ends at most this long after,
// whatever the peer does.
inline constexpr auto close_timeout = std::chrono::seconds(5);

}  // namespace ostrivo::relay
