// The relay end to end: the real binary, real WebSocket agents and viewers.

#include "http_client.hpp"
#include "messages.hpp"
#include "proto/message.hpp"
#include "raw_ws_client.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace proto = ostrivo::proto;

// The size counts the pixel data only, so the encoded message is somewhat longer. Every data byte
// is the low 8 bits of the sequence, for example 44 for sequence 300 (300 - 256), so mixed-up
// frames differ in content as well as in number.
Bytes frame(std::int32_t sequence, std::size_t size = 32) {
    proto::VideoFrame video;
    video.sequence = sequence;
    proto::RawFrame raw;
    raw.width = 640;
    raw.data.assign(size, static_cast<std::uint8_t>(sequence));
    video.encoding = raw;
    return encode(video);
}

// The first capture of `pattern` in the server's log, waiting for it to appear.
std::string from_log(const ServerProcess& server, const std::string& pattern) {
    auto found = server.wait_for_match(pattern);
    // A miss does not stop the test: it goes on with an empty id, so the first failure reported is
    // the one to look at.
    if (!found) ADD_FAILURE() << "no log line matches " << pattern << "\n" << server.output();
    return found.value_or(std::string());
}

// This waits for the text, so use it for lines that must come. To check that a line is absent, the
// tests search server.output() once something later has been logged.
bool logged(const ServerProcess& server, const std::string& text) { return server.wait_for_output(text).has_value(); }

// The log up to `text`; when `text` never comes, a failure and the whole log so far.
std::string log_through(const ServerProcess& server, const std::string& text) {
    // The returned snapshot holds the earlier lines too, so callers can look for them and compare
    // positions without waiting again.
    if (auto log = server.wait_for_output(text)) return *log;
    ADD_FAILURE() << "never logged: " << text << "\n" << server.output() << server.errors();
    return server.output();
}

std::string agent_target(const std::string& query) { return "/ws/agent?" + query; }
std::string viewer_target(const std::string& session_id) { return "/ws/viewer?session_id=" + session_id; }

constexpr const char* uuid_pattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

std::string session_of(const ServerProcess& server, const std::string& agent_id) {
    (void)agent_id;
    // The pattern does not depend on the agent id and the first match wins, so this suits a server
    // with a single agent, or a call made before a second one connects.
    return from_log(server, std::string("Session created: ") + uuid_pattern + " \\(agent in idle mode\\)");
}

// Waits until `count` viewers have joined the session: a join completes on the server
// after the client's handshake, so a frame sent before that may miss the viewer.
void wait_for_viewers(const ServerProcess& server, const std::string& session_id, int count) {
    // Each viewer adds one more join line that has to follow the last, so a count of 2 needs two
    // of them. The colon matters: the "First viewer ... joined session" line has none and is not
    // counted.
    std::string pattern;
    for (int i = 0; i < count; ++i) pattern += "[\\s\\S]*joined session: " + session_id;
    // The parentheses around the whole pattern make it a capture group, which is what
    // wait_for_match returns.
    EXPECT_TRUE(server.wait_for_match("(" + pattern + ")")) << "fewer than " << count << " viewers joined";
}

// Waits until the server has handled everything the agent sent so far: it handles an
// agent's messages in order, and logs each status report.
void wait_until_handled(const ServerProcess& server, WsClient& agent, const std::string& marker) {
    proto::AgentStatus status;
    status.hostname = marker;
    agent.send_binary(encode(status));
    // The space after the marker stops a longer name that merely begins with it from matching.
    // Markers must also be new to the log, or an old line would end the wait at once.
    EXPECT_TRUE(server.wait_for_output("Agent status update: " + marker + " "));
}

// Waits until the server has nothing more to say for a moment, then checks that no
// event reached the client.
void expect_silence(WsClient& client, std::chrono::milliseconds quiet = 300ms) {
    // Any event counts, so a close or an error during the quiet time fails the test just as a
    // message does. A passing call costs the full wait.
    const auto event = client.next(quiet);
    EXPECT_FALSE(event) << "unexpected event kind " << static_cast<int>(event->kind);
}

// Follows one support session from connect to end. Each stage waits for a log line or a message
// before the next begins, since the checks on order and silence depend on the earlier stage being
// finished.
TEST(Relay, TheWholeRoadOfASupportCase) {
    ServerProcess server;
    // No agent_name is given, so the log shows the host name in front of the id.
    WsClient agent(server.port(), agent_target("agent_id=machine-7&hostname=FRONT-DESK&support_code=424242"));
    const auto session_id = session_of(server, "machine-7");
    EXPECT_TRUE(logged(server, "INFO ostrivo_server::relay: Agent connected: FRONT-DESK (machine-7)\n"));
    EXPECT_TRUE(logged(server, "Linking support code 424242 to session " + session_id + "\n"));

    WsClient first(server.port(), viewer_target(session_id));
    // The id the server logs for the first viewer is kept, because the StartStream and StopStream
    // messages have to name the same one.
    const auto viewer_id = from_log(server, std::string("First viewer ") + uuid_pattern + " joined session");
    const auto start = decoded(agent.next_binary());
    ASSERT_TRUE(std::holds_alternative<proto::StartStream>(start.payload));
    EXPECT_EQ(std::get<proto::StartStream>(start.payload).viewer_id, viewer_id);
    EXPECT_EQ(std::get<proto::StartStream>(start.payload).display_id, 0);
    const auto log = log_through(server, "Viewer " + viewer_id + " joined session: " + session_id);
    // The session announces the first viewer, and with it StartStream, before the relay logs the
    // join. Both lines are in the snapshot because the wait was for the later one.
    EXPECT_LT(log.find("INFO ostrivo_server::session: First viewer " + viewer_id + " joined session " + session_id +
                       ", sending StartStream\n"),
              log.find("INFO ostrivo_server::relay: Viewer " + viewer_id + " joined session: " + session_id + "\n"));

    WsClient second(server.port(), viewer_target(session_id));
    // Silence only means something once the second join is complete; checked earlier, a wrong
    // StartStream could still be on its way.
    wait_for_viewers(server, session_id, 2);
    expect_silence(agent);  // only the first viewer starts the stream

    std::vector<Bytes> sent;
    for (int i = 1; i <= 5; ++i) {
        // A chat message sits between frames of 1000, 2000, 4000 and 5000 data bytes, so the order
        // is checked across message kinds and sizes.
        sent.push_back(i == 3 ? chat("hello from the desk") : frame(i, 1000 * static_cast<std::size_t>(i)));
        agent.send_binary(sent.back());
    }
    // Each viewer must receive all five messages, byte for byte and in the order sent.
    for (auto* viewer : {&first, &second})
        for (const auto& expected : sent) EXPECT_EQ(viewer->next_binary(), expected);
    EXPECT_TRUE(logged(server, "INFO ostrivo_server::relay: Chat from client: hello from the desk\n"));

    const Bytes input[] = {mouse(10), chat("technician here"), mouse(20)};
    for (const auto& bytes : input) first.send_binary(bytes);
    // Chat and mouse input come out in the order the viewer sent them, so neither kind may
    // overtake the other.
    for (const auto& expected : input) EXPECT_EQ(agent.next_binary(), expected);
    EXPECT_TRUE(logged(server, "INFO ostrivo_server::relay: Chat from technician: technician here\n"));

    second.close();
    // Waiting for the close event means the handshake is done before the agent's silence is
    // judged.
    const auto closed = second.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed) << closed->error;
    expect_silence(agent);  // one viewer is still there
    first.close();
    const auto stop = decoded(agent.next_binary());
    ASSERT_TRUE(std::holds_alternative<proto::StopStream>(stop.payload));
    // The last viewer to leave is also the first that joined here, so StopStream carries the same
    // id as StartStream did.
    EXPECT_EQ(std::get<proto::StopStream>(stop.payload).viewer_id, viewer_id);
    EXPECT_TRUE(logged(server, "Viewer " + viewer_id + " left session: " + session_id + "\n"));

    agent.close();
    EXPECT_TRUE(logged(server, "Session " + session_id + " ended\n"));
    const auto end = server.output();
    const auto disconnected = end.find("INFO ostrivo_server::relay: Agent disconnected: machine-7\n");
    const auto removed = end.find("INFO ostrivo_server::session: Support session " + session_id + " removed\n");
    const auto completed = end.find("INFO ostrivo_server::relay: Support code 424242 marked as completed\n");
    const auto ended = end.find("INFO ostrivo_server::relay: Session " + session_id + " ended\n");
    // npos is the largest position, so these comparisons work as a chain: the last check shows
    // that the "ended" line exists, and then every line before it must exist as well and stand in
    // this order.
    EXPECT_LT(disconnected, removed);
    EXPECT_LT(removed, completed);
    EXPECT_LT(completed, ended);
    EXPECT_NE(ended, std::string::npos) << end;
}

// Viewers of one agent are served from several workers: each still gets every frame,
// whole and in order, and each one's input reaches the agent.
TEST(Relay, EveryViewerOfABusyAgentGetsEveryFrameInOrder) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=busy-desk"));
    const auto session_id = session_of(server, "busy-desk");
    std::vector<std::unique_ptr<WsClient>> viewers;
    for (int i = 0; i < 5; ++i) viewers.push_back(std::make_unique<WsClient>(server.port(), viewer_target(session_id)));
    wait_for_viewers(server, session_id, 5);
    ASSERT_TRUE(std::holds_alternative<proto::StartStream>(decoded(agent.next_binary()).payload));

    // In rounds of 8, below the 16 frames a viewer may fall behind.
    const std::size_t sizes[] = {1, 1500, 70'000, 300'000};
    // Ten rounds of 8 make 80 frames. Every viewer takes a whole round before the next is sent, so
    // none is ever more than 8 frames behind and none may lose a frame.
    for (int round = 0; round < 10; ++round) {
        std::vector<Bytes> sent;
        for (int i = 0; i < 8; ++i) {
            const int sequence = round * 8 + i;
            // The sizes repeat every four frames: sequence 6 gets 70,000 data bytes and sequence 7
            // gets 300,000. Small frames thus directly follow large ones, which would show any
            // overtaking.
            sent.push_back(frame(sequence, sizes[static_cast<std::size_t>(sequence) % std::size(sizes)]));
            agent.send_binary(sent.back());
        }
        for (auto& viewer : viewers)
            for (const auto& expected : sent) ASSERT_EQ(viewer->next_binary(), expected) << "round " << round;
    }

    // Each viewer sends its own index, so the agent's side can tell whose input arrived.
    for (int i = 0; i < 5; ++i) viewers[static_cast<std::size_t>(i)]->send_binary(mouse(i));
    std::vector<std::int32_t> seen;
    for (int i = 0; i < 5; ++i) {
        const auto input = decoded(agent.next_binary());
        ASSERT_TRUE(std::holds_alternative<proto::MouseEvent>(input.payload));
        seen.push_back(std::get<proto::MouseEvent>(input.payload).x);
    }
    // Input from different viewers has no fixed order, so the values are sorted first. The
    // comparison then shows that each viewer's event arrived exactly once.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
}

std::string create_code(const ServerProcess& server) {
    // Kept in a variable because the match below holds iterators into the body.
    const auto created = http_request(server.port(), "POST", "/api/codes", {{"Content-Type", "application/json"}}, "{}");
    std::smatch match;
    // The function returns a value, so a fatal check is not possible here; a failed match yields
    // an empty code.
    EXPECT_TRUE(std::regex_search(created.body, match, std::regex("\"code\":\"(\\d{6})\""))) << created.body;
    return match[1];
}

void cancel_code(const ServerProcess& server, const std::string& code) {
    EXPECT_EQ(http_request(server.port(), "POST", "/api/codes/" + code + "/cancel").body, "Code cancelled");
}

// Built on the first call and kept for the rest of the run, so the reference stays valid in every
// test.
const Bytes& cancellation_notice() {
    static const Bytes notice = encode(proto::Disconnect{"Support session was cancelled by technician"});
    return notice;
}

// The refusal comes after the WebSocket handshake: the agent is accepted and logged as connected,
// then gets the notice and a Close, and no session is ever made for it.
TEST(Relay, ACancelledCodeIsRefusedAtConnect) {
    ServerProcess server;
    const auto code = create_code(server);
    cancel_code(server, code);
    WsClient agent(server.port(), agent_target("agent_id=late&support_code=" + code));
    const auto notice = agent.next_binary();
    // The size is pinned separately: 43 characters of text and 5 bytes of Protobuf around them.
    EXPECT_EQ(notice.size(), 48u);
    EXPECT_EQ(notice, cancellation_notice());
    const auto closed = agent.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
    // A status on the wire is an unsigned 16-bit number, so -1 cannot have come from the server;
    // it is the client's own value.
    EXPECT_EQ(closed->close_code, -1);
    const auto log = log_through(server, "Agent tried to connect with cancelled code: " + code + "\n");
    EXPECT_NE(log.find("INFO ostrivo_server::relay: Agent connected: late (late)\n"), std::string::npos);
    EXPECT_NE(log.find("WARN ostrivo_server::relay: Agent tried to connect with cancelled code: " + code), std::string::npos);
    EXPECT_EQ(log.find("Session created"), std::string::npos);
    // The refused agent must leave nothing behind in the public list either.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/sessions").body, "[]");
}

TEST(Relay, CancellingTheCodeDisconnectsTheAgentWithinTwoSeconds) {
    ServerProcess server;
    const auto code = create_code(server);
    WsClient agent(server.port(), agent_target("agent_id=desk&support_code=" + code));
    const auto session_id = session_of(server, "desk");
    // Gives the connection a moment to settle, so the cancel meets a running session and not one
    // still being set up.
    std::this_thread::sleep_for(100ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel_code(server, code);
    // The wait of 3000 ms is longer than the 2500 ms allowed below, so a notice that is slightly
    // late is reported with its measured time.
    EXPECT_EQ(agent.next_binary(3000ms), cancellation_notice());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2500ms);
    const auto closed = agent.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
    EXPECT_EQ(closed->close_code, -1);
    EXPECT_TRUE(logged(server, "Session " + session_id + " ended\n"));
    const auto log = server.output();
    EXPECT_NE(log.find("INFO ostrivo_server::relay: Support code " + code + " was cancelled, disconnecting agent\n"),
              std::string::npos);
    EXPECT_NE(log.find("Agent disconnected: desk\n"), std::string::npos) << log;
    // A cancelled code must keep that state: the teardown that marks a code as completed when its
    // agent leaves has to pass over this one.
    EXPECT_EQ(log.find("marked as completed"), std::string::npos);
    const auto validation = http_request(server.port(), "GET", "/api/codes/" + code + "/validate").body;
    // The code also stays unusable for anyone who asks about it after the session is gone.
    EXPECT_NE(validation.find("This code has expired or been used"), std::string::npos) << validation;
}

TEST(Relay, AViewerSeesOnlyWhatWasSentAfterItJoined) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=a"));
    const auto session_id = session_of(server, "a");
    agent.send_binary(frame(1));
    // Without this wait the first frame might still be unhandled when the viewer joins, and would
    // then rightly be relayed to it.
    wait_until_handled(server, agent, "before-viewer");
    WsClient viewer(server.port(), viewer_target(session_id));
    agent.next_binary();  // StartStream
    agent.send_binary(frame(2));
    // This is the first binary message the viewer takes, so a replayed earlier frame would show up
    // here instead.
    EXPECT_EQ(viewer.next_binary(), frame(2));
}

TEST(Relay, PersistentAgentReattachesToItsSession) {
    ServerProcess server;
    std::string session_id;
    {
        // There is no support code, which makes this a persistent agent: its session is kept when
        // it goes offline. The block ends the client's life before the same id connects again.
        WsClient agent(server.port(), agent_target("agent_id=kiosk-1&agent_name=Kiosk"));
        session_id = session_of(server, "kiosk-1");
        agent.close();
        EXPECT_TRUE(logged(server, "INFO ostrivo_server::session: Persistent agent kiosk-1 marked offline (session " +
                                       session_id + " preserved)\n"));
        // The old connection has to be wound up completely before the new one comes, or the two
        // could overlap.
        EXPECT_TRUE(logged(server, "Session " + session_id + " ended\n"));
    }
    // A plus sign in a query stands for a space, so the name is logged as "Kiosk 2"; the changed
    // name also shows that the new one is taken over.
    WsClient again(server.port(), agent_target("agent_id=kiosk-1&agent_name=Kiosk+2"));
    EXPECT_TRUE(logged(server, "INFO ostrivo_server::session: Agent kiosk-1 reconnecting to existing session " +
                                   session_id + "\n"));
    const auto log = log_through(server, "Agent connected: Kiosk 2 (kiosk-1)");
    // rfind gives the last creation line with this id and find the first creation line of all.
    // They differ only if the reconnect logged a second line, with the id it had before.
    EXPECT_NE(log.rfind("Session created: " + session_id + " (agent in idle mode)"), log.find("Session created: "));

    // The id handed out before the disconnect still leads viewers to the agent's new connection.
    WsClient viewer(server.port(), viewer_target(session_id));
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(decoded(again.next_binary()).payload));
    again.send_binary(frame(9));
    EXPECT_EQ(viewer.next_binary(), frame(9));
}

TEST(Relay, AViewerThatStopsReadingGoesDeafWhileItsInputStillFlows) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=streamer"));
    const auto session_id = session_of(server, "streamer");
    WsClient slow(server.port(), viewer_target(session_id));
    WsClient fast(server.port(), viewer_target(session_id));
    agent.next_binary();  // StartStream
    wait_for_viewers(server, session_id, 2);

    // One small frame goes to both viewers first, so it is known that the slow one was being
    // served before it stops reading.
    agent.send_binary(frame(0, 16));
    EXPECT_EQ(slow.next_binary(), frame(0, 16));
    EXPECT_EQ(fast.next_binary(), frame(0, 16));
    slow.stop_reading();

    // Far more than the socket buffers and the 16-frame channel hold.
    constexpr int frames = 120;
    // 120 frames of 256 KiB make 30 MiB. The fast viewer takes each frame before the next is sent,
    // so it never falls behind, and any gap in its stream would be the slow viewer's doing.
    for (int i = 1; i <= frames; ++i) {
        agent.send_binary(frame(i, 256 * 1024));
        EXPECT_EQ(fast.next_binary(), frame(i, 256 * 1024)) << i;
    }
    // Only the way to this viewer is stuck. Its input travels the other way and must still reach
    // the agent.
    slow.send_binary(mouse(5));
    EXPECT_EQ(agent.next_binary(), mouse(5));
    // The small frame at the end shows that the agent and the fast viewer are still connected
    // after the slow viewer's input.
    agent.send_binary(frame(frames + 1, 16));
    EXPECT_EQ(fast.next_binary(), frame(frames + 1, 16));
}

// Frames to a viewer and the WebSocket layer's own frames (here pongs) share its
// socket: while a large frame waits for room, the pong must wait for the frame's end.
TEST(Relay, PongsToAViewerNeverLandInsideAFrame) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=pinged-desk"));
    const auto session_id = session_of(server, "pinged-desk");
    WsClient viewer(server.port(), viewer_target(session_id));
    agent.next_binary();  // StartStream
    wait_for_viewers(server, session_id, 1);

    // Reading stops before the first frame, so the frames wait for room while the pings ask for
    // pongs on the same socket.
    viewer.stop_reading();
    std::vector<Bytes> sent;
    // Six frames of 8 MiB make 48 MiB, with a ping after each. Six is also below the 16 frames a
    // viewer may fall behind, so none of them may be dropped.
    for (int i = 0; i < 6; ++i) {
        sent.push_back(frame(i, 8 * 1024 * 1024));
        agent.send_binary(sent.back());
        viewer.ping();
    }
    // All six frames must have been handled while the viewer was not reading; resuming sooner
    // would relieve the pressure the test depends on.
    wait_until_handled(server, agent, "all-sent");
    viewer.resume_reading();
    // A pong inside a frame would shift its bytes or break the framing, and either shows up in
    // this exact comparison.
    for (const auto& expected : sent) ASSERT_EQ(viewer.next_binary(), expected);
    viewer.send_binary(mouse(7));
    EXPECT_EQ(agent.next_binary(), mouse(7));
}

TEST(Relay, DroppedConnectionsEndInFull) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=flaky&support_code=777777"));
    const auto session_id = session_of(server, "flaky");
    {
        WsClient viewer(server.port(), viewer_target(session_id));
        const auto viewer_id = from_log(server, std::string("First viewer ") + uuid_pattern);
        agent.next_binary();  // StartStream
        // Ends the connection without a close handshake. The viewer must still be taken out of the
        // session and the agent told to stop.
        viewer.drop();
        EXPECT_TRUE(logged(server, "Last viewer " + viewer_id + " left session " + session_id + ", sending StopStream\n"));
        EXPECT_TRUE(logged(server, "Viewer " + viewer_id + " left session: " + session_id + "\n"));
        // A dropped viewer gets the "left session" line but not the one for an orderly disconnect.
        EXPECT_EQ(server.output().find("disconnected from session"), std::string::npos);
        EXPECT_TRUE(std::holds_alternative<proto::StopStream>(decoded(agent.next_binary()).payload));
    }
    // The same for the agent: the session ends and the code is completed as usual, while the
    // "Agent disconnected" line is left out and no error is logged.
    agent.drop();
    EXPECT_TRUE(logged(server, "Session " + session_id + " ended\n"));
    const auto log = server.output();
    EXPECT_EQ(log.find("Agent disconnected"), std::string::npos);
    EXPECT_LT(log.find("Support session " + session_id + " removed"), log.find("Support code 777777 marked as completed"));
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// A session made with a support code is removed when its agent leaves. Its viewers are not thrown
// out: they stay connected, receive nothing, and can still close in good order.
TEST(Relay, ViewersOfAGoneSupportSessionStayWithoutFrames) {
    ServerProcess server;
    // Held by pointer so that the client can be destroyed in the middle of the test.
    auto agent = std::make_unique<WsClient>(server.port(), agent_target("agent_id=gone&support_code=246810"));
    const auto session_id = session_of(server, "gone");
    WsClient viewer(server.port(), viewer_target(session_id));
    const auto viewer_id = from_log(server, std::string("First viewer ") + uuid_pattern);
    agent->next_binary();  // StartStream
    agent->close();
    EXPECT_TRUE(logged(server, "Session " + session_id + " ended\n"));
    agent.reset();
    viewer.send_binary(mouse(1));  // reaches nobody, fails silently
    expect_silence(viewer);
    viewer.close();
    EXPECT_TRUE(logged(server, "Viewer " + viewer_id + " left session: " + session_id + "\n"));
    // With the session gone there is nobody to send StopStream to, so the viewer's departure must
    // not be announced as that of the last viewer.
    EXPECT_EQ(server.output().find("Last viewer"), std::string::npos);
}

// Sends the same messages from both sides and expects neither side to receive anything, then
// checks that the two connections still relay.
TEST(Relay, MessagesThatCarryNothingReachNobody) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=quiet"));
    const auto session_id = session_of(server, "quiet");
    WsClient viewer(server.port(), viewer_target(session_id));
    agent.next_binary();  // StartStream

    proto::ClipboardData clipboard;
    clipboard.data = {1, 2, 3};
    // The list holds an empty message, three valid kinds that the relay keeps to itself, and a
    // broken one: 0x52 has Protobuf's length-delimited wire type (0x52 & 7 = 2) and 0x01 announces
    // one byte that never follows, hence "buffer underflow" in the log.
    const Bytes ignored_by_relay[] = {Bytes{}, encode(clipboard), encode(proto::CursorPosition{}),
                                      encode(proto::Heartbeat{}), Bytes{0x52, 0x01}};
    for (const auto& bytes : ignored_by_relay) {
        agent.send_binary(bytes);
        viewer.send_binary(bytes);
    }
    // Text frames and pings are tried as well, since only binary messages are relayed.
    agent.send_text("hello");
    viewer.send_text("hello");
    agent.ping();
    viewer.ping();
    expect_silence(viewer);
    expect_silence(agent);

    const auto log = log_through(server, "Failed to decode viewer message");
    EXPECT_NE(log.find("WARN ostrivo_server::relay: Failed to decode agent message: failed to decode Protobuf "
                       "message: Message.payload: buffer underflow\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN ostrivo_server::relay: Failed to decode viewer message: failed to decode Protobuf "
                       "message: Message.payload: buffer underflow\n"),
              std::string::npos)
        << log;

    // Both connections stay usable.
    agent.send_binary(frame(1));
    // The first binary message the viewer gets is this frame, so nothing sent before it was merely
    // late.
    EXPECT_EQ(viewer.next_binary(), frame(1));
    viewer.send_binary(mouse(1));
    EXPECT_EQ(agent.next_binary(), mouse(1));
}

TEST(Relay, AgentStatusAndHeartbeatsAreRecordedNotAnswered) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=st"));
    // Called only for its wait until the session exists; the id is not needed.
    session_of(server, "st");
    proto::AgentStatus status;
    status.hostname = "HOST-9";
    status.is_streaming = true;
    // A negative value shows that the field stays signed all the way into the log line.
    status.uptime_secs = -5;
    agent.send_binary(encode(status));
    agent.send_binary(encode(proto::HeartbeatAck{}));
    EXPECT_TRUE(logged(server, "INFO ostrivo_server::relay: Agent status update: HOST-9 - streaming=true, uptime=-5s\n"));
    expect_silence(agent);
}

TEST(Relay, RefusedViewersAreReleasedWithoutAnyMessage) {
    ServerProcess server;
    struct Case {
        std::string session_id;
        std::string log;
    };
    // Two ids that do not parse and two that parse but belong to no session. The last one is in
    // upper case without dashes and is logged in lower case with them, so the log shows the parsed
    // id and not the text received.
    const Case cases[] = {
        {"not-a-uuid", "WARN ostrivo_server::relay: Invalid session ID: not-a-uuid\n"},
        {"", "WARN ostrivo_server::relay: Invalid session ID: \n"},
        {"9b2f1f6e-8a55-4c1e-9d2b-5f0c7e1a2b3c",
         "WARN ostrivo_server::relay: Session not found: 9b2f1f6e-8a55-4c1e-9d2b-5f0c7e1a2b3c\n"},
        {"9B2F1F6E8A554C1E9D2B5F0C7E1A2B3D",
         "WARN ostrivo_server::relay: Session not found: 9b2f1f6e-8a55-4c1e-9d2b-5f0c7e1a2b3d\n"},
    };
    for (const auto& c : cases) {
        WsClient viewer(server.port(), viewer_target(c.session_id));
        const auto event = viewer.next();
        ASSERT_TRUE(event) << c.session_id;
        // Some event must come, but neither a message nor a completed close: the server lets go of
        // the connection without a closing handshake.
        EXPECT_NE(event->kind, WsEvent::Kind::binary) << c.session_id;
        EXPECT_NE(event->kind, WsEvent::Kind::closed) << c.session_id;
        EXPECT_TRUE(logged(server, c.log)) << c.log;
    }
}

TEST(Relay, SessionIdsJoinInEveryAcceptedForm) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=forms"));
    const auto id = session_of(server, "forms");
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string simple = id;
    // Removing the four dashes leaves the 32 hex digits of the plain form.
    simple.erase(std::remove(simple.begin(), simple.end(), '-'), simple.end());
    // The last form has its braces percent-encoded, so it passes only if the query is decoded
    // before the id is parsed.
    for (const auto& form : {upper, simple, "{" + id + "}", "urn:uuid:" + id, "%7B" + id + "%7D"}) {
        WsClient viewer(server.port(), viewer_target(form));
        EXPECT_TRUE(std::holds_alternative<proto::StartStream>(decoded(agent.next_binary()).payload)) << form;
        viewer.close();
        // Waiting for StopStream makes sure the session is empty again. Otherwise the next viewer
        // would not be the first and would cause no StartStream.
        EXPECT_TRUE(std::holds_alternative<proto::StopStream>(decoded(agent.next_binary()).payload)) << form;
    }
    EXPECT_EQ(server.output().find("Invalid session ID"), std::string::npos);
}

TEST(Relay, OversizedMessagesEndTheConnectionWithAnError) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=big&support_code=100100"));
    const auto session_id = session_of(server, "big");
    // One byte past 64 MiB, the smallest message that breaks the limit.
    agent.send_binary(Bytes(64 * 1024 * 1024 + 1, 0));
    // The limit is found only once 64 MiB have arrived, which takes a while under a
    // sanitizer.
    EXPECT_TRUE(server.wait_for_output("ERROR ostrivo_server::relay: WebSocket error from agent big: ", 60s));
    EXPECT_TRUE(logged(server, "Session " + session_id + " ended\n"));
    // A connection that ends in an error is wound up like any other, including its support code.
    EXPECT_TRUE(logged(server, "Support code 100100 marked as completed\n"));
}

// A VideoFrame message of exactly `size` encoded bytes.
Bytes frame_of_exactly(std::size_t size) {
    // Protobuf writes lengths in a variable number of bytes, one below 128 and two up to 16383, so
    // the overhead measured with more data is at least the real one. The search below therefore
    // starts at or under the wanted size.
    const auto overhead = frame(7, size).size() - size;  // no smaller for fewer data bytes
    for (std::size_t data = size - overhead;; ++data) {
        auto message = frame(7, data);
        // Returns the first message that is long enough. Where a length field grows by a byte the
        // size jumps by more than one, so a caller that needs the exact size should check it.
        if (message.size() >= size) return message;
    }
}

// The server's resident memory, from /proc.
std::size_t resident_kib(const ServerProcess& server) {
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    // The six characters of "VmRSS:" are cut off; stoul skips the blanks that follow and stops at
    // the unit, which leaves the number of KiB.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    ADD_FAILURE() << "no VmRSS for the server";
    return 0;
}

// The largest single frame the server accepts, 16 MiB. A message made of several frames may be
// longer.
constexpr std::uint64_t frame_limit = 16 * 1024 * 1024;

TEST(FrameLimit, AnOversizedFrameEndsAnAgentConnectionFromItsHeader) {
    ServerProcess server;
    RawWsClient agent(server.port(), agent_target("agent_id=huge"));
    const auto session_id = session_of(server, "huge");
    // Measured once the session is up, so the cost of setting up the connection does not count as
    // growth.
    const auto before = resident_kib(server);
    // The whole frame may not get through: the server stops reading after the header.
    agent.send_frame(RawWsClient::binary, true, frame_of_exactly(frame_limit + 1));
    const auto log = log_through(server, "Session " + session_id + " ended\n");
    const auto error = log.find("ERROR ostrivo_server::relay: WebSocket error from agent huge: ");
    const auto offline = log.find("Persistent agent huge marked offline (session " + session_id + " preserved)");
    EXPECT_NE(error, std::string::npos) << log;
    // The error has to come first, as the cause of the agent going offline.
    EXPECT_LT(error, offline) << log;
    EXPECT_EQ(log.find("Agent disconnected"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to decode"), std::string::npos) << log;
    EXPECT_TRUE(agent.wait_for_server_close(5s));
    // The allowance is 8 MiB, half of the frame, so memory for the whole payload would clearly
    // exceed it.
    EXPECT_LT(resident_kib(server), before + 8 * 1024) << "the frame's payload was buffered";
}

TEST(FrameLimit, AViewerAnnouncingAHugeFrameCostsNothing) {
    ServerProcess server;
    WsClient agent(server.port(), agent_target("agent_id=a"));
    const auto session_id = session_of(server, "a");
    RawWsClient viewer(server.port(), viewer_target(session_id));
    // The viewer's own id is needed to find its error and its departure in the log.
    const auto viewer_id = from_log(server, std::string("Viewer ") + uuid_pattern + " joined session");
    const auto before = resident_kib(server);
    // Announces 2 GiB, and only 4096 bytes follow, so the server has to decide from the header.
    // The shift is done in 64 bits because 2 << 30 does not fit in an int.
    viewer.send_header(RawWsClient::binary, true, std::uint64_t{2} << 30);
    viewer.send_bytes(Bytes(4096, 0x55));
    const auto log = log_through(server, "Viewer " + viewer_id + " left session: " + session_id + "\n");
    EXPECT_NE(log.find("ERROR ostrivo_server::relay: WebSocket error from viewer " + viewer_id + ": "),
              std::string::npos) << log;
    EXPECT_TRUE(viewer.wait_for_server_close(5s));
    // A buffer reserved from the announced length and then used would go far beyond this allowance
    // of 8 MiB.
    EXPECT_LT(resident_kib(server), before + 8 * 1024) << "memory grew with the announced size";
}

TEST(FrameLimit, FramesUpToTheLimitAndLongerMessagesInSeveralFramesAreRelayed) {
    ServerProcess server;
    RawWsClient agent(server.port(), agent_target("agent_id=big"));
    const auto session_id = session_of(server, "big");
    WsClient viewer(server.port(), viewer_target(session_id));
    wait_for_viewers(server, session_id, 1);

    const auto largest_frame = frame_of_exactly(frame_limit);
    // frame_of_exactly may overshoot, so the size is confirmed first; one byte more would test the
    // refusal and not the limit itself.
    ASSERT_EQ(largest_frame.size(), frame_limit);
    ASSERT_TRUE(agent.send_frame(RawWsClient::binary, true, largest_frame));
    EXPECT_EQ(viewer.next_binary(10s), largest_frame);

    // 20 MiB is above the limit for one frame, but each half is only 10 MiB, and the whole stays
    // below the 64 MiB allowed for a message.
    const auto message = frame_of_exactly(20 * 1024 * 1024);
    const auto half = static_cast<std::ptrdiff_t>(message.size() / 2);
    // The first part goes without the final flag and the second as a continuation that carries it,
    // which is how WebSocket splits a message. The viewer must get the two joined into one.
    ASSERT_TRUE(agent.send_frame(RawWsClient::binary, false, Bytes(message.begin(), message.begin() + half)));
    ASSERT_TRUE(agent.send_frame(RawWsClient::continuation, true, Bytes(message.begin() + half, message.end())));
    EXPECT_EQ(viewer.next_binary(10s), message);
    EXPECT_EQ(server.output().find("ERROR"), std::string::npos) << server.output();
}

// A raw client is used because it answers nothing by itself, so the test decides when the Close is
// answered and whether the socket stays open.
TEST(Relay, ACancelledAgentThatAnswersTheCloseButKeepsItsSocketIsEndedAtOnce) {
    ServerProcess server;
    const auto code = create_code(server);
    RawWsClient agent(server.port(), agent_target("agent_id=desk&support_code=" + code));
    const auto session_id = session_of(server, "desk");
    cancel_code(server, code);
    const auto notice = agent.next_frame(3s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->payload, cancellation_notice());
    const auto close = agent.next_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, RawWsClient::close_frame);
    // This answer completes the handshake. The 2 s allowed for the session's end are well under
    // the five-second close deadline, so it must be the answer that ends the session and not the
    // timeout.
    ASSERT_TRUE(agent.send_frame(RawWsClient::close_frame, true, {}));
    // The client keeps its socket open: the session still ends, and the server closes.
    EXPECT_TRUE(server.wait_for_output("Session " + session_id + " ended\n", 2s)) << server.output();
    EXPECT_EQ(http_request(server.port(), "GET", "/api/sessions").body, "[]");
    EXPECT_TRUE(agent.wait_for_server_close(5s));
    const auto log = server.output();
    // With the handshake completed, this counts as an orderly disconnect, unlike a dropped or
    // timed-out connection.
    EXPECT_NE(log.find("Agent disconnected: desk\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("marked as completed"), std::string::npos) << log;
}

TEST(Relay, UpgradeAndQueryRejections) {
    ServerProcess server;
    struct Case {
        std::string request;
        // The bar separates two texts that are looked for one after the other; it is not part of
        // the answer. Without a bar only the status is checked.
        std::string answer;  // status line and body
    };
    const std::string ok_headers =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Adds the parts every case needs, so that the headers passed in are the only thing that
    // varies.
    auto request = [](const std::string& method, const std::string& target, const std::string& headers) {
        return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: 0\r\n\r\n";
    };
    // Many of these requests have more than one fault, and the answer names the one checked first:
    // the method, then Connection, Upgrade, version and key, and the query last. For example, the
    // agent request without an Upgrade header also lacks its agent_id, yet hears only about the
    // header. Mixed case and a list in Connection must be accepted.
    const Case cases[] = {
        {request("POST", "/ws/agent?agent_id=a", ok_headers), "HTTP/1.1 405 "},
        {request("HEAD", "/ws/viewer?session_id=a", ok_headers), "HTTP/1.1 405 "},
        {request("GET", "/ws/agent?agent_id=a", "Upgrade: websocket\r\n"),
         "400 Bad Request|Connection header did not include 'upgrade'"},
        {request("GET", "/ws/agent", "Connection: upgrade\r\nSec-WebSocket-Version: 13\r\n"),
         "400 Bad Request|`Upgrade` header did not include 'websocket'"},
        {request("GET", "/ws/viewer?session_id=x", "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"),
         "400 Bad Request|`Sec-WebSocket-Version` header did not include '13'"},
        {request("GET", "/ws/viewer?session_id=x",
                 "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
         "400 Bad Request|`Sec-WebSocket-Key` header missing"},
        {request("GET", "/ws/agent", ok_headers),
         "400 Bad Request|Failed to deserialize query string: missing field `agent_id`"},
        {request("GET", "/ws/agent?agent_id=a&agent_name=x&agent_name=y", ok_headers),
         "400 Bad Request|Failed to deserialize query string: duplicate field `agent_name`"},
        {request("GET", "/ws/viewer", ok_headers),
         "400 Bad Request|Failed to deserialize query string: missing field `session_id`"},
        {request("GET", "/ws/viewer?session_id=a&session_id=b", ok_headers),
         "400 Bad Request|Failed to deserialize query string: duplicate field `session_id`"},
    };
    // The quiet period ends an answer that leaves the connection open; a loaded machine
    // may take a while to send it.
    for (const auto& c : cases) {
        const auto answer = raw_exchange(server.port(), c.request, 1s);
        // Without a bar this is npos, and the substr below then takes the whole text.
        const auto bar = c.answer.find('|');
        EXPECT_NE(answer.find(c.answer.substr(0, bar)), std::string::npos) << c.request << "\n" << answer;
        if (bar != std::string::npos) {
            EXPECT_NE(answer.find(c.answer.substr(bar + 1)), std::string::npos) << c.request << "\n" << answer;
        }
    }
    const auto method = raw_exchange(server.port(), request("POST", "/ws/agent?agent_id=a", ok_headers), 1s);
    EXPECT_NE(method.find("405 Method Not Allowed"), std::string::npos) << method;
    const auto refused = try_upgrade(server.port(), "/ws/agent");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    // Must come before the accepted request below: until then nothing may have reached the relay,
    // and a real connection would log there.
    EXPECT_EQ(server.output().find("relay"), std::string::npos);

    // Fields the server does not know, such as extra, are no reason to refuse the request.
    const auto accepted = raw_exchange(server.port(), request("GET", "/ws/agent?agent_id=a&extra=1", ok_headers), 1s);
    // Searching backwards from position 0 can match only at the very start, so the answer must
    // begin with this status line.
    EXPECT_EQ(accepted.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << accepted;
    // The value is computed from the key in ok_headers, so the two have to be changed together.
    EXPECT_NE(accepted.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    // The request offers no subprotocol, so the answer must not name one.
    EXPECT_EQ(accepted.find("Sec-WebSocket-Protocol"), std::string::npos);
}

}  // namespace
}  // namespace ostrivo::e2e
