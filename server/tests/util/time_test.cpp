/*
 * Checks the two RFC 3339 formatters, the Z form and the +00:00 form, against fixed strings. A
 * table of nanosecond offsets from one base time runs through both formatters, so they must agree
 * on date, time and fraction. A separate test covers a leap day, the epoch and the moment just
 * before it.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace ostrivo::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_days;

// 2025-01-31T09:05:07 UTC.
const UtcTime base = sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{9} +
                     std::chrono::minutes{5} + std::chrono::seconds{7};

struct TimeCase {
    std::int64_t extra_nanos;
    std::string_view with_z;
    std::string_view with_offset;

    // GoogleTest finds this by argument lookup and names a failing case by its expected text.
    friend void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.with_z; }
};

class Rfc3339 : public testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339, WritesTheFewestFractionDigitsThatAreExact) {
    const auto& c = GetParam();
    const UtcTime time = base + nanoseconds{c.extra_nanos};
    EXPECT_EQ(format_rfc3339_z(time), c.with_z);
    EXPECT_EQ(format_rfc3339_offset(time), c.with_offset);
}

// Fractions have 0, 3, 6 or 9 digits: 100 ms gives .100, not .1. In the last case 53,693 seconds
// are added to 09:05:07, which is second 32,707 of the day, and make exactly 86,400.
INSTANTIATE_TEST_SUITE_P(
    Fractions, Rfc3339,
    testing::Values(
        TimeCase{0, "2025-01-31T09:05:07Z", "2025-01-31T09:05:07+00:00"},
        TimeCase{100'000'000, "2025-01-31T09:05:07.100Z", "2025-01-31T09:05:07.100+00:00"},
        TimeCase{1'000'000, "2025-01-31T09:05:07.001Z", "2025-01-31T09:05:07.001+00:00"},
        TimeCase{123'456'000, "2025-01-31T09:05:07.123456Z", "2025-01-31T09:05:07.123456+00:00"},
        TimeCase{1'000, "2025-01-31T09:05:07.000001Z", "2025-01-31T09:05:07.000001+00:00"},
        TimeCase{1, "2025-01-31T09:05:07.000000001Z", "2025-01-31T09:05:07.000000001+00:00"},
        TimeCase{123'456'789, "2025-01-31T09:05:07.123456789Z",
                 "2025-01-31T09:05:07.123456789+00:00"},
        TimeCase{999'999'999, "2025-01-31T09:05:07.999999999Z",
                 "2025-01-31T09:05:07.999999999+00:00"},
        // Carries into the next day, month and year.
        TimeCase{((14 * 60 + 54) * 60 + 53) * 1'000'000'000LL, "2025-02-01T00:00:00Z",
                 "2025-02-01T00:00:00+00:00"}));

TEST(Rfc3339, HandlesLeapDaysAndTheEpoch) {
    EXPECT_EQ(format_rfc3339_z(UtcTime{}), "1970-01-01T00:00:00Z");
    const UtcTime leap_day = sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{23} +
                             std::chrono::minutes{59} + std::chrono::seconds{59};
    EXPECT_EQ(format_rfc3339_offset(leap_day), "2024-02-29T23:59:59+00:00");
    // A time before the epoch must be rounded down to the second, not towards zero, or the
    // fraction would come out negative.
    EXPECT_EQ(format_rfc3339_z(UtcTime{} - nanoseconds{1}), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace ostrivo::util
