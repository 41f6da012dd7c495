// The trim after a burst of settled connections: only once a whole burst has settled,
// once per burst, not while connections keep settling, and at the latest when a burst
// has gone on for its longest.

#include "util/heap_trim.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace ostrivo::util {
namespace {

using namespace std::chrono_literals;

class HeapTrimTest : public ::testing::Test {
protected:
    void settle(HeapTrim& trim, int connections) {
        for (int i = 0; i < connections; ++i) trim.settled();
    }

    boost::asio::io_context io_;
};

TEST_F(HeapTrimTest, TrimsOnceForEachWholeBurst) {
    HeapTrim trim(io_.get_executor(), {.burst = 3, .quiet = 1ms});
    settle(trim, 2);
    io_.run();  // nothing to wait for: two connections are no burst
    EXPECT_EQ(trim.trims(), 0u);

    settle(trim, 1);
    io_.restart();
    io_.run();  // returns once the quiet time has passed and the trim is done
    EXPECT_EQ(trim.trims(), 1u);

    // The count starts again: the connections of the last burst make no new one.
    settle(trim, 2);
    io_.restart();
    io_.run();
    EXPECT_EQ(trim.trims(), 1u);
    settle(trim, 1);
    io_.restart();
    io_.run();
    EXPECT_EQ(trim.trims(), 2u);
}

TEST_F(HeapTrimTest, WaitsWhileConnectionsKeepSettling) {
    HeapTrim trim(io_.get_executor(), {.burst = 2, .quiet = 1h, .longest = 2h});
    settle(trim, 5);
    io_.poll();
    EXPECT_EQ(trim.trims(), 0u);
}

TEST_F(HeapTrimTest, TrimsABurstThatGoesOnAtItsLongest) {
    HeapTrim trim(io_.get_executor(), {.burst = 2, .quiet = 1h, .longest = 0s});
    settle(trim, 2);
    io_.run();
    EXPECT_EQ(trim.trims(), 1u);
}

}  // namespace
}  // namespace ostrivo::util
