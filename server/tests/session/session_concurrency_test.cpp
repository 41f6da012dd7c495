// Many connections using the registry at once. Meant to run under
// ThreadSanitizer as well as in the plain build.

#include "session/session_manager.hpp"
#include "all_sessions.hpp"

#include "proto/message.hpp"
#include "run_coroutine.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace ostrivo::session {
namespace {

using boost::asio::awaitable;
using testing_support::run_to_completion;

// Runs an io_context on a few threads until it runs out of work.
class ThreadPool {
public:
    // Each thread returns from run() once the context has no work left, so the coroutines must be
    // spawned before the pool is built. On an idle context the threads would end at once.
    explicit ThreadPool(boost::asio::io_context& context, int threads = 3) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([&context] { context.run(); });
    }
    // Leaving the block that holds the pool waits until the context has run dry. The tests rely on
    // this to read their results afterwards without a lock.
    ~ThreadPool() { join(); }
    void join() {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Mutes the registry's log lines while a test floods it.
class QuietLog {
public:
    QuietLog() { testing::internal::CaptureStdout(); }
    ~QuietLog() { testing::internal::GetCapturedStdout(); }
};

// Which control messages an agent's input forwarder received, in order.
struct ControlLog {
    std::mutex mutex;
    std::map<util::Uuid, std::vector<proto::PayloadKind>> kinds;
};

// Reads one agent's input until recv() yields nothing, which happens here once the agent is marked
// disconnected. The id and the receiver are taken by value so that they live in the coroutine's
// frame; the log is a reference and must outlive it.
awaitable<void> forward_input(util::Uuid id, InputReceiver input, ControlLog& control) {
    while (auto bytes = co_await input.recv()) {
        auto message = proto::decode(*bytes);
        EXPECT_TRUE(message);
        if (!message || std::holds_alternative<proto::ChatMessage>(message->payload)) continue;
        // Forwarders of different sessions may run on different threads at once. The lock is taken
        // after the last co_await of a pass and released before the next, because the coroutine
        // might resume on another thread after a suspension.
        std::lock_guard lock(control.mutex);
        control.kinds[id].push_back(std::holds_alternative<proto::StartStream>(message->payload)
                                        ? proto::PayloadKind::start_stream
                                        : proto::PayloadKind::stop_stream);
    }
}

// Spawns 6 * 24 = 144 viewers that each join and leave four times, then lets three threads run
// them alongside a coroutine that keeps listing the sessions. The control messages are checked
// last, when the threads are gone.
TEST(SessionConcurrency, ViewersJoiningAndLeavingAtOnceKeepCountsAndStreamOrder) {
    QuietLog quiet;
    constexpr int sessions = 6;
    constexpr int viewers_per_session = 24;
    constexpr int rounds = 4;
    boost::asio::io_context context;
    SessionManager manager;
    ControlLog control;
    std::vector<util::Uuid> ids;
    for (int s = 0; s < sessions; ++s) {
        auto agent = manager.register_agent("agent-" + std::to_string(s), "PC", false);
        ids.push_back(agent.session_id);
        boost::asio::co_spawn(boost::asio::make_strand(context),
                              forward_input(agent.session_id, std::move(agent.input_rx), control),
                              boost::asio::detached);
    }

    std::atomic<int> viewers_done{0};
    for (int s = 0; s < sessions; ++s) {
        for (int v = 0; v < viewers_per_session; ++v) {
            // The lambda is handed over uncalled, so co_spawn keeps it alive, along with the
            // captured id and viewer name, until the coroutine ends. Calling it here would leave
            // the coroutine with captures of a destroyed temporary.
            boost::asio::co_spawn(
                boost::asio::make_strand(context),
                [&, id = ids[s], viewer = "viewer-" + std::to_string(s) + "-" + std::to_string(v)]()
                    -> awaitable<void> {
                    for (int round = 0; round < rounds; ++round) {
                        auto joined = co_await manager.join_session(id, viewer);
                        EXPECT_TRUE(joined.has_value());
                        const proto::Message chat{.payload = proto::ChatMessage{}};
                        co_await joined->input.send(proto::encode(chat));
                        const auto seen = manager.get_session(id);
                        // This viewer is still joined, so the count is at least 1. The 24 viewer
                        // names of a session are distinct, so it can reach 24 but not pass it.
                        EXPECT_GE(seen->viewer_count, 1u);
                        EXPECT_LE(seen->viewer_count, static_cast<std::uint64_t>(viewers_per_session));
                        manager.update_heartbeat(id);
                        co_await manager.leave_session(id, viewer);
                    }
                    ++viewers_done;
                },
                boost::asio::detached);
        }
    }
    // A REST client listing and an agent reporting status meanwhile.
    boost::asio::co_spawn(
        context,
        [&]() -> awaitable<void> {
            while (viewers_done.load() < sessions * viewers_per_session) {
                for (const auto& listed : all_sessions(manager)) {
                    EXPECT_LE(listed.viewer_count, static_cast<std::uint64_t>(viewers_per_session));
                    manager.update_agent_status(listed.id, "os", false, 1, 1, listed.viewer_count > 0);
                }
                co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                           boost::asio::use_awaitable);
            }
        },
        boost::asio::detached);

    {
        ThreadPool pool(context);
        while (viewers_done.load() < sessions * viewers_per_session) std::this_thread::yield();
        // The forwarders still wait for input at this point, and a spawned coroutine counts as
        // work for the context. Unless every session is disconnected here, the pool's destructor
        // would wait forever.
        for (auto id : ids) {
            EXPECT_EQ(manager.get_session(id)->viewer_count, 0u);
            manager.mark_agent_disconnected(id);  // lets the input forwarders finish
        }
    }

    // StartStream and StopStream of a session strictly alternate, one pair per
    // time its viewer set went from empty to non-empty and back.
    ASSERT_EQ(control.kinds.size(), ids.size());
    for (const auto& [id, kinds] : control.kinds) {
        ASSERT_FALSE(kinds.empty());
        // All viewers have left, so each start has its stop. With 24 * 4 = 96 joins per session
        // there are between 2 and 192 entries, depending on how often the viewer set ran empty.
        EXPECT_EQ(kinds.size() % 2, 0u);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const auto expected = i % 2 == 0 ? proto::PayloadKind::start_stream : proto::PayloadKind::stop_stream;
            ASSERT_EQ(kinds[i], expected) << "message " << i << " of session " << id.to_string();
        }
    }
}

TEST(SessionConcurrency, AgentsComingAndGoingWhileViewersWatchLeaveNoViewerBehind) {
    QuietLog quiet;
    constexpr int agents = 4;
    constexpr int reconnects = 20;
    constexpr int viewers = 12;
    boost::asio::io_context context;
    SessionManager manager;
    std::atomic<int> agents_done{0};

    for (int a = 0; a < agents; ++a) {
        // Persistent agents re-attach; odd ones come with a support code and are removed.
        boost::asio::co_spawn(
            boost::asio::make_strand(context),
            [&, agent_id = "agent-" + std::to_string(a), persistent = a % 2 == 0]() -> awaitable<void> {
                for (int r = 0; r < reconnects; ++r) {
                    auto registration = manager.register_agent(agent_id, "PC", persistent);
                    manager.update_agent_status(registration.session_id, std::nullopt, false, r, 1, true);
                    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                               boost::asio::use_awaitable);
                    manager.mark_agent_disconnected(registration.session_id);
                }
                ++agents_done;
            },
            boost::asio::detached);
    }
    for (int v = 0; v < viewers; ++v) {
        boost::asio::co_spawn(
            boost::asio::make_strand(context),
            [&, viewer = "viewer-" + std::to_string(v)]() -> awaitable<void> {
                // Checked only between passes, so a viewer that has joined something still reaches
                // its leave_session after the last agent is done.
                while (agents_done.load() < agents) {
                    for (const auto& listed : all_sessions(manager)) {
                        if (auto joined = co_await manager.join_session(listed.id, viewer)) {
                            co_await joined->input.send(Bytes(1, 1));
                            co_await manager.disconnect_session(listed.id, "bye");
                        }
                        // Called even when the join found no session, because the listing is a
                        // snapshot and the agent may have left since. Leaving a session that is
                        // gone does nothing.
                        co_await manager.leave_session(listed.id, viewer);
                    }
                    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                               boost::asio::use_awaitable);
                }
            },
            boost::asio::detached);
    }
    {
        // The block has nothing else in it: the pool's destructor runs everything to the end, so
        // the registry is quiet when it is inspected below.
        ThreadPool pool(context);
    }

    // Every viewer left what it joined, and only persistent sessions remain, offline.
    const auto remaining = all_sessions(manager);
    // Of agents 0 to 3, numbers 0 and 2 are persistent, so 4 / 2 = 2 sessions remain. Twenty
    // registrations of each must not have added more.
    EXPECT_EQ(remaining.size(), static_cast<std::size_t>(agents / 2));
    for (const auto& session : remaining) {
        EXPECT_EQ(session.viewer_count, 0u);
        EXPECT_TRUE(session.is_persistent);
        EXPECT_FALSE(session.is_online);
    }
}

// The body starts only when the coroutine is awaited or spawned, when the caller's temporaries may
// be gone, so the arguments are taken by value. The manager copy refers to the same registry.
awaitable<void> join_and_forget(SessionManager manager, util::Uuid id, std::string viewer) {
    co_await manager.join_session(id, std::move(viewer));
}

awaitable<void> disconnect_and_forget(SessionManager manager, util::Uuid id, std::string reason) {
    co_await manager.disconnect_session(id, reason);
}

TEST(SessionConcurrency, FullInputChannelOfOneSessionHoldsUpNoOtherSession) {
    QuietLog quiet;
    boost::asio::io_context context;
    SessionManager manager;
    auto stuck = manager.register_agent("stuck", "PC", false);  // its input is never read
    auto first = run_to_completion(context, manager.join_session(stuck.session_id, "a"));
    // The join has already put a StartStream into the channel, so the count starts at 1: one
    // message and capacity - 1 single bytes fill it exactly.
    for (std::size_t i = 1; i < input_channel_capacity; ++i) first->input.enqueue(Bytes{1});

    // Control messages for the stuck session wait, in the order of the
    // operations that caused them.
    std::atomic<int> finished{0};
    auto in_background = [&](awaitable<void> task) {
        boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr) { ++finished; });
    };
    in_background(manager.leave_session(stuck.session_id, "a"));
    in_background(join_and_forget(manager, stuck.session_id, "b"));
    in_background(disconnect_and_forget(manager, stuck.session_id, "x"));
    // poll() runs what is ready without waiting, so all three tasks get as far as the full channel
    // and stop there.
    context.poll();
    EXPECT_EQ(finished.load(), 0);

    // Meanwhile another session works normally, from another thread too.
    std::thread other([&] {
        boost::asio::io_context other_context;
        auto agent = manager.register_agent("free", "PC", false);
        auto viewer = run_to_completion(other_context, manager.join_session(agent.session_id, "v"));
        EXPECT_TRUE(viewer.has_value());
        run_to_completion(other_context, manager.leave_session(agent.session_id, "v"));
        EXPECT_TRUE(run_to_completion(other_context, manager.disconnect_session(agent.session_id, "y")));
        // Touches the stuck session itself: this would hang if a waiting send kept the registry
        // locked.
        manager.update_heartbeat(stuck.session_id);
        EXPECT_EQ(all_sessions(manager).size(), 2u);
        manager.mark_agent_disconnected(agent.session_id);
    });
    other.join();
    EXPECT_EQ(finished.load(), 0);

    // Once the agent reads, everything arrives in order.
    std::vector<proto::Message> control;
    // Four messages are due: the first join's StartStream, already in the channel, and one from
    // each of the three waiting tasks. Each pass tries to free a slot and then polls, so that a
    // waiting send can go on.
    while (finished.load() < 3 || control.size() < 4) {
        if (auto bytes = stuck.input_rx.try_recv()) {
            // The one-byte fillers are told apart from encoded messages by their size.
            if (bytes->size() > 1) control.push_back(*proto::decode(*bytes));
        }
        // A context that has run out of work is stopped, and poll() would then return at once
        // without restart().
        context.restart();
        context.poll();
    }
    EXPECT_EQ(control, (std::vector<proto::Message>{
                           {.payload = proto::StartStream{.viewer_id = "a"}},
                           {.payload = proto::StopStream{.viewer_id = "a"}},
                           {.payload = proto::StartStream{.viewer_id = "b"}},
                           {.payload = proto::Disconnect{.reason = "x"}},
                       }));
}

}  // namespace
}  // namespace ostrivo::session
