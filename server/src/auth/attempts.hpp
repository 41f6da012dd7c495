#pragma once
// Counting failed attempts per key (a user name, a client address) in a sliding time
// window: once a key has failed `limit` times within the window, it is refused until
// the oldest of those failures has left the window.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrivo::store::pg {
class Database;
}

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

// One limit the guard keeps: failures of one kind (`scope`) per key, `limit` within
// `window`.
struct AttemptRule {
    std::string_view scope;
    std::size_t limit;
    std::chrono::seconds window;
};

// A limit as the guard uses it, with AttemptLimiter's rules: counted in this process, or
// in the database that several servers share, so that a client spreading its attempts
// over them gets no more tries. A shared limit that cannot reach its database throws
// store::Unavailable.
class AttemptLimit {
public:
    virtual ~AttemptLimit() = default;
    virtual boost::asio::awaitable<std::optional<std::chrono::seconds>> blocked(std::string key) = 0;
    virtual boost::asio::awaitable<void> fail(std::string key) = 0;
    virtual boost::asio::awaitable<void> clear(std::string key) = 0;
};

// Makes the limit of a rule; one of the two below.
using AttemptLimits = std::function<std::unique_ptr<AttemptLimit>(const AttemptRule&)>;

AttemptLimits attempt_limits_in_memory();
// Counted in the table failed_attempts by the database's clock; rows that have left
// their window are pruned as failures come in.
AttemptLimits attempt_limits_in(std::shared_ptr<store::pg::Database> database);

// The key of a client address: an IPv4 address (also one mapped into IPv6) as it is,
// an IPv6 address by its /64 prefix, since one subscriber usually holds a whole /64.
std::string client_key(const boost::asio::ip::address& address);

}  // namespace ostrivo::auth
