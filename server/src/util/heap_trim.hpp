#pragma once
// Gives the allocator's unused pages back to the system once a burst of TLS connections
// has settled. Each handshake takes tens of KiB for a moment (records, the certificate
// chain, the key exchange) among the few KiB that its connection keeps for its life;
// once freed, those pages sit between the connections' objects and stay resident
// although nothing uses them: about 1.3 KiB per idle connection after a reconnect
// storm. The trim runs on an executor of its own, never on a worker's frame path.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace ostrivo::util {

class HeapTrim {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::size_t burst = 256;  // settled connections that make a burst
        // No connection settled for this long: the burst is over (in a storm, one
        // settles every millisecond or so).
        Clock::duration quiet = std::chrono::milliseconds(250);
        Clock::duration longest = std::chrono::seconds(30);  // a burst that goes on is trimmed anyway
        std::size_t keep_at_top = 0;  // free bytes left at the top of the main heap
    };

    // `executor` runs the trims; it must outlive every call of settled().
    HeapTrim(boost::asio::io_context::executor_type executor, Settings settings);
    HeapTrim(const HeapTrim&) = delete;
    HeapTrim& operator=(const HeapTrim&) = delete;

    // A connection finished its handshakes and now only holds what it keeps; any thread.
    void settled();

    // Trims done so far.
    std::size_t trims() const { return trims_; }

private:
    void wait_for_quiet();  // on the executor

    Settings settings_;
    boost::asio::steady_timer timer_;
    std::atomic<std::size_t> since_trim_ = 0;
    std::atomic<Clock::rep> last_settled_ = 0;
    std::atomic<bool> armed_ = false;
    Clock::time_point burst_seen_{};
    std::atomic<std::size_t> trims_ = 0;
};

}  // namespace ostrivo::util
