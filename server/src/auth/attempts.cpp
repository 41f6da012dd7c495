#include "auth/attempts.hpp"

#include "store/pg/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace ostrivo::auth {
namespace {

using boost::asio::awaitable;

// Keys whose failures have all left the window are dropped after this many failures,
// so that the map (or the table) stays as small as the recent failures.
constexpr std::size_t sweep_every = 1024;

class LocalLimit final : public AttemptLimit {
public:
    explicit LocalLimit(const AttemptRule& rule) : limiter_(rule.limit, rule.window) {}

    awaitable<std::optional<std::chrono::seconds>> blocked(std::string key) override {
        co_return limiter_.blocked(key);
    }
    awaitable<void> fail(std::string key) override {
        limiter_.fail(key);
        co_return;
    }
    awaitable<void> clear(std::string key) override {
        limiter_.clear(key);
        co_return;
    }

private:
    AttemptLimiter limiter_;
};

// Times are the database's milliseconds since the Unix epoch, the one clock that all
// servers sharing it read alike. Statements take copies of what they need: one may run
// after its request has given up waiting.
class SharedLimit final : public AttemptLimit {
public:
    SharedLimit(std::shared_ptr<store::pg::Database> database, const AttemptRule& rule)
        : database_(std::move(database)), scope_(rule.scope), limit_(static_cast<std::int64_t>(rule.limit)),
          window_ms_(std::chrono::milliseconds(rule.window).count()) {}

    awaitable<std::optional<std::chrono::seconds>> blocked(std::string key) override {
        // Free again once enough failures have left the window to fall below the limit:
        // when the limit-th latest failure leaves it.
        auto query = [scope = scope_, key = std::move(key), window = window_ms_,
                      offset = limit_ - 1](store::pg::Connection& connection) -> std::optional<std::int64_t> {
            const auto rows = connection.exec(
                "WITH now AS (SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint AS ms) "
                "SELECT f.at + $3 - now.ms FROM failed_attempts f, now "
                "WHERE f.scope = $1 AND f.key = $2 AND f.at > now.ms - $3 "
                "ORDER BY f.at DESC OFFSET $4 LIMIT 1",
                {scope, key, window, offset});
            if (rows.rows() == 0) return std::nullopt;
            return rows.integer(0, 0);
        };
        const auto wait_ms = co_await database_->run(std::move(query));
        if (!wait_ms) co_return std::nullopt;
        co_return std::max(std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(*wait_ms)),
                           std::chrono::seconds(1));
    }

    awaitable<void> fail(std::string key) override {
        const bool sweep = fails_.fetch_add(1, std::memory_order_relaxed) % sweep_every == 0;
        auto record = [scope = scope_, key = std::move(key), window = window_ms_,
                       sweep](store::pg::Connection& connection) {
            connection.exec("INSERT INTO failed_attempts (scope, key, at) "
                            "VALUES ($1, $2, (extract(epoch FROM clock_timestamp()) * 1000)::bigint)",
                            {scope, key});
            // This key's old failures go at once; every other key's now and then.
            connection.exec("DELETE FROM failed_attempts WHERE scope = $1 AND key = $2 "
                            "AND at <= (extract(epoch FROM clock_timestamp()) * 1000)::bigint - $3",
                            {scope, key, window});
            if (sweep)
                connection.exec("DELETE FROM failed_attempts WHERE scope = $1 "
                                "AND at <= (extract(epoch FROM clock_timestamp()) * 1000)::bigint - $2",
                                {scope, window});
        };
        co_await database_->run(std::move(record));
    }

    awaitable<void> clear(std::string key) override {
        auto forget = [scope = scope_, key = std::move(key)](store::pg::Connection& connection) {
            connection.exec("DELETE FROM failed_attempts WHERE scope = $1 AND key = $2", {scope, key});
        };
        co_await database_->run(std::move(forget));
    }

private:
    const std::shared_ptr<store::pg::Database> database_;
    const std::string scope_;
    const std::int64_t limit_;
    const std::int64_t window_ms_;
    std::atomic<std::size_t> fails_{0};  // the first failure, and every sweep_every-th, sweeps
};

}  // namespace

AttemptLimits attempt_limits_in_memory() {
    return [](const AttemptRule& rule) { return std::make_unique<LocalLimit>(rule); };
}

AttemptLimits attempt_limits_in(std::shared_ptr<store::pg::Database> database) {
    return [database = std::move(database)](const AttemptRule& rule) {
        return std::make_unique<SharedLimit>(database, rule);
    };
}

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
