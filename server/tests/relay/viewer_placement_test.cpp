#include "relay/viewer_placement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrivo::relay {
namespace {

util::Uuid session(int n) { return *util::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n)); }

TEST(ViewerPlacement, SeatsCountTheSessionsViewersStillConnected) {
    const auto placement = ViewerPlacement::create();
    auto first = placement->take(session(1));
    auto second = placement->take(session(1));
    const auto elsewhere = placement->take(session(2));
    EXPECT_EQ(first->number(), 0u);
    EXPECT_EQ(second->number(), 1u);
    EXPECT_EQ(elsewhere->number(), 0u);  // each session counts its own viewers

    second.reset();
    EXPECT_EQ(placement->take(session(1))->number(), 1u);  // the freed place is taken again
    first.reset();
    EXPECT_EQ(placement->take(session(1))->number(), 0u);  // a lone viewer again sits with its agent
}

// Which of four viewers of one session sit on their agent's worker, of two.
TEST(ViewerPlacement, ViewersSpreadOverTheWorkersFromTheFirstOrTheSecond) {
    struct Case {
        FirstViewer first;
        std::vector<bool> with_agent;
    };
    for (const auto& [first, expected] : {Case{FirstViewer::with_agent, {true, false, true, false}},
                                          Case{FirstViewer::apart, {false, true, false, true}}}) {
        Workers workers(2);
        const auto placement = ViewerPlacement::create(first, 2);
        std::vector<std::shared_ptr<ViewerPlacement::Seat>> seats;
        for (int i = 0; i < 4; ++i) seats.push_back(placement->take(session(3)));
        const auto agent = workers.for_key("desk-3");
        for (std::size_t i = 0; i < seats.size(); ++i)
            EXPECT_EQ(placement->worker(workers, "desk-3", *seats[i]) == agent, expected[i])
                << "viewer " << i << (first == FirstViewer::apart ? ", first apart" : ", first with its agent");
    }
}

// A first viewer goes apart only while at most half the workers' count of sessions is
// viewed; the choice is the session's, made by its first seat, until its viewers are gone.
TEST(ViewerPlacement, FirstViewersGoApartOnlyWhileFewSessionsAreViewed) {
    struct Case {
        const char* name;
        std::size_t workers;
        std::vector<int> sessions;  // the session of each seat, taken in turn and held
        std::vector<std::size_t> offsets;
    };
    const Case cases[] = {
        {"one of two workers' worth", 2, {1, 2, 1, 2}, {1, 0, 2, 1}},
        {"two of four workers' worth", 4, {1, 2, 3, 3}, {1, 1, 0, 1}},
        {"a single worker keeps every session together", 1, {1, 1}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto placement = ViewerPlacement::create(FirstViewer::apart, c.workers);
        std::vector<std::shared_ptr<ViewerPlacement::Seat>> seats;
        for (std::size_t i = 0; i < c.sessions.size(); ++i) {
            seats.push_back(placement->take(session(c.sessions[i])));
            EXPECT_EQ(seats.back()->offset(), c.offsets[i]) << "seat " << i;
        }
    }

    // Once the sessions that went apart have no viewers left, the next first viewer
    // goes apart again; a session still viewed keeps its choice.
    const auto placement = ViewerPlacement::create(FirstViewer::apart, 2);
    auto apart = placement->take(session(1));
    auto together = placement->take(session(2));
    EXPECT_EQ(together->offset(), 0u);
    apart.reset();
    EXPECT_EQ(placement->take(session(2))->offset(), 1u);  // session 2's second viewer
    EXPECT_EQ(placement->take(session(3))->offset(), 0u);  // session 2 is still viewed
    together.reset();
    EXPECT_EQ(placement->take(session(4))->offset(), 1u);  // no session is viewed any more
}

}  // namespace
}  // namespace ostrivo::relay
