#include "session/session_manager.hpp"
#include "all_sessions.hpp"

#include "proto/message.hpp"
#include "run_coroutine.hpp"

#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace ostrivo::session {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::run_to_completion;

proto::Message start_stream(std::string viewer) {
    return {.payload = proto::StartStream{.viewer_id = std::move(viewer), .display_id = 0}};
}
proto::Message stop_stream(std::string viewer) {
    return {.payload = proto::StopStream{.viewer_id = std::move(viewer)}};
}
proto::Message disconnect(std::string reason) {
    return {.payload = proto::Disconnect{.reason = std::move(reason)}};
}

class SessionRegistry : public testing::Test {
protected:
    // Captures the registry's log lines from standard output. GoogleTest allows one capture at a
    // time, so TearDown must end this one before the next test's SetUp starts another.
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override { testing::internal::GetCapturedStdout(); }

    // The log written since the last call.
    std::string log() {
        // Reading the text ends the capture, so a new one starts at once; otherwise later lines
        // would escape and TearDown would find no capture to end.
        auto text = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return text;
    }

    std::optional<Joined> join(util::Uuid id, std::string viewer) {
        return run_to_completion(context, manager.join_session(id, std::move(viewer)));
    }
    void leave(util::Uuid id, std::string_view viewer) {
        run_to_completion(context, manager.leave_session(id, viewer));
    }
    bool disconnect_session(util::Uuid id, std::string_view reason) {
        return run_to_completion(context, manager.disconnect_session(id, reason));
    }

    // Every control message waiting in an agent's input channel, decoded.
    static std::vector<proto::Message> drain(InputReceiver& input) {
        // try_recv() does not wait, so the loop ends when the channel has nothing more to give.
        // The messages are taken out, so a second call sees only what arrived since.
        std::vector<proto::Message> messages;
        while (auto bytes = input.try_recv()) {
            auto decoded = proto::decode(*bytes);
            EXPECT_TRUE(decoded);
            if (decoded) messages.push_back(*decoded);
        }
        return messages;
    }

    // An absent session fails the test without ending it, and the default value keeps the caller
    // from reading an empty optional.
    Session session(util::Uuid id) const {
        auto found = manager.get_session(id);
        EXPECT_TRUE(found.has_value());
        return found.value_or(Session{});
    }

    boost::asio::io_context context;
    SessionManager manager;
};

TEST_F(SessionRegistry, NewSessionStartsWithItsCreationValues) {
    EXPECT_TRUE(all_sessions(manager).empty());
    const auto before = util::now_utc();
    auto agent = manager.register_agent("agent-1", "Front desk", false);
    const auto created = session(agent.session_id);

    // The start time can't be known in advance, so it is copied from the record and only bounded
    // from below afterwards. Using it for last_heartbeat too checks that both fields hold the same
    // moment.
    EXPECT_EQ(created, (Session{.id = agent.session_id,
                                .agent_id = "agent-1",
                                .agent_name = "Front desk",
                                .started_at = created.started_at,
                                .viewer_count = 0,
                                .is_streaming = false,
                                .is_online = true,
                                .is_persistent = false,
                                .last_heartbeat = created.started_at,
                                .os_version = std::nullopt,
                                .is_elevated = false,
                                .uptime_secs = 0,
                                .display_count = 1}));
    EXPECT_GE(created.started_at, before);
    // In the 8-4-4-4-12 text form the third group starts at index 8 + 1 + 4 + 1 = 14, and its
    // first digit is the UUID version, 4 for random ones.
    EXPECT_EQ(agent.session_id.to_string()[14], '4');
    EXPECT_EQ(all_sessions(manager), std::vector{created});
    EXPECT_EQ(log(), "");  // the agent connection announces new sessions itself
}

TEST_F(SessionRegistry, PagesListEverySessionOnceInIdOrder) {
    std::vector<Registration> agents;
    std::set<util::Uuid> ids;
    for (int i = 0; i < 25; ++i) {
        agents.push_back(manager.register_agent("agent-" + std::to_string(i), "PC", false));
        ids.insert(agents.back().session_id);
    }
    std::vector<util::Uuid> seen;
    std::optional<util::Uuid> from = util::Uuid();
    for (int page = 0; from; ++page) {
        auto listed = manager.list_sessions(*from, 10);
        // One of the 25 sessions is removed after the first page, so 24 are listed in all: 10 + 10
        // + 4.
        EXPECT_EQ(listed.sessions.size(), page < 2 ? 10u : 4u);
        for (const auto& session : listed.sessions) seen.push_back(session.id);
        // A session that ends between two pages is simply not on the later ones.
        if (page == 0) {
            // The largest id belongs on the last page, so the first page can't have listed it yet.
            // Its session is not persistent, so it is removed outright when its agent leaves.
            const auto last = *ids.rbegin();
            manager.mark_agent_disconnected(last);
            ids.erase(last);
        }
        from = listed.next;
    }
    EXPECT_EQ(seen, std::vector<util::Uuid>(ids.begin(), ids.end()));
}

// One step of a viewer sequence and what it must leave behind.
struct ViewerStep {
    enum Op { join, leave } op;
    std::string viewer;
    std::uint64_t viewer_count;
    std::optional<proto::Message> control;  // the one message it puts into the input channel
};

struct ViewerSequence {
    std::string name;
    std::vector<ViewerStep> steps;

    friend void PrintTo(const ViewerSequence& c, std::ostream* out) { *out << c.name; }
};

class ViewerSequences : public SessionRegistry, public testing::WithParamInterface<ViewerSequence> {};

// Replays a sequence on a fresh session. Messages and log are drained after every step, so each
// step is judged by its own effect: a step with a control message must cause exactly that one and
// its log line, a step without one must cause neither.
TEST_P(ViewerSequences, FirstJoinStartsAndLastLeaveStopsTheStream) {
    auto agent = manager.register_agent("agent-1", "PC", false);
    const auto id = agent.session_id.to_string();
    for (const auto& step : GetParam().steps) {
        if (step.op == ViewerStep::join) {
            ASSERT_TRUE(join(agent.session_id, step.viewer).has_value());
        } else {
            leave(agent.session_id, step.viewer);
        }
        EXPECT_EQ(session(agent.session_id).viewer_count, step.viewer_count) << step.viewer;
        const auto messages = drain(agent.input_rx);
        const auto text = log();
        if (!step.control) {
            EXPECT_TRUE(messages.empty()) << step.viewer;
            EXPECT_EQ(text, "") << step.viewer;
        } else if (step.op == ViewerStep::join) {
            EXPECT_EQ(messages, std::vector{*step.control});
            EXPECT_THAT(text, HasSubstr(" INFO ostrivo_server::session: First viewer " + step.viewer +
                                        " joined session " + id + ", sending StartStream\n"));
        } else {
            EXPECT_EQ(messages, std::vector{*step.control});
            EXPECT_THAT(text, HasSubstr(" INFO ostrivo_server::session: Last viewer " + step.viewer +
                                        " left session " + id + ", sending StopStream\n"));
        }
    }
}

// What counts is the viewer set after a leave, not whether the viewer was in it: x leaving while a
// watches sends nothing, but x leaving an empty session still sends StopStream, and so does a when
// it leaves twice. The last argument makes each case's name part of the test's name, so the names
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Viewers, ViewerSequences,
    testing::Values(
        ViewerSequence{"TwoViewers",
                       {{ViewerStep::join, "a", 1, start_stream("a")},
                        {ViewerStep::join, "b", 2, std::nullopt},
                        {ViewerStep::leave, "a", 1, std::nullopt},
                        {ViewerStep::leave, "b", 0, stop_stream("b")}}},
        ViewerSequence{"SameViewerTwice",
                       {{ViewerStep::join, "a", 1, start_stream("a")},
                        {ViewerStep::join, "a", 1, std::nullopt},
                        {ViewerStep::leave, "a", 0, stop_stream("a")}}},
        ViewerSequence{"StrangerLeavesWhileOthersWatch",
                       {{ViewerStep::join, "a", 1, start_stream("a")},
                        {ViewerStep::leave, "x", 1, std::nullopt}}},
        ViewerSequence{"LeavingAnEmptySessionStopsAgain",
                       {{ViewerStep::leave, "x", 0, stop_stream("x")},
                        {ViewerStep::join, "a", 1, start_stream("a")},
                        {ViewerStep::leave, "a", 0, stop_stream("a")},
                        {ViewerStep::leave, "a", 0, stop_stream("a")}}}),
    [](const auto& info) { return info.param.name; });

// Puts an id that was never registered through the operations that take one. None may create a
// record, and the log must stay empty, so not even the lines about starting or stopping a stream
// appear.
TEST_F(SessionRegistry, UnknownSessionsAreAbsentAndUntouched) {
    const auto unknown = util::Uuid::random_v4();
    EXPECT_EQ(join(unknown, "a"), std::nullopt);
    leave(unknown, "a");
    manager.update_heartbeat(unknown);
    manager.update_agent_status(unknown, "os", true, 1, 2, true);
    manager.mark_agent_disconnected(unknown);
    EXPECT_FALSE(disconnect_session(unknown, "bye"));
    EXPECT_EQ(manager.get_session(unknown), std::nullopt);
    EXPECT_TRUE(all_sessions(manager).empty());
    EXPECT_EQ(log(), "");
}

TEST_F(SessionRegistry, StatusReportsUpdateTheRecord) {
    auto agent = manager.register_agent("agent-1", "PC", false);
    const auto created = session(agent.session_id);
    ASSERT_TRUE(join(agent.session_id, "v").has_value());

    manager.update_agent_status(agent.session_id, "Linux 6.1", true, 3600, 2, true);
    auto updated = session(agent.session_id);
    EXPECT_EQ(updated.os_version, "Linux 6.1");
    EXPECT_TRUE(updated.is_elevated);
    EXPECT_EQ(updated.uptime_secs, 3600);
    EXPECT_EQ(updated.display_count, 2);
    EXPECT_TRUE(updated.is_streaming);
    EXPECT_GE(updated.last_heartbeat, created.last_heartbeat);
    EXPECT_EQ(updated.viewer_count, 1u);
    EXPECT_TRUE(updated.is_online);

    // An absent os_version keeps the stored one; an empty one replaces it.
    manager.update_agent_status(agent.session_id, std::nullopt, false, -5, 0, false);
    updated = session(agent.session_id);
    EXPECT_EQ(updated.os_version, "Linux 6.1");
    EXPECT_FALSE(updated.is_elevated);
    EXPECT_EQ(updated.uptime_secs, -5);
    EXPECT_EQ(updated.display_count, 0);
    EXPECT_FALSE(updated.is_streaming);
    manager.update_agent_status(agent.session_id, "", false, 0, 1, false);
    EXPECT_EQ(session(agent.session_id).os_version, "");

    const auto before = session(agent.session_id);
    manager.update_heartbeat(agent.session_id);
    auto after = session(agent.session_id);
    EXPECT_GE(after.last_heartbeat, before.last_heartbeat);
    // With the one field that may change put back, the comparison covers all the others.
    after.last_heartbeat = before.last_heartbeat;
    EXPECT_EQ(after, before);
}

TEST_F(SessionRegistry, PersistentSessionGoesOfflineAndIsReattachedWithNewChannels) {
    auto first = manager.register_agent("agent-7", "Old name", true);
    const auto id = first.session_id;
    // Values unlike those of a new session, so that later checks can tell kept fields from reset
    // ones.
    manager.update_agent_status(id, "Linux", true, 99, 3, true);
    auto old_viewer = join(id, "v1");
    ASSERT_TRUE(old_viewer.has_value());
    log();

    manager.mark_agent_disconnected(id);
    // Assigning an empty receiver destroys the old one. The disconnect request below then has no
    // one to reach and answers false.
    first.input_rx = InputReceiver();  // the agent connection ends
    EXPECT_THAT(log(), HasSubstr(" INFO ostrivo_server::session: Persistent agent agent-7 marked offline "
                                 "(session " + id.to_string() + " preserved)\n"));
    const auto offline = session(id);
    EXPECT_FALSE(offline.is_online);
    EXPECT_FALSE(offline.is_streaming);
    EXPECT_EQ(offline.viewer_count, 0u);
    EXPECT_EQ(all_sessions(manager).size(), 1u);
    EXPECT_FALSE(disconnect_session(id, "bye"));  // nobody takes it

    auto second = manager.register_agent("agent-7", "New name", false);
    EXPECT_EQ(second.session_id, id);
    EXPECT_THAT(log(), HasSubstr(" INFO ostrivo_server::session: Agent agent-7 reconnecting to "
                                 "existing session " + id.to_string() + "\n"));
    const auto back = session(id);
    EXPECT_TRUE(back.is_online);
    EXPECT_TRUE(back.is_persistent);  // the new registration's flag is not consulted
    EXPECT_EQ(back.agent_name, "New name");
    EXPECT_EQ(back.started_at, offline.started_at);
    EXPECT_GE(back.last_heartbeat, offline.last_heartbeat);
    // The last reported status survives both the disconnect and the re-attachment, except for
    // is_streaming, which going offline cleared.
    EXPECT_EQ(back.os_version, "Linux");
    EXPECT_TRUE(back.is_elevated);
    EXPECT_EQ(back.uptime_secs, 99);
    EXPECT_EQ(back.display_count, 3);

    // A viewer joining now gets the new agent's frames; the old viewer's feed
    // closes once the old agent connection's sender is gone.
    auto new_viewer = join(id, "v2");
    ASSERT_TRUE(new_viewer.has_value());
    // Going offline emptied the viewer set, so v2 counts as the first viewer and triggers a
    // StartStream. It is the only message, because the second registration has an input channel of
    // its own.
    EXPECT_EQ(drain(second.input_rx), std::vector{start_stream("v2")});
    second.frame_tx.send(std::make_shared<const FrameBytes>(FrameBytes{42}));
    EXPECT_EQ(*run_to_completion(context, new_viewer->frames.recv()).frame, FrameBytes{42});
    // The old viewer still listens to the first registration's sender. Its next event is the
    // closing, not the frame 42 sent above, which went to the new feed.
    first.frame_tx = FrameSender();
    EXPECT_EQ(run_to_completion(context, old_viewer->frames.recv()).kind, FrameEvent::Kind::closed);
    EXPECT_TRUE(disconnect_session(id, "bye"));
}

TEST_F(SessionRegistry, AKeptIdIsTakenWhenFreeAndEdgesAreTold) {
    SessionManager manager;
    std::vector<std::string> edges;
    manager.watch_edges(SessionEdges{
        .registered = [&](const Session& session) { edges.push_back("registered " + session.agent_id); },
        .disconnected = [&](util::Uuid, bool persistent) { edges.push_back(persistent ? "offline" : "removed"); },
    });
    const auto kept = util::Uuid::random_v4();
    const auto first = manager.register_agent("agent-1", "PC", true, kept);
    EXPECT_EQ(first.session_id, kept);
    // Taken already: the next session gets an id of its own.
    const auto second = manager.register_agent("agent-2", "PC", false, kept);
    EXPECT_NE(second.session_id, kept);
    manager.mark_agent_disconnected(first.session_id);
    manager.mark_agent_disconnected(second.session_id);
    manager.mark_agent_disconnected(second.session_id);  // gone: nothing to tell
    EXPECT_EQ(edges, (std::vector<std::string>{"registered agent-1", "registered agent-2", "offline", "removed"}));
}

TEST_F(SessionRegistry, SupportSessionIsRemovedWhenItsAgentLeaves) {
    auto first = manager.register_agent("agent-9", "PC", false);
    auto viewer = join(first.session_id, "v");
    log();
    manager.mark_agent_disconnected(first.session_id);
    EXPECT_THAT(log(), HasSubstr(" INFO ostrivo_server::session: Support session " +
                                 first.session_id.to_string() + " removed\n"));
    EXPECT_EQ(manager.get_session(first.session_id), std::nullopt);
    EXPECT_TRUE(all_sessions(manager).empty());

    // The viewers' feed closes once the agent connection lets go of its sender.
    first.frame_tx = FrameSender();
    EXPECT_EQ(run_to_completion(context, viewer->frames.recv()).kind, FrameEvent::Kind::closed);
    leave(first.session_id, "v");  // the session is gone: nothing to stop
    // The receiver was kept to show this: it still holds the StartStream of the join, and leaving
    // after the removal added no StopStream.
    EXPECT_EQ(drain(first.input_rx), std::vector{start_stream("v")});

    auto again = manager.register_agent("agent-9", "PC", false);
    EXPECT_NE(again.session_id, first.session_id);
    EXPECT_THAT(log(), Not(HasSubstr("reconnecting")));
}

TEST_F(SessionRegistry, SecondConnectionOfAnOnlineAgentGetsItsOwnSession) {
    auto first = manager.register_agent("agent-3", "PC", true);
    // The first connection is still online, so its session can't be taken over and a second one is
    // created under the same agent id.
    auto second = manager.register_agent("agent-3", "PC", true);
    EXPECT_NE(first.session_id, second.session_id);
    EXPECT_EQ(all_sessions(manager).size(), 2u);
    EXPECT_THAT(log(), Not(HasSubstr("reconnecting")));

    // The index names the second session, so that is the one re-attached.
    manager.mark_agent_disconnected(first.session_id);
    // Both sessions are persistent and now offline, so both are still there to be taken up; the
    // agent id leads to the one registered last.
    manager.mark_agent_disconnected(second.session_id);
    EXPECT_EQ(manager.register_agent("agent-3", "PC", true).session_id, second.session_id);
}

// Several servers as one: an agent's connection asks the other servers for its session
// unless a connection here holds the agent's session, and the registry ends a
// connection that holds its session through its notice.
struct Ending {
    int given = 0;
};
void count_ending(std::shared_ptr<Ending> ending) { ++ending->given; }

TEST_F(SessionRegistry, AnAgentsSessionIsAskedOfOtherServersUnlessAConnectionHereHoldsIt) {
    const auto elsewhere = util::Uuid::random_v4();
    std::vector<std::string> asked;
    manager.watch_edges(SessionEdges{
        .kept_elsewhere = [&](const std::string& agent_id,
                              const std::string&) -> boost::asio::awaitable<std::optional<util::Uuid>> {
            asked.push_back(agent_id);
            co_return elsewhere;
        },
    });
    const auto kept = [&](std::string agent_id) {
        return run_to_completion(context, manager.kept_session(std::move(agent_id), "PC"));
    };
    EXPECT_EQ(kept("agent-1"), elsewhere);  // never seen here
    auto ending = std::make_shared<Ending>();
    const auto agent = manager.register_agent("agent-1", "PC", true, elsewhere,
                                              util::Notice::to<Ending, &count_ending>(ending, context.get_executor()));
    EXPECT_EQ(kept("agent-1"), std::nullopt);  // online here: a further connection gets a session of its own
    EXPECT_TRUE(manager.end_agent_connection(agent.session_id));
    context.restart();
    context.run();
    EXPECT_EQ(ending->given, 1);

    manager.mark_agent_disconnected(agent.session_id);
    EXPECT_FALSE(manager.end_agent_connection(agent.session_id));  // offline: no connection holds it
    EXPECT_FALSE(manager.end_agent_connection(util::Uuid::random_v4()));
    EXPECT_EQ(kept("agent-1"), elsewhere);  // offline here: another server may hold it now
    EXPECT_EQ(asked, (std::vector<std::string>{"agent-1", "agent-1"}));
}

TEST_F(SessionRegistry, RemovingAnOlderSupportSessionKeepsTheNewerSessionReattachable) {
    // A support session and then a persistent session of the same agent id.
    auto support = manager.register_agent("agent-5", "PC", false);
    auto persistent = manager.register_agent("agent-5", "PC", true);
    // By now the agent id points to the persistent session, so removing the support session must
    // leave that index entry in place.
    manager.mark_agent_disconnected(support.session_id);
    EXPECT_EQ(all_sessions(manager).size(), 1u);

    manager.mark_agent_disconnected(persistent.session_id);
    EXPECT_FALSE(session(persistent.session_id).is_online);
    // Dropping the index entry with the support session would leave this
    // session offline for good and create a new one here instead.
    EXPECT_EQ(manager.register_agent("agent-5", "PC", true).session_id, persistent.session_id);
    EXPECT_EQ(all_sessions(manager).size(), 1u);
}

TEST_F(SessionRegistry, JoiningAnOfflineSessionWorksAndItsStartStreamIsDropped) {
    auto agent = manager.register_agent("agent-2", "PC", true);
    manager.mark_agent_disconnected(agent.session_id);
    // With the receiver gone nothing can take the StartStream. The join must still succeed and
    // count the viewer instead of waiting for someone to read.
    agent.input_rx = InputReceiver();
    log();

    auto joined = join(agent.session_id, "v");
    ASSERT_TRUE(joined.has_value());
    EXPECT_THAT(log(), HasSubstr("First viewer v joined session " + agent.session_id.to_string() +
                                 ", sending StartStream"));
    EXPECT_EQ(session(agent.session_id).viewer_count, 1u);
    EXPECT_FALSE(run_to_completion(context, joined->input.send(Bytes{1})));
}

TEST_F(SessionRegistry, DisconnectReachesTheAgentAndChangesNothing) {
    auto agent = manager.register_agent("agent-4", "PC", false);
    const auto before = session(agent.session_id);
    EXPECT_TRUE(disconnect_session(agent.session_id, "Disconnected by administrator"));
    EXPECT_EQ(drain(agent.input_rx), std::vector{disconnect("Disconnected by administrator")});
    // The request only puts a message into the agent's channel. The record goes when the agent
    // itself leaves, so here even the heartbeat is unchanged.
    EXPECT_EQ(session(agent.session_id), before);
}

TEST_F(SessionRegistry, CopiesShareTheRegistry) {
    SessionManager copy = manager;
    auto agent = copy.register_agent("agent-1", "PC", false);
    EXPECT_TRUE(manager.get_session(agent.session_id).has_value());
}

}  // namespace
}  // namespace ostrivo::session
