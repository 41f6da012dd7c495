// GET /metrics over the real binary: every series from the start, and each figure moving
// as a scripted support case moves it. The answer is read by the Prometheus project's
// own text parser, not by ours.

#include "http_client.hpp"
#include "messages.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
using Samples = std::map<std::string, double>;

// The samples of one scrape, keyed "name{label=value,...}" with labels sorted by name.
Samples scrape(const ServerProcess& server) {
    const auto answer = http_request(server.port(), "GET", "/metrics");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto input = server.work_dir() / "scrape.txt";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the shell opens it for the parser.
    std::ofstream(input) << answer.body;
    // Debian's interpreter, which has the parser installed by the setup script.
    const std::string command = "/usr/bin/python3 " OSTRIVO_EXPOSITION_PARSER " < " + input.string();
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        // Elements of size 1 make n a byte count, so a short last chunk is appended at its true
        // length. The loop ends when fread returns 0.
        for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
        // pclose waits for the command and returns its status. Anything but 0 means the parser did
        // not accept the answer, which is then printed in full.
        EXPECT_EQ(pclose(pipe), 0) << "the parser refused:\n" << answer.body;
    }
    Samples samples;
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(output, ec);
    // Parsing with an error code keeps bad output from throwing. The caller gets an empty map, so
    // whatever it looks up counts as missing.
    if (ec || !parsed.is_object()) {
        ADD_FAILURE() << "no samples from the parser:\n" << answer.body;
        return samples;
    }
    // to_number converts whole numbers as well as fractions, so a sample written as 1 and one
    // written as 1.5 both arrive as double.
    for (const auto& [key, value] : parsed.as_object()) samples[std::string(key)] = value.to_number<double>();
    return samples;
}

// The key must be written just as scrape() builds it: label values without quotes, labels sorted
// by name, and empty braces for a series without labels, as in "ostrivo_viewers{}".
struct Expected {
    std::string sample;
    double value;
};

// Scrapes until every expected sample has its value (the server counts a write once it
// has completed, a moment after the client may have seen it); fails naming those that
// never got there.
void expect_samples(const ServerProcess& server, const std::vector<Expected>& expected) {
    Samples samples;
    std::vector<std::string> wrong;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The check comes after the body, so at least one scrape is made however slow the machine is.
    do {
        // Only wrong values are retried. A failed expectation inside scrape(), such as a status
        // other than 200, is recorded at once and fails the test even if a later round succeeds.
        samples = scrape(server);
        // Each round starts afresh, so the failures reported at the end describe the last scrape
        // alone.
        wrong.clear();
        for (const auto& e : expected) {
            // find() and not operator[], which would insert a zero and make a missing series look
            // like one that stands at 0. The values are compared exactly, which suits counts: a
            // double holds whole numbers exactly up to 2^53.
            const auto found = samples.find(e.sample);
            if (found == samples.end()) wrong.push_back(e.sample + " missing");
            else if (found->second != e.value)
                wrong.push_back(e.sample + " = " + std::to_string(found->second) + ", expected " +
                                std::to_string(e.value));
        }
        if (wrong.empty()) return;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    for (const auto& w : wrong) ADD_FAILURE() << w;
}

// `size` is the length of the frame data alone. The encoded message is somewhat longer, so the
// tests take their expected byte figures from the size() of the result.
Bytes frame(std::int32_t sequence, std::size_t size) {
    proto::VideoFrame video;
    video.sequence = sequence;
    proto::Encoded1 encoded;
    encoded.frame.data.assign(size, 1);
    video.encoding = encoded;
    return encode(video);
}

// The id is taken from the server's log. If no such line turns up the result is empty, and the
// viewers that are then opened with it have no session to join.
std::string session_created(const ServerProcess& server) {
    return server
        .wait_for_match("Session created: ([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")
        .value_or("");
}

std::string create_code(const ServerProcess& server) {
    const auto created = http_request(server.port(), "POST", "/api/codes", {{"Content-Type", "application/json"}}, "{}");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(created.body, match, std::regex("\"code\":\"(\\d{6})\""))) << created.body;
    // The match refers into created.body, so the digits are copied into the returned string while
    // `created` is still alive. Without a match this yields an empty string.
    return match[1];
}

TEST(Metrics, EverySeriesWithFixedLabelsExistsFromTheStartAtZero) {
    // A soft limit on descriptors below the hard one, which the server raises.
    rlimit open_files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &open_files), 0);
    ServerOptions options;
    options.open_files = static_cast<unsigned>(open_files.rlim_max);
    options.soft_open_files = static_cast<unsigned>(open_files.rlim_max / 2);
    ServerProcess server(options);
    std::vector<Expected> zero;
    // Two endpoints with six names each give twelve series. With the two session states, the four
    // code statuses and the two unlabelled series that makes twenty zeros, plus the build info,
    // whose value is 1.
    for (const std::string endpoint : {"agent", "viewer"}) {
        for (const std::string name :
             {"ostrivo_websocket_connections", "ostrivo_websocket_messages_received_total",
              "ostrivo_websocket_received_bytes_total", "ostrivo_websocket_messages_sent_total",
              "ostrivo_websocket_sent_bytes_total", "ostrivo_decode_errors_total"})
            zero.push_back({name + "{endpoint=" + endpoint + "}", 0});
    }
    for (const std::string state : {"online", "offline"}) zero.push_back({"ostrivo_sessions{state=" + state + "}", 0});
    for (const std::string status : {"pending", "connected", "completed", "cancelled"})
        zero.push_back({"ostrivo_support_codes{status=" + status + "}", 0});
    zero.push_back({"ostrivo_viewers{}", 0});
    zero.push_back({"ostrivo_viewer_feeds_lost_total{}", 0});
    zero.push_back({"ostrivo_build_info{version=0.1.0}", 1});
    expect_samples(server, zero);

    const auto samples = scrape(server);
    // at() throws for a missing key, so a process figure that is absent fails the test too. The
    // bounds are loose because the real values vary by machine.
    EXPECT_GT(samples.at("process_resident_memory_bytes{}"), 1e6);
    EXPECT_GT(samples.at("process_open_fds{}"), 3);
    // The server was started with half of this as its soft limit, so the full figure shows that
    // the limit was raised.
    EXPECT_EQ(samples.at("process_max_fds{}"), static_cast<double>(open_files.rlim_max));
    EXPECT_GT(samples.at("process_cpu_seconds_total{}"), 0);
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(samples.at("process_start_time_seconds{}"), now, 60);
}

TEST(Metrics, ASupportCaseMovesEveryFigure) {
    ServerProcess server;
    const auto code = create_code(server);
    expect_samples(server, {{"ostrivo_support_codes{status=pending}", 1}});

    WsClient agent(server.port(), "/ws/agent?agent_id=desk&support_code=" + code);
    const auto session_id = session_created(server);
    WsClient reader(server.port(), "/ws/viewer?session_id=" + session_id);
    WsClient laggard(server.port(), "/ws/viewer?session_id=" + session_id);
    // Kept for its size, which is the expected byte count below. Two viewers join, yet the agent
    // is expected to have been sent just one message.
    const auto start_stream = agent.next_binary();
    // [\s\S] also matches line breaks, which a plain dot does not, so the pattern spans two log
    // lines. Both viewers must have joined before the first frame goes out, since each is expected
    // to receive both frames.
    ASSERT_TRUE(server.wait_for_match("(joined session[\\s\\S]*joined session)"));
    expect_samples(server, {{"ostrivo_websocket_connections{endpoint=agent}", 1},
                            {"ostrivo_websocket_connections{endpoint=viewer}", 2},
                            {"ostrivo_sessions{state=online}", 1},
                            {"ostrivo_viewers{}", 2},
                            {"ostrivo_support_codes{status=pending}", 0},
                            {"ostrivo_support_codes{status=connected}", 1},
                            {"ostrivo_websocket_messages_sent_total{endpoint=agent}", 1},
                            {"ostrivo_websocket_sent_bytes_total{endpoint=agent}", double(start_stream.size())}});

    const auto first = frame(1, 1000), second = frame(2, 3000);
    agent.send_binary(first);
    agent.send_binary(second);
    agent.send_binary(Bytes{0xff, 0xff});  // does not decode
    // Both viewers must have read their two frames before the figures are checked: 2 viewers times
    // 2 frames gives the 4 messages expected below, and twice frame_bytes.
    for (auto* viewer : {&reader, &laggard}) {
        EXPECT_EQ(viewer->next_binary(), first);
        EXPECT_EQ(viewer->next_binary(), second);
    }
    reader.send_binary(mouse(5));
    EXPECT_EQ(agent.next_binary(), mouse(5));
    // A lone key byte, field 1 as a varint, with its value missing.
    reader.send_binary(Bytes{0x08});  // does not decode
    const double frame_bytes = double(first.size() + second.size());
    // Messages that do not decode still count as received. The agent sent two frames and two stray
    // bytes, so 3 messages and frame_bytes + 2; the reader sent one event and one stray byte, so 2
    // messages and the event's size + 1. The agent's sent figures grow from 1 message to 2 by the
    // relayed event.
    expect_samples(server,
                   {{"ostrivo_websocket_messages_received_total{endpoint=agent}", 3},
                    {"ostrivo_websocket_received_bytes_total{endpoint=agent}", frame_bytes + 2},
                    {"ostrivo_websocket_messages_sent_total{endpoint=viewer}", 4},
                    {"ostrivo_websocket_sent_bytes_total{endpoint=viewer}", 2 * frame_bytes},
                    {"ostrivo_decode_errors_total{endpoint=agent}", 1},
                    {"ostrivo_websocket_messages_received_total{endpoint=viewer}", 2},
                    {"ostrivo_websocket_received_bytes_total{endpoint=viewer}", double(mouse(5).size() + 1)},
                    {"ostrivo_decode_errors_total{endpoint=viewer}", 1},
                    {"ostrivo_websocket_messages_sent_total{endpoint=agent}", 2},
                    {"ostrivo_websocket_sent_bytes_total{endpoint=agent}", double(start_stream.size() + mouse(5).size())}});

    // A viewer that stops reading falls more than the channel's 16 frames behind; the
    // server learns it once its pending write to that viewer completes.
    laggard.stop_reading();
    // 120 frames of 256 KiB come to 30 MiB, meant to be far more than the socket buffers take in,
    // so that the write to the laggard stays pending.
    for (int i = 3; i < 123; ++i) {
        agent.send_binary(frame(i, 256 * 1024));
        // Reading each frame before the next is sent keeps this viewer from falling behind, so the
        // loss counted below can only be the laggard's.
        reader.next_binary();
    }
    laggard.resume_reading();
    expect_samples(server, {{"ostrivo_viewer_feeds_lost_total{}", 1}});

    // A second code is needed because the first is already connected. Cancelling this one and
    // ending the agent's session for the other fills two different statuses.
    const auto cancelled = create_code(server);
    EXPECT_EQ(http_request(server.port(), "POST", "/api/codes/" + cancelled + "/cancel").status, 200u);
    // The sockets leave both through close() and through drop(), and the connection gauges must
    // return to 0 either way.
    reader.close();
    laggard.drop();
    agent.close();
    expect_samples(server, {{"ostrivo_websocket_connections{endpoint=agent}", 0},
                            {"ostrivo_websocket_connections{endpoint=viewer}", 0},
                            {"ostrivo_sessions{state=online}", 0},
                            {"ostrivo_viewers{}", 0},
                            {"ostrivo_support_codes{status=connected}", 0},
                            {"ostrivo_support_codes{status=completed}", 1},
                            {"ostrivo_support_codes{status=cancelled}", 1}});
}

TEST(Metrics, RequestsAreCountedByRoutePatternNotByPath) {
    ServerProcess server;
    // Two different codes have to land in one series with a count of 2. A label built from the
    // path would give two series of 1.
    http_request(server.port(), "GET", "/api/codes/123456/validate");
    http_request(server.port(), "GET", "/api/codes/654321/validate");
    http_request(server.port(), "GET", "/no/such/file");
    http_request(server.port(), "OPTIONS", "/api/codes");
    http_request(server.port(), "DELETE", "/health");
    // An unknown method is counted as "other", so clients cannot create new series by inventing
    // method names.
    http_request(server.port(), "BREW", "/health");
    expect_samples(server,
                   {{"ostrivo_http_requests_total{method=GET,route=/api/codes/:code/validate,status=200}", 2},
                    {"ostrivo_http_request_duration_seconds_count{route=/api/codes/:code/validate}", 2},
                    {"ostrivo_http_requests_total{method=GET,route=static,status=404}", 1},
                    {"ostrivo_http_requests_total{method=OPTIONS,route=none,status=200}", 1},
                    {"ostrivo_http_requests_total{method=DELETE,route=/health,status=405}", 1},
                    {"ostrivo_http_requests_total{method=other,route=/health,status=405}", 1}});
    const auto samples = scrape(server);
    // The digits were part of a requested path, so finding them in any key would mean that the raw
    // path was used as a label.
    for (const auto& [name, value] : samples)
        EXPECT_EQ(name.find("123456"), std::string::npos) << "a path made it into a label: " << name;
}

}  // namespace
}  // namespace ostrivo::e2e
