#pragma once
// What the relay loops count: connections, messages and bytes each way, decode
// errors, lost feeds, and the viewers that cross between servers. Every thread counts into a block of its own, so counting on the
// per-frame path takes no lock and writes no memory another thread writes; a scrape
// sums the blocks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrivo::metrics {

enum class Endpoint : std::size_t { agent, viewer };
inline constexpr std::array<Endpoint, 2> endpoints{Endpoint::agent, Endpoint::viewer};

struct EndpointTotals {
    std::int64_t connections = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t messages_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t decode_errors = 0;
};

// A viewer forwarded to this server by another (in), or by this server to another (out).
enum class Direction : std::size_t { in, out };
inline constexpr std::array<Direction, 2> directions{Direction::in, Direction::out};

struct ForwardedTotals {
    std::int64_t viewers = 0;
    std::uint64_t bytes = 0;  // payload bytes of the messages relayed for them, both ways
};

struct RelayTotals {
    std::array<EndpointTotals, endpoints.size()> endpoint;
    std::uint64_t viewer_feeds_lost = 0;
    std::array<ForwardedTotals, directions.size()> forwarded;

    const EndpointTotals& operator[](Endpoint e) const { return endpoint[static_cast<std::size_t>(e)]; }
    const ForwardedTotals& operator[](Direction d) const { return forwarded[static_cast<std::size_t>(d)]; }
};

void connection_opened(Endpoint endpoint);
void connection_closed(Endpoint endpoint);

// Counts a connection as open for its own lifetime; it must end on the thread it began.
class OpenConnection {
public:
    explicit OpenConnection(Endpoint endpoint) : endpoint_(endpoint) { connection_opened(endpoint); }
    ~OpenConnection() { connection_closed(endpoint_); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

private:
    Endpoint endpoint_;
};
// One binary message of `bytes` payload bytes.
void message_received(Endpoint endpoint, std::size_t bytes);
void message_sent(Endpoint endpoint, std::size_t bytes);
void decode_error(Endpoint endpoint);
void viewer_feed_lost();

// Counts a forwarded viewer for its own lifetime; it must end on the thread it began.
class ForwardedViewer {
public:
    explicit ForwardedViewer(Direction direction);
    ~ForwardedViewer();
    ForwardedViewer(const ForwardedViewer&) = delete;
    ForwardedViewer& operator=(const ForwardedViewer&) = delete;

private:
    Direction direction_;
};
void forwarded_bytes(Direction direction, std::size_t bytes);

// The sums over every thread that has counted.
RelayTotals relay_totals();

}  // namespace ostrivo::metrics
