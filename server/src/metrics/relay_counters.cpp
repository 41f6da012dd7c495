#include "metrics/relay_counters.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace ostrivo::metrics {
namespace {

// One thread's counts. Only that thread writes them (a relaxed load and store, no
// read-modify-write); a scrape reads them from another thread.
struct alignas(64) ThreadCounts {  // a cache line of its own
    struct PerEndpoint {
        std::atomic<std::int64_t> connections{0};
        std::atomic<std::uint64_t> messages_received{0};
        std::atomic<std::uint64_t> bytes_received{0};
        std::atomic<std::uint64_t> messages_sent{0};
        std::atomic<std::uint64_t> bytes_sent{0};
        std::atomic<std::uint64_t> decode_errors{0};
    };
    struct PerDirection {
        std::atomic<std::int64_t> viewers{0};
        std::atomic<std::uint64_t> bytes{0};
    };
    std::array<PerEndpoint, endpoints.size()> endpoint;
    std::atomic<std::uint64_t> viewer_feeds_lost{0};
    std::array<PerDirection, directions.size()> forwarded;

    PerEndpoint& operator[](Endpoint e) { return endpoint[static_cast<std::size_t>(e)]; }
    PerDirection& operator[](Direction d) { return forwarded[static_cast<std::size_t>(d)]; }
};

template <class T>
void add(std::atomic<T>& counter, T amount) {
    // A separate load and store would lose updates if two threads wrote the same counter, so this
    // is only for the calling thread's own block.
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Every block ever handed out; blocks live as long as the process, so a scrape never
// reads a block whose thread has ended.
struct AllCounts {
    std::mutex mutex;
    std::vector<std::unique_ptr<ThreadCounts>> blocks;
};

AllCounts& all_counts() {
    // Never deleted, so threads that still count while static objects are destroyed at exit find
    // the list intact.
    static auto* all = new AllCounts;
    return *all;
}

ThreadCounts& this_thread() {
    // The initialiser runs once per thread, so only a thread's first count takes the lock. The
    // pointer stays valid as the vector grows, since each block is a heap object of its own.
    thread_local ThreadCounts* counts = [] {
        auto& all = all_counts();
        std::lock_guard lock(all.mutex);
        return all.blocks.emplace_back(std::make_unique<ThreadCounts>()).get();
    }();
    return *counts;
}

}  // namespace

void connection_opened(Endpoint endpoint) { add(this_thread()[endpoint].connections, std::int64_t{1}); }
void connection_closed(Endpoint endpoint) { add(this_thread()[endpoint].connections, std::int64_t{-1}); }

void message_received(Endpoint endpoint, std::size_t bytes) {
    auto& counts = this_thread()[endpoint];
    add(counts.messages_received, std::uint64_t{1});
    add(counts.bytes_received, std::uint64_t{bytes});
}

void message_sent(Endpoint endpoint, std::size_t bytes) {
    auto& counts = this_thread()[endpoint];
    add(counts.messages_sent, std::uint64_t{1});
    add(counts.bytes_sent, std::uint64_t{bytes});
}

void decode_error(Endpoint endpoint) { add(this_thread()[endpoint].decode_errors, std::uint64_t{1}); }
void viewer_feed_lost() { add(this_thread().viewer_feeds_lost, std::uint64_t{1}); }

ForwardedViewer::ForwardedViewer(Direction direction) : direction_(direction) {
    add(this_thread()[direction].viewers, std::int64_t{1});
}
ForwardedViewer::~ForwardedViewer() { add(this_thread()[direction_].viewers, std::int64_t{-1}); }

void forwarded_bytes(Direction direction, std::size_t bytes) {
    add(this_thread()[direction].bytes, std::uint64_t{bytes});
}

RelayTotals relay_totals() {
    RelayTotals totals;
    auto& all = all_counts();
    std::lock_guard lock(all.mutex);
    for (const auto& block : all.blocks) {
        for (const auto endpoint : endpoints) {
            auto& sum = totals.endpoint[static_cast<std::size_t>(endpoint)];
            const auto& counts = (*block)[endpoint];
            sum.connections += counts.connections.load(std::memory_order_relaxed);
            sum.messages_received += counts.messages_received.load(std::memory_order_relaxed);
            sum.bytes_received += counts.bytes_received.load(std::memory_order_relaxed);
            sum.messages_sent += counts.messages_sent.load(std::memory_order_relaxed);
            sum.bytes_sent += counts.bytes_sent.load(std::memory_order_relaxed);
            sum.decode_errors += counts.decode_errors.load(std::memory_order_relaxed);
        }
        totals.viewer_feeds_lost += block->viewer_feeds_lost.load(std::memory_order_relaxed);
        for (const auto direction : directions) {
            auto& sum = totals.forwarded[static_cast<std::size_t>(direction)];
            const auto& counts = (*block)[direction];
            sum.viewers += counts.viewers.load(std::memory_order_relaxed);
            sum.bytes += counts.bytes.load(std::memory_order_relaxed);
        }
    }
    return totals;
}

}  // namespace ostrivo::metrics
