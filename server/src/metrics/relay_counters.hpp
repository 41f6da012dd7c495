#pragma once
// What the relay loops count: connections, messages and bytes each way, decode
// errors, lost feeds. Every thread counts into a block of its own, so counting on the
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

struct RelayTotals {
    std::array<EndpointTotals, endpoints.size()> endpoint;
    std::uint64_t viewer_feeds_lost = 0;

    const EndpointTotals& operator[](Endpoint e) const { return endpoint[static_cast<std::size_t>(e)]; }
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

// The sums over every thread that has counted.
RelayTotals relay_totals();

}  // namespace ostrivo::metrics
