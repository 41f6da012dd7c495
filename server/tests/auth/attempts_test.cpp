// The sliding-window attempt limiter and the address keys it counts by.

#include "auth/attempts.hpp"

#include <gtest/gtest.h>

namespace ostrivo::auth {
namespace {

using namespace std::chrono_literals;
using Clock = AttemptLimiter::Clock;

// Times are handed in rather than read from a clock, so the test moves through a minute without
// sleeping.
TEST(AttemptLimiter, RefusesFromTheLimitUntilTheOldestFailureLeavesTheWindow) {
    AttemptLimiter limiter(3, 60s);
    const auto t0 = Clock::time_point{} + 1000s;
    limiter.fail("a", t0);
    limiter.fail("a", t0 + 10s);
    EXPECT_FALSE(limiter.blocked("a", t0 + 11s));
    limiter.fail("a", t0 + 20s);

    // The third failure reaches the limit. The oldest, at t0, leaves after 60 s, so at 20 s there
    // are 40 left.
    EXPECT_EQ(limiter.blocked("a", t0 + 20s), 40s);
    EXPECT_EQ(limiter.blocked("a", t0 + 59500ms), 1s);  // rounded up, never 0
    EXPECT_FALSE(limiter.blocked("a", t0 + 60s));       // the first failure has left
    EXPECT_FALSE(limiter.blocked("b", t0 + 20s));       // keys are counted apart

    // Failing again at once refuses again until the second failure leaves.
    limiter.fail("a", t0 + 60s);
    // The failures at 10, 20 and 60 s now count. The oldest leaves at 70 s, 10 s from here.
    EXPECT_EQ(limiter.blocked("a", t0 + 60s), 10s);
}

TEST(AttemptLimiter, ClearForgetsAKey) {
    AttemptLimiter limiter(1, 900s);
    const auto t0 = Clock::time_point{} + 1000s;
    limiter.fail("a", t0);
    EXPECT_EQ(limiter.blocked("a", t0), 900s);
    limiter.clear("a");
    EXPECT_FALSE(limiter.blocked("a", t0));
}

// At 120 s the recent failure is 20 s old and still within the window, while the others are 120 s
// old. However many keys are swept on the way, the answers must be the same.
TEST(AttemptLimiter, OldKeysAreSweptWithoutLosingRecentOnes) {
    AttemptLimiter limiter(1, 60s);
    const auto t0 = Clock::time_point{} + 1000s;
    limiter.fail("recent", t0 + 100s);
    for (int i = 0; i < 3000; ++i) limiter.fail("old" + std::to_string(i), t0);
    EXPECT_TRUE(limiter.blocked("recent", t0 + 120s));
    EXPECT_FALSE(limiter.blocked("old1", t0 + 120s));
}

TEST(ClientKey, Ipv4AsItIsIpv6ByItsSlash64) {
    namespace ip = boost::asio::ip;
    // An IPv4 address written in its IPv6 form shares the key of the plain one. Two IPv6 addresses
    // that differ only in their last 64 bits share a key too; the neighbouring network has its
    // own.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(client_key(ip::make_address(address)), key) << address;
}

}  // namespace
}  // namespace ostrivo::auth
