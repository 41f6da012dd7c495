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
        const auto placement = ViewerPlacement::create(first);
        std::vector<std::shared_ptr<ViewerPlacement::Seat>> seats;
        for (int i = 0; i < 4; ++i) seats.push_back(placement->take(session(3)));
        const auto agent = workers.for_key("desk-3");
        for (std::size_t i = 0; i < seats.size(); ++i)
            EXPECT_EQ(placement->worker(workers, "desk-3", *seats[i]) == agent, expected[i])
                << "viewer " << i << (first == FirstViewer::apart ? ", first apart" : ", first with its agent");
    }
}

}  // namespace
}  // namespace ostrivo::relay
