#include "auth/attempts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrivo::auth {
namespace {

// Keys whose failures have all left the window are dropped after this many failures,
// so that the map stays as small as the recent failures.
constexpr std::size_t sweep_every = 1024;

}  // namespace

void AttemptLimiter::forget_old(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
    while (!failures.empty() && failures.front() + window_ <= now) failures.pop_front();
}

std::optional<std::chrono::seconds> AttemptLimiter::blocked(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = failures_.find(key);
    if (found == failures_.end()) return std::nullopt;
    auto& failures = found->second;
    forget_old(failures, now);
    if (failures.size() < limit_) return std::nullopt;
    // Free again once enough failures have left the window to fall below the limit.
    const auto free_at = failures[failures.size() - limit_] + window_;
    const auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
    return std::max(wait, std::chrono::seconds(1));
}

void AttemptLimiter::fail(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto& failures = failures_[key];
    forget_old(failures, now);
    failures.push_back(now);
    if (++fails_since_sweep_ >= sweep_every) sweep(now);
}

void AttemptLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
}

void AttemptLimiter::sweep(Clock::time_point now) {
    fails_since_sweep_ = 0;
    for (auto it = failures_.begin(); it != failures_.end();) {
        forget_old(it->second, now);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

std::string client_key(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace ostrivo::auth
