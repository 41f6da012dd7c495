// The relay's connections over time, end to end: peers that go silent, peers that
// never answer a Close frame, and an orderly shutdown with agents and viewers open.

#include "http_client.hpp"
#include "proto/message.hpp"
#include "raw_ws_client.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The outer parentheses make the id a capture group, so any pattern that embeds this text gets the
// bare id back from from_log. It matches lower-case hex only.
constexpr const char* uuid_pattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

ServerOptions with_env(std::map<std::string, std::string> env) {
    ServerOptions options;
    // For a map, insert adds missing keys and leaves existing ones as they are, so a value passed
    // in here does not replace one that ServerOptions already sets.
    options.env.insert(env.begin(), env.end());
    return options;
}

// The query is appended as it stands, so callers write it already URL-encoded.
std::string agent_target(const std::string& query) { return "/ws/agent?" + query; }
std::string viewer_target(const std::string& session_id) { return "/ws/viewer?session_id=" + session_id; }

// The first capture of `pattern` in the log, waiting for it.
std::string from_log(const ServerProcess& server, const std::string& pattern) {
    const auto found = server.wait_for_match(pattern);
    // A miss is a non-fatal failure and the test goes on with an empty string. Patterns built from
    // that empty id fail later in confusing ways, so look at the first failure of a run.
    if (!found) ADD_FAILURE() << "no log line matches " << pattern << "\n" << server.output();
    return found.value_or(std::string());
}

// Returns the log as one string, so a caller can compare the positions of several lines in the
// same snapshot. On a miss it records a failure and returns everything logged so far, which keeps
// the caller's own checks and their messages useful.
std::string log_through(const ServerProcess& server, const std::string& text, std::chrono::milliseconds wait = 5s) {
    if (auto log = server.wait_for_output(text, wait)) return *log;
    ADD_FAILURE() << "never logged: " << text << "\n" << server.output() << server.errors();
    return server.output();
}

std::string create_code(const ServerProcess& server) {
    // The response needs a name of its own: the match below keeps iterators into its body, so the
    // body has to live until the code is copied out.
    const auto created =
        http_request(server.port(), "POST", "/api/codes", {{"Content-Type", "application/json"}}, "{}");
    std::smatch match;
    // EXPECT and not ASSERT, because gtest's fatal checks cannot be used in a function that
    // returns a value. Without a match the result is an empty code.
    EXPECT_TRUE(std::regex_search(created.body, match, std::regex("\"code\":\"(\\d{6})\""))) << created.body;
    return match[1];
}

constexpr std::uint8_t ping_opcode = 0x9;

// Takes the server's frames to a raw peer until one with `opcode`; nothing when none
// comes within `timeout` or the connection ends first.
std::optional<RawWsClient::Frame> frame_of_kind(RawWsClient& peer, std::uint8_t opcode,
                                                std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so skipped frames use up the same budget: with a timeout of 1500
    // ms, an unwanted frame after 400 ms leaves 1100 ms for the rest.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto frame = peer.next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        // An empty result leaves the loop here too, so the caller cannot tell a timeout from an
        // ended connection by the return value alone.
        if (!frame || frame->opcode == opcode) return frame;
    }
}

// With a limit of 2 s a ping is due after 1 s of silence and the end after 2 s. A silent agent and
// a silent viewer run beside a lively pair on one server, so the test also shows that dropping one
// peer leaves the others alone.
TEST(IdleTimeout, APeerThatAnswersPingsStaysAndOneThatDoesNotIsDropped) {
    ServerProcess server(with_env({{"WS_IDLE_TIMEOUT", "2"}}));
    // The WebSocket client answers pings by itself; raw peers answer nothing.
    WsClient lively(server.port(), agent_target("agent_id=lively&support_code=111111"));
    // This pattern names no agent and from_log takes the first match, so the id must be read
    // before the second agent connects.
    const auto session_id = from_log(server, std::string("Session created: ") + uuid_pattern);
    WsClient lively_viewer(server.port(), viewer_target(session_id));
    lively.next_binary();  // StartStream
    // Taken before the handshake, so the spans measured from here can only be longer than the
    // server's own, and a slow connect cannot break the lower bounds.
    const auto connected = Clock::now();
    RawWsClient silent(server.port(), agent_target("agent_id=silent&support_code=222222"));
    // The support code in this line tells the silent agent's session from the lively one's.
    const auto silent_session = from_log(server, std::string("Linking support code 222222 to session ") + uuid_pattern);
    RawWsClient silent_viewer(server.port(), viewer_target(session_id));
    // The lively viewer joined the same session first. The pattern therefore starts at that join
    // line, crosses line ends with [\s\S]*, and captures the id from a later join, which is the
    // silent viewer's.
    const auto silent_viewer_id = from_log(server, "joined session: " + session_id + "[\\s\\S]*Viewer " +
                                                       uuid_pattern + " joined session: " + session_id);

    // A ping at half the time, nothing answered, the end at the full time.
    const auto ping = frame_of_kind(silent, ping_opcode, 1500ms);
    EXPECT_TRUE(ping);
    // The ping is due at 1000 ms; 900 ms leaves some slack, while the 1500 ms wait above catches a
    // ping that comes late.
    EXPECT_GT(Clock::now() - connected, 900ms);
    EXPECT_TRUE(silent.wait_for_server_close(2s));
    EXPECT_TRUE(silent_viewer.wait_for_server_close(1s));
    const auto dropped = Clock::now() - connected;
    // The lower bound shows that the connection was not cut at the ping, the upper one that it did
    // not get a second full period after it.
    EXPECT_GT(dropped, 1900ms);
    EXPECT_LT(dropped, 3500ms);

    // Ended as a dropped connection ends, after the WARN line.
    const auto log = log_through(server, "Session " + silent_session + " ended\n");
    const auto warned = log.find("WARN ostrivo_server::relay: Agent silent timed out: nothing received within 2s\n");
    const auto removed = log.find("INFO ostrivo_server::session: Support session " + silent_session + " removed\n");
    const auto completed = log.find("INFO ostrivo_server::relay: Support code 222222 marked as completed\n");
    EXPECT_NE(warned, std::string::npos) << log;
    EXPECT_LT(warned, removed) << log;
    EXPECT_LT(removed, completed) << log;
    const auto viewer_log = log_through(server, "Viewer " + silent_viewer_id + " left session: " + session_id);
    EXPECT_NE(viewer_log.find("WARN ostrivo_server::relay: Viewer " + silent_viewer_id +
                              " timed out: nothing received within 2s\n"),
              std::string::npos)
        << viewer_log;

    // The lively pair outlives several timeouts and still relays.
    std::this_thread::sleep_for(2500ms);
    const auto end = server.output();
    EXPECT_EQ(end.find("Agent lively timed out"), std::string::npos) << end;
    EXPECT_EQ(end.find("Session " + session_id + " ended"), std::string::npos) << end;
    // This covers the silent agent as well: a timed-out connection never finishes a close
    // handshake, so it must end without an "Agent disconnected" line.
    EXPECT_EQ(end.find("disconnected"), std::string::npos) << end;
    EXPECT_EQ(end.find("ERROR"), std::string::npos) << end;
    const auto chat = proto::encode(proto::Message{proto::ChatMessage{.content = "still here"}});
    lively.send_binary(chat);
    // The comparison is on encoded bytes, so the relay has to pass the message on unchanged.
    EXPECT_EQ(lively_viewer.next_binary(), chat);
}

TEST(IdleTimeout, ZeroMeansNoPingAndNoEnd) {
    ServerProcess server(with_env({{"WS_IDLE_TIMEOUT", "0"}}));
    RawWsClient silent(server.port(), agent_target("agent_id=silent"));
    log_through(server, "Session created");
    EXPECT_FALSE(silent.next_frame(1500ms));
    // next_frame also comes back empty when the connection has ended, so the log check is needed
    // to tell a quiet connection from a dropped one.
    EXPECT_EQ(server.output().find("timed out"), std::string::npos);
}

// Cancelling the code makes the server send a Close that the raw peer leaves unanswered. The
// chatty case shows that frames arriving after the Close do not push the deadline back.
TEST(CloseTimeout, APeerThatNeverAnswersOurCloseIsCutFiveSecondsLater) {
    ServerProcess server;
    struct Case {
        const char* name;
        bool chatty;  // goes on sending frames after the Close
    };
    for (const auto c : {Case{"silent", false}, Case{"chatty", true}}) {
        // Both cases share one server, so each needs its own code, agent id and session to keep
        // its log lines apart.
        const auto code = create_code(server);
        RawWsClient agent(server.port(), agent_target(std::string("agent_id=") + c.name + "&support_code=" + code));
        const auto session_id =
            from_log(server, "Linking support code " + code + " to session " + uuid_pattern);
        EXPECT_EQ(http_request(server.port(), "POST", "/api/codes/" + code + "/cancel").body, "Code cancelled");
        // The cancellation notice comes before the Close, and frame_of_kind skips it. Without a
        // Close there is no moment to measure from, hence ASSERT.
        ASSERT_TRUE(frame_of_kind(agent, RawWsClient::close_frame, 3s)) << c.name;
        const auto closed_at = Clock::now();
        bool cut = false;
        // The loop gives up at 7 s, beyond the 6500 ms allowed below, so a cut that is only a
        // little late still shows its measured time. With 200 ms per turn, the chatty peer sends
        // about five empty frames a second.
        while (!cut && Clock::now() - closed_at < 7s) {
            if (c.chatty) agent.send_frame(RawWsClient::binary, true, {});
            cut = agent.wait_for_server_close(200ms);
        }
        EXPECT_TRUE(cut) << c.name;
        const auto waited = Clock::now() - closed_at;
        EXPECT_GT(waited, 4500ms) << c.name;
        EXPECT_LT(waited, 6500ms) << c.name;
        const auto log = log_through(server, "Session " + session_id + " ended\n");
        // A cut at the deadline is neither an orderly disconnect nor an error, so neither line may
        // appear.
        EXPECT_EQ(log.find("Agent disconnected: " + std::string(c.name)), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
}

// Input stuck on its way to an agent that stopped reading holds up neither a cancel nor
// a shutdown: the Close frame queues behind it, and the close deadline ends the
// connection however long the agent stays stuck.
TEST(CloseTimeout, ACancelAndAShutdownReachAnAgentThatStoppedReadingBehindInput) {
    ServerProcess server;
    const auto code = create_code(server);
    WsClient agent(server.port(), agent_target("agent_id=stuck&support_code=" + code));
    const auto session_id = from_log(server, "Linking support code " + code + " to session " + uuid_pattern);
    WsClient viewer(server.port(), viewer_target(session_id));
    agent.next_binary();  // StartStream
    // Reading has to stop before the viewer sends, so that the input piles up on its way to the
    // agent.
    agent.stop_reading();
    const auto chat = proto::encode(proto::Message{proto::ChatMessage{.content = std::string(1 << 20, 'x')}});
    // Sixteen messages of 1 MiB make 16 MiB for an agent that takes none of it.
    for (int i = 0; i < 16; ++i) viewer.send_binary(chat);
    // Waits until the server has begun to handle the input; a cancel sent earlier could overtake
    // it and meet an empty queue.
    log_through(server, "Chat from technician", 5s);

    // The clock starts at the cancel and not at SIGTERM: the 7 s below must cover noticing the
    // cancel, the five-second close deadline and the teardown. A shutdown that started the
    // deadline afresh would use up that margin.
    const auto cancelled_at = Clock::now();
    EXPECT_EQ(http_request(server.port(), "POST", "/api/codes/" + code + "/cancel").body, "Code cancelled");
    log_through(server, "Support code " + code + " was cancelled, disconnecting agent");
    server.signal(SIGTERM);
    log_through(server, "Session " + session_id + " ended\n", 8s);
    EXPECT_LT(Clock::now() - cancelled_at, 7s);
    const auto log = log_through(server, "Shutdown complete", 8s);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Shutdown while frames stream: every viewer gets exactly one Close frame (1001), after
// the frame being written, and nothing after it, however the shutdown meets the frames.
TEST(Shutdown, ViewersInTheMiddleOfAStreamGetOneCloseFrameAndNothingAfterIt) {
    // The signal comes after 200, 250 and 300 ms in the three rounds, so the shutdown meets the
    // stream at different points. Each round needs its own server, because the signal ends the
    // process.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ServerProcess server;
        WsClient agent(server.port(), agent_target("agent_id=streamer"));
        const auto session_id = from_log(server, std::string("Session created: ") + uuid_pattern);
        // Pointers keep each client at a fixed address while the vector grows.
        std::vector<std::unique_ptr<RawWsClient>> viewers;
        for (int i = 0; i < 3; ++i)
            viewers.push_back(std::make_unique<RawWsClient>(server.port(), viewer_target(session_id)));
        agent.next_binary();  // StartStream

        // Written by the test and read by the sender thread, so it has to be atomic.
        std::atomic<bool> streaming = true;
        std::thread sender([&] {
            const auto frame =
                proto::encode(proto::Message{proto::ChatMessage{.content = std::string(32 * 1024, 'f')}});
            while (streaming) agent.send_binary(frame);
        });
        std::vector<std::thread> readers;
        // Sized in full before the comparison at the end and never resized: each reader writes
        // only to its own element, so no lock is needed, and the test reads them after the joins.
        std::vector<std::string> faults(viewers.size());
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            // The index is captured by value because the loop changes it while the threads run;
            // what is captured by reference outlives them, as they are joined in this scope.
            readers.emplace_back([&, i] {
                auto& viewer = *viewers[i];
                int closes = 0;
                // Reading goes on after the Close, so that a second Close or a late data frame is
                // caught. The loop ends when the connection ends or nothing comes for 8 s.
                while (auto frame = viewer.next_frame(8s)) {
                    if (closes > 0) faults[i] += "a frame after the Close frame; ";
                    if (frame->opcode != RawWsClient::close_frame) continue;
                    ++closes;
                    // The status is the first two payload bytes, high byte first: 0x03 * 256 +
                    // 0xe9 = 768 + 233 = 1001.
                    if (frame->payload.size() < 2 || frame->payload[0] != 0x03 || frame->payload[1] != 0xe9)
                        faults[i] += "a Close frame without 1001; ";
                    // The answer completes the handshake; without it the server would hold the
                    // connection until its close deadline.
                    viewer.send_frame(RawWsClient::close_frame, true, frame->payload);
                }
                if (closes != 1) faults[i] += std::to_string(closes) + " Close frames; ";
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 50 * round));
        server.signal(SIGTERM);
        // The sender is stopped only after the shutdown has completed, so frames keep coming all
        // the way through it. Both kinds of thread are then joined before anything they refer to
        // goes away.
        log_through(server, "Shutdown complete", 8s);
        streaming = false;
        for (auto& reader : readers) reader.join();
        sender.join();
        for (const auto& fault : faults) EXPECT_EQ(fault, "");
    }
}

// One agent has a support code and the other has none, so the two ways a session ends are both
// seen in one shutdown, together with two viewers and a half-sent HTTP request.
TEST(Shutdown, EveryWebSocketIsClosedWithGoingAwayAndTheServerExitsCleanly) {
    ServerProcess server;
    const auto code = create_code(server);
    WsClient agent(server.port(), agent_target("agent_id=desk&support_code=" + code));
    const auto session_id = from_log(server, "Linking support code " + code + " to session " + uuid_pattern);
    WsClient persistent(server.port(), agent_target("agent_id=kiosk"));
    // The dot does not match a line end, so "Session created" must stand on the line right after
    // the kiosk's connect line. That ties the captured id to the kiosk and not to the desk.
    const auto kiosk_session = from_log(server, std::string("Agent connected: kiosk \\(kiosk\\)\n.*Session created: ") +
                                                     uuid_pattern);
    WsClient first(server.port(), viewer_target(session_id));
    WsClient second(server.port(), viewer_target(session_id));
    agent.next_binary();  // StartStream
    // Both joins must be complete before the signal. The parentheses around the whole pattern give
    // wait_for_match a group to return.
    EXPECT_TRUE(
        server.wait_for_match("(joined session: " + session_id + "[\\s\\S]*joined session: " + session_id + ")"));
    RawConnection busy(server.port());
    // The headers announce a body of 2 bytes that is held back, so this request is still in
    // progress when the shutdown begins. The pause after it gives the server time to read the
    // headers.
    busy.send("POST /api/codes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n");
    std::this_thread::sleep_for(200ms);

    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    log_through(server, "Shutting down");
    // The listener may close a moment after the log line, so the refusal is polled for up to a
    // second.
    const auto refused_by = Clock::now() + 1s;
    while (!connection_refused(server.port()) && Clock::now() < refused_by) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(connection_refused(server.port()));

    // No Disconnect message first: agents reconnect after a 1001.
    for (auto* client : {&agent, &persistent, &first, &second}) {
        // The very next event has to be the close; a message sent ahead of it would arrive here
        // with another kind and fail the test.
        const auto event = client->next(3s);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, WsEvent::Kind::closed) << event->error;
        EXPECT_EQ(event->close_code, 1001);
        EXPECT_EQ(event->close_reason, "Server shutting down");
    }
    // These are the 2 missing bytes. A request begun before the shutdown still gets its full
    // answer, and only then does the server close the connection.
    busy.send("{}");
    const auto answer = busy.receive_until("\"code\":");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(busy.closed_by_server(3s));

    EXPECT_EQ(server.wait_for_exit(5s), 0);
    // These clients answer the Close, so the whole shutdown has to finish before the five-second
    // deadline could play a part.
    EXPECT_LT(Clock::now() - signalled, 5s);
    const auto log = server.output();
    const std::string ends[] = {"Agent disconnected: desk\n",
                                "Agent disconnected: kiosk\n",
                                "Persistent agent kiosk marked offline (session " + kiosk_session + " preserved)\n",
                                "Support code " + code + " marked as completed\n",
                                "Session " + session_id + " ended\n",
                                "Session " + kiosk_session + " ended\n"};
    // find gives npos, the largest value, for a missing line, so this one comparison checks both
    // that the line exists and that it comes before the end.
    for (const auto& line : ends)
        EXPECT_LT(log.find(line), log.find("Shutdown complete")) << line << "\n" << log;
    std::size_t viewers_left = 0;
    for (auto at = log.find(" left session: " + session_id); at != std::string::npos;
         at = log.find(" left session: " + session_id, at + 1))
        ++viewers_left;
    EXPECT_EQ(viewers_left, 2u) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    // The log ends with a line break at size - 1, so the search for the previous one starts at
    // size - 2; one past it is where the last line begins.
    const auto last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(last_line.find(" INFO ostrivo_server: Shutdown complete\n"), std::string::npos) << log;
}

TEST(Shutdown, WaitsForAPeerThatNeverAnswersOurCloseNoLongerThanFiveSeconds) {
    ServerProcess server;
    RawWsClient agent(server.port(), agent_target("agent_id=deaf"));
    const auto session_id = from_log(server, std::string("Session created: ") + uuid_pattern);
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    const auto close = frame_of_kind(agent, RawWsClient::close_frame, 1s);
    ASSERT_TRUE(close);
    // \xe9 ends where it should only because the S after it is not a hex digit; a reason beginning
    // with a letter from a to f would be read into the escape.
    const std::string reason = "\x03\xe9Server shutting down";
    EXPECT_EQ(close->payload, RawWsClient::Bytes(reason.begin(), reason.end()));
    EXPECT_TRUE(agent.wait_for_server_close(6s));
    EXPECT_EQ(server.wait_for_exit(2s), 0);
    const auto waited = Clock::now() - signalled;
    // The lower bound shows that the server really waited for the answer, the upper one that it
    // gave up after its five seconds and still exited with 0.
    EXPECT_GT(waited, 4500ms);
    EXPECT_LT(waited, 7s);
    const auto log = server.output();
    EXPECT_LT(log.find("Session " + session_id + " ended"), log.find("Shutdown complete")) << log;
    EXPECT_EQ(log.find("Agent disconnected"), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrivo::e2e
