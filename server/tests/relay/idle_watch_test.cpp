#include "relay/idle_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace ostrivo::relay {
namespace {

using namespace std::chrono_literals;
using Verdict = IdleWatch::Verdict;

// One step of a connection's life, in milliseconds from the start of the watch: bytes
// arrive, the last ping went out, or the timer wakes and the watch decides.
struct Step {
    enum { heard, ping_done, check } what;
    int at_ms = 0;
    Verdict verdict = Verdict::wait;  // for a check: what it decides
    int next_ms = 0;                  // and when it wants to look again (not after time_out)
};

TEST(IdleWatch, PingsHalfTheIdleTimeAfterTheLastBytesAndEndsAtTheFullTime) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"silent from the start",
         {{Step::check, 500, Verdict::wait, 1000},
          {Step::check, 1000, Verdict::ping, 2000},
          {Step::ping_done, 1000},
          {Step::check, 1500, Verdict::wait, 2000},  // one ping per silence
          {Step::check, 2000, Verdict::time_out}}},
        {"bytes before the ping move both times",
         {{Step::heard, 700},
          {Step::check, 1000, Verdict::wait, 1700},
          {Step::check, 1700, Verdict::ping, 2700},
          {Step::check, 2699, Verdict::wait, 2700},
          {Step::check, 2700, Verdict::time_out}}},
        {"an answered ping starts a new silence, pinged in its turn",
         {{Step::check, 1000, Verdict::ping, 2000},
          {Step::ping_done, 1000},
          {Step::heard, 1100},  // the pong
          {Step::check, 2000, Verdict::wait, 2100},
          {Step::check, 2100, Verdict::ping, 3100},
          {Step::ping_done, 2100},
          {Step::check, 3100, Verdict::time_out}}},
        {"no second ping while the first is still on its way",
         {{Step::check, 1000, Verdict::ping, 2000},
          {Step::heard, 1200},
          {Step::check, 2200, Verdict::wait, 3200},
          {Step::check, 3200, Verdict::time_out}}},
        {"a late timer still ends the connection",
         {{Step::check, 5000, Verdict::time_out}}},
    };
    boost::asio::io_context context;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleWatch watch;
        const auto start = IdleWatch::Clock::now();
        watch.start(context.get_executor(), 2s);
        EXPECT_GE(watch.next_check(), start + 1s);  // the first look comes at half the time
        EXPECT_LT(watch.next_check(), start + 2s);
        watch.heard(start);
        for (const auto& step : c.steps) {
            const auto at = start + std::chrono::milliseconds(step.at_ms);
            switch (step.what) {
                case Step::heard:
                    watch.heard(at);
                    break;
                case Step::ping_done:
                    watch.ping_done();
                    break;
                case Step::check:
                    EXPECT_EQ(watch.check(at), step.verdict) << "at " << step.at_ms << " ms";
                    if (step.verdict != Verdict::time_out)
                        EXPECT_EQ(watch.next_check(), start + std::chrono::milliseconds(step.next_ms))
                            << "at " << step.at_ms << " ms";
                    break;
            }
        }
        EXPECT_EQ(watch.timed_out(), c.steps.back().verdict == Verdict::time_out);
    }
}

}  // namespace
}  // namespace ostrivo::relay
