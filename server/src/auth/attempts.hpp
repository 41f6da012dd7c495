#pragma once
// Counting failed attempts per key (a user name, a client address) in a sliding time
// window: once a key has failed `limit` times within the window, it is refused until
// the oldest of those failures has left the window.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrivo::auth {

class AttemptLimiter {
public:
    using Clock = std::chrono::steady_clock;

    AttemptLimiter(std::size_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

    // Whole seconds until `key` may try again (at least 1), or nothing when it may now.
    std::optional<std::chrono::seconds> blocked(const std::string& key, Clock::time_point now = Clock::now());
    void fail(const std::string& key, Clock::time_point now = Clock::now());
    void clear(const std::string& key);

private:
    void forget_old(std::deque<Clock::time_point>& failures, Clock::time_point now) const;
    void sweep(Clock::time_point now);

    const std::size_t limit_;
    const std::chrono::seconds window_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
    std::size_t fails_since_sweep_ = 0;
};

// The key of a client address: an IPv4 address (also one mapped into IPv6) as it is,
// an IPv6 address by its /64 prefix, since one subscriber usually holds a whole /64.
std::string client_key(const boost::asio::ip::address& address);

}  // namespace ostrivo::auth
