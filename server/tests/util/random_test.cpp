#include "util/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace ostrivo::util {
namespace {

TEST(StrongUniform, StaysInsideTheBoundsAndReachesBothEnds) {
    std::array<int, 4> hits{};
    for (int i = 0; i < 2000; ++i) {
        const auto value = strong_uniform(10, 13);
        ASSERT_GE(value, 10u);
        ASSERT_LE(value, 13u);
        ++hits[value - 10];
    }
    // With 2000 draws over 4 values each should come up roughly 500 times;
    // 300 is more than 9 standard deviations away.
    for (int count : hits) EXPECT_GT(count, 300);
}

TEST(StrongUniform, HandlesDegenerateAndFullRanges) {
    EXPECT_EQ(strong_uniform(7, 7), 7u);
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(strong_uniform(max, max), max);
    bool differs = false;
    const auto first = strong_uniform(0, max);
    for (int i = 0; i < 8 && !differs; ++i) differs = strong_uniform(0, max) != first;
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace ostrivo::util
