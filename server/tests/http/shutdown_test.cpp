#include "shutdown.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrivo {
namespace {

// Runs what has been posted to `context` so far.
std::size_t run_posted(boost::asio::io_context& context) {
    context.restart();
    return context.poll();
}

TEST(Shutdown, WithNothingEnrolledEndsAtOnce) {
    Shutdown shutdown;
    int ended = 0;
    shutdown.begin([&] { ++ended; });
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(shutdown.begun());
}

TEST(Shutdown, ActionsRunOnTheirExecutorsAndTheEndComesWithTheLastEnrolment) {
    boost::asio::io_context first;
    boost::asio::io_context second;
    Shutdown shutdown;
    std::vector<std::string> ran;
    auto a = shutdown.enrol(first.get_executor());
    auto b = shutdown.enrol(second.get_executor());
    a.on_shutdown([&] { ran.push_back("a"); });
    b.on_shutdown([&] { ran.push_back("b"); });
    EXPECT_EQ(run_posted(first), 0u);  // nothing before shutdown begins

    int ended = 0;
    shutdown.begin([&] { ++ended; });
    EXPECT_TRUE(ran.empty());  // posted, not run by begin()
    run_posted(first);
    EXPECT_EQ(ran, std::vector<std::string>{"a"});
    run_posted(second);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(shutdown.open(), 2u);
    a = Shutdown::Enrolment();
    EXPECT_EQ(ended, 0);
    b = Shutdown::Enrolment();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(shutdown.open(), 0u);
}

TEST(Shutdown, LateEnrolmentsAndLateActionsStillRunButNeverAfterLeaving) {
    boost::asio::io_context context;
    Shutdown shutdown;
    int ended = 0;
    std::vector<std::string> ran;
    auto early = shutdown.enrol(context.get_executor());
    auto leaving = shutdown.enrol(context.get_executor());
    leaving.on_shutdown([&] { ran.push_back("leaving"); });
    shutdown.begin([&] { ++ended; });

    // Enrolled after the start, with its action set before or after the notice arrives.
    auto late = shutdown.enrol(context.get_executor());
    late.on_shutdown([&] { ran.push_back("late"); });
    leaving = Shutdown::Enrolment();  // its posted action finds nothing to run
    run_posted(context);
    early.on_shutdown([&] { ran.push_back("early, set after the notice"); });
    run_posted(context);
    EXPECT_EQ(ran, (std::vector<std::string>{"late", "early, set after the notice"}));

    std::optional<Shutdown::Enrolment> moved(std::move(late));
    late = Shutdown::Enrolment();  // moved from: leaving it ends nothing
    early = Shutdown::Enrolment();
    EXPECT_EQ(ended, 0);
    moved.reset();
    EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace ostrivo
