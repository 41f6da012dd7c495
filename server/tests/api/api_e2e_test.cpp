// The REST API of the real binary: support codes, sessions, request bodies and
// rejections, and one whole support case driven through REST and an agent's WebSocket.

#include "code_store_mode.hpp"
#include "http_client.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

namespace ostrivo::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* plain = "text/plain; charset=utf-8";
// Lower case only, without anchors or a capture group, so that it can be put inside longer
// patterns.
constexpr const char* uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
// RFC 3339 in UTC; the fraction only when not zero, with 3, 6 or 9 digits.
constexpr const char* date_time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.(\\d{3}){1,3})?";

const Headers json_type = {{"Content-Type", "application/json"}};

class Api : public ::testing::Test {
protected:
    HttpResponse request(const std::string& method, const std::string& target, const Headers& headers = {},
                         const std::string& body = {}) {
        return http_request(server.port(), method, target, code_store::signed_in(headers), body);
    }
    json::value get_json(const std::string& target) {
        const auto response = request("GET", target);
        EXPECT_EQ(response.status, 200u) << target << ": " << response.body;
        EXPECT_EQ(response.header("content-type"), "application/json") << target;
        return json::parse(response.body);
    }
    json::object create_code(const std::string& body = "{}") {
        const auto response = request("POST", "/api/codes", json_type, body);
        EXPECT_EQ(response.status, 200u) << response.body;
        return json::parse(response.body).as_object();
    }
    // The codes GET /api/codes lists.
    std::vector<std::string> listed_codes() {
        std::vector<std::string> codes;
        const auto list = get_json("/api/codes");
        for (const auto& record : list.as_array())
            codes.emplace_back(record.at("code").as_string().c_str());
        return codes;
    }
    bool logged(const std::string& text) { return server.wait_for_output(text).has_value(); }

    ServerProcess server{code_store::server_options()};
};

std::string text(const json::value& value) { return value.as_string().c_str(); }

TEST_F(Api, SupportCodeLifeCycle) {
    EXPECT_EQ(request("GET", "/api/codes").body, "[]");

    const auto response = request("POST", "/api/codes", json_type, "{}");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "application/json");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(response.body, match,
                                 std::regex(std::string(R"re(\{"code":"([1-9]\d{5})","session_id":"()re") + uuid +
                                            R"re()","created_by":")re" + code_store::creator("Unknown") +
                                            R"re(","created_at":")re" + date_time +
                                            R"re(Z","status":"pending","client_name":null,"client_machine":null,)re"
                                            R"re("connected_at":null\})re")))
        << response.body;
    const std::string code = match[1];
    const std::string session_id = match[2];
    EXPECT_TRUE(logged("INFO ostrivo_server: Created support code: " + code + code_store::action_line_end()));

    const auto named = create_code(R"({"technician_id":"t-1","technician_name":"Ana Lima"})");
    EXPECT_EQ(text(named.at("created_by")), code_store::creator("Ana Lima"));
    auto listed = listed_codes();
    std::sort(listed.begin(), listed.end());
    auto expected = std::vector<std::string>{code, text(named.at("code"))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    const auto valid = request("GET", "/api/codes/" + code + "/validate");
    EXPECT_EQ(valid.status, 200u);
    EXPECT_EQ(valid.header("content-type"), "application/json");
    EXPECT_EQ(valid.body, R"({"valid":true,"session_id":")" + session_id +
                              R"(","server_url":"wss://localhost:3002/ws/support"})");

    const auto cancelled = request("POST", "/api/codes/" + code + "/cancel");
    EXPECT_EQ(cancelled.status, 200u);
    EXPECT_EQ(cancelled.header("content-type"), plain);
    EXPECT_EQ(cancelled.body, "Code cancelled");
    const auto again = request("POST", "/api/codes/" + code + "/cancel", json_type, "{\"ignored\":true}");
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(again.header("content-type"), plain);
    EXPECT_EQ(again.body, "Cannot cancel code");

    EXPECT_EQ(request("GET", "/api/codes/" + code + "/validate").body,
              R"({"valid":false,"session_id":null,"server_url":null,"error":"This code has expired or been used"})");
    EXPECT_EQ(listed_codes(), std::vector<std::string>{text(named.at("code"))});
}

TEST_F(Api, UnknownCodesGetTheRegistrysNegativeAnswers) {
    const std::string invalid = R"({"valid":false,"session_id":null,"server_url":null,"error":"Invalid code"})";
    // No code has been created on this server, so even the well-formed "999999" and "100000"
    // cannot match by chance. "12%2034" decodes to "12 34" and "%C3%A9" to a two-byte letter; both
    // are valid UTF-8 and so get the ordinary answer for an unknown code, not the one for a bad
    // URL.
    for (const std::string code : {"999999", "100000", "12345", "1234567", "abcdef", "12%2034", "%C3%A9"}) {
        const auto validation = request("GET", "/api/codes/" + code + "/validate");
        // Validation reports an unknown code inside a 200 answer, whereas cancelling it is a 400.
        EXPECT_EQ(validation.status, 200u) << code;
        EXPECT_EQ(validation.body, invalid) << code;
        const auto cancel = request("POST", "/api/codes/" + code + "/cancel");
        EXPECT_EQ(cancel.status, 400u) << code;
        EXPECT_EQ(cancel.body, "Cannot cancel code") << code;
    }
}

// One request to create a code and what must come back. In the table of accepted requests `answer`
// holds the expected created_by instead of the body.
struct BodyCase {
    const char* what;
    Headers headers;
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or its beginning when `prefix`
    bool prefix = false;
};

TEST_F(Api, CreateCodeReadsOnlyJsonBodiesOfTheRightShape) {
    const std::string unsupported = "Expected request with `Content-Type: application/json`";
    const std::string not_json = "Failed to parse the request body as JSON: ";
    const std::string misshapen = "Failed to deserialize the JSON body into the target type: ";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    const BodyCase cases[] = {
        {"no content type", {}, "{}", 415, unsupported},
        {"text content type", {{"Content-Type", "text/plain"}}, "{}", 415, unsupported},
        {"json look-alike", {{"Content-Type", "application/jsonp"}}, "{}", 415, unsupported},
        {"malformed parameter", {{"Content-Type", "application/json; charset"}}, "{}", 415, unsupported},
        {"empty body", json_type, "", 400, not_json + "incomplete JSON at line 1 column 0"},
        {"broken object", json_type, "{\"technician_name\":", 400, not_json, true},
        {"trailing data", json_type, "{} {}", 400, not_json + "extra data at line 1 column 4"},
        {"invalid UTF-8", json_type, "{\"technician_name\":\"\xC3\x28\"}", 400, not_json, true},
        {"number as name", json_type, R"({"technician_name":5})", 422,
         misshapen + "technician_name: invalid type: number, expected a string or null"},
        {"name given twice", json_type, R"({"technician_name":"A","technician_name":"B"})", 422,
         misshapen + "technician_name: duplicate key"},
        {"string document", json_type, "\"Ana\"", 422, misshapen, true},
        {"array of one", json_type, "[\"t-1\"]", 422, misshapen, true},
        {"content type before body", {}, "{", 415, unsupported},
    };
    for (const auto& c : cases) {
        const auto response = request("POST", "/api/codes", c.headers, c.body);
        EXPECT_EQ(response.status, c.status) << c.what << ": " << response.body;
        EXPECT_EQ(response.header("content-type"), plain) << c.what;
        const auto compared = c.prefix ? response.body.substr(0, c.answer.size()) : response.body;
        EXPECT_EQ(compared, c.answer) << c.what << ": " << response.body;
    }
    // No refused request reached the registry.
    EXPECT_EQ(request("GET", "/api/codes").body, "[]");
    EXPECT_EQ(server.output().find("Created support code"), std::string::npos);

    const BodyCase accepted[] = {
        {"charset parameter", {{"Content-Type", "application/json; charset=utf-8"}}, R"({"technician_name":"A"})",
         200, "A"},
        {"json suffix", {{"Content-Type", "application/vnd.example+json"}}, R"(["t-1","B"])", 200, "B"},
        {"upper case", {{"Content-Type", "APPLICATION/JSON"}}, R"({"technician_name":null,"other":[1]})", 200,
         "Unknown"},
    };
    for (const auto& c : accepted) {
        const auto response = request("POST", "/api/codes", c.headers, c.body);
        ASSERT_EQ(response.status, 200u) << c.what << ": " << response.body;
        EXPECT_EQ(text(json::parse(response.body).at("created_by")), code_store::creator(c.answer)) << c.what;
    }
}

// A request whose body is sent in chunks of `piece` bytes, `total` bytes in all.
std::string chunked_request(const std::string& json_start, std::size_t total, std::size_t piece) {
    // The body is padded with blanks, which JSON allows after the document, so it stays valid at
    // any size. `total` must not be less than the length of `json_start`, or resize would cut the
    // document.
    std::string body = json_start;
    body.resize(total, ' ');
    std::string request =
        "POST /api/codes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // The last chunk takes what is left: 100000 bytes in pieces of 4096 make 24 full chunks and
    // one of 1696. `piece` must not be zero, or the loop would not advance.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        char size[32];
        // Chunk sizes are written in hexadecimal: 4096 becomes "1000" and 1696 becomes "6a0".
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        request += size + part + "\r\n";
    }
    // The chunk of size zero and the empty line after it end the body; without them the server
    // would go on waiting for more.
    return request + "0\r\n\r\n";
}

TEST_F(Api, CreateCodeTakesBodiesUpToTwoMebibytes) {
    // 2097152 bytes are still accepted and one more is refused. Both sides of that edge are
    // tested, with an announced length and with chunks.
    constexpr std::size_t limit = 2 * 1024 * 1024;
    std::string exactly = "{}";
    exactly.resize(limit, ' ');
    EXPECT_EQ(request("POST", "/api/codes", json_type, exactly).status, 200u);

    // Refused from the announced length alone: no body byte is sent or awaited.
    const auto announced = raw_exchange(server.port(),
                                        "POST /api/codes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
    // Twelve characters cover the protocol version and the status code, and leave the reason
    // phrase open.
    EXPECT_EQ(announced.substr(0, 12), "HTTP/1.1 413") << announced;
    // The blank line in front ties the message to the start of the body rather than to a header.
    EXPECT_NE(announced.find("\r\n\r\nFailed to buffer the request body: length limit exceeded"), std::string::npos);

    // Chunked requests announce no total length, so the server has to count what arrives. This one
    // stays far below the limit and shows that chunks are joined into one document.
    const auto small_chunks = raw_exchange(server.port(), chunked_request(R"({"technician_name":"C"})", 100000, 4096));
    EXPECT_EQ(small_chunks.substr(0, 12), "HTTP/1.1 200") << small_chunks;
    EXPECT_NE(small_chunks.find(R"("created_by":"C")"), std::string::npos);

    // 32 chunks of 65536 bytes reach the limit exactly, and a last chunk of a single byte goes
    // over it.
    const auto too_many = raw_exchange(server.port(), chunked_request("{}", limit + 1, 64 * 1024));
    EXPECT_EQ(too_many.substr(0, 12), "HTTP/1.1 413") << too_many.substr(0, 200);
    EXPECT_NE(too_many.find("\r\n\r\nFailed to buffer the request body: length limit exceeded"), std::string::npos);

    // The two accepted requests made a code each, and the two refused ones made none.
    EXPECT_EQ(listed_codes().size(), 2u);
}

TEST_F(Api, SessionRoutesWithoutAgents) {
    const auto list = request("GET", "/api/sessions");
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.header("content-type"), "application/json");
    EXPECT_EQ(list.body, "[]");

    struct Case {
        const char* method;
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // A 400 means the id could not be read, a 404 that it was read but names no session. So the
    // 404 rows prove that the hyphenated, "urn:uuid:", braced (%7B and %7D) and 32-digit
    // upper-case forms are accepted, while one character too many is not. Bytes that are not UTF-8
    // get an answer of their own that names the path parameter; %ED%A0%80 is an encoded surrogate,
    // which UTF-8 forbids. Known paths with the wrong method give 405 and an empty body.
    const Case cases[] = {
        {"GET", "/api/sessions/abc", 400, "Invalid session ID"},
        {"DELETE", "/api/sessions/abc", 400, "Invalid session ID"},
        {"GET", "/api/sessions/" + unknown + "x", 400, "Invalid session ID"},
        {"GET", "/api/sessions/" + unknown, 404, "Session not found"},
        {"GET", "/api/sessions/urn:uuid:" + unknown, 404, "Session not found"},
        {"DELETE", "/api/sessions/%7B" + unknown + "%7D", 404, "Session not found"},
        {"DELETE", "/api/sessions/0F8FAD5BD9CB469FA16570867728950E", 404, "Session not found"},
        {"GET", "/api/sessions/%C3%28", 400, "Invalid URL: Invalid UTF-8 in `id`"},
        {"DELETE", "/api/sessions/%FF", 400, "Invalid URL: Invalid UTF-8 in `id`"},
        {"GET", "/api/codes/%FF/validate", 400, "Invalid URL: Invalid UTF-8 in `code`"},
        {"POST", "/api/codes/%ED%A0%80/cancel", 400, "Invalid URL: Invalid UTF-8 in `code`"},
        {"PUT", "/api/sessions/" + unknown, 405, ""},
        {"POST", "/api/sessions/" + unknown, 405, ""},
        {"POST", "/api/sessions", 405, ""},
        {"GET", "/api/codes/123456/cancel", 405, ""},
        {"POST", "/api/codes/123456/validate", 405, ""},
        {"DELETE", "/api/codes", 405, ""},
    };
    for (const auto& c : cases) {
        const auto response = request(c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
        // The 405 answers have no body, so no content type is asked of them.
        if (!c.body.empty()) {
            EXPECT_EQ(response.header("content-type"), plain) << c.method << " " << c.target;
        }
    }
    // None of the DELETE requests in the table may have been logged as a disconnect.
    EXPECT_EQ(server.output().find("disconnected by admin"), std::string::npos);

    // HEAD must give the status and content type of GET, but no body.
    const auto head = request("HEAD", "/api/sessions");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.body, "");
}

// --- With agents -------------------------------------------------------------------

std::string from_log(const ServerProcess& server, const std::string& pattern) {
    auto found = server.wait_for_match(pattern);
    // Records the failure together with the server's output and returns an empty string, so
    // callers have to check for that before they use the result.
    if (!found) ADD_FAILURE() << "no log line matches " << pattern << "\n" << server.output();
    return found.value_or(std::string());
}

std::string live_session(const ServerProcess& server, const std::string& agent_id) {
    // Asks for the agent's own line followed by the line of the new session, which ties the id to
    // this agent. `agent_id` goes into the pattern as it is and must not contain characters
    // special to a regular expression.
    return from_log(server, "Agent connected: .* \\(" + agent_id + "\\)\n.*Session created: (" + uuid + ")");
}

TEST_F(Api, WholeSupportCase) {
    const auto created = create_code(R"({"technician_name":"Ana"})");
    const auto code = text(created.at("code"));
    const auto validation = get_json("/api/codes/" + code + "/validate").as_object();
    EXPECT_EQ(validation.at("valid"), true);
    EXPECT_EQ(validation.at("session_id"), created.at("session_id"));

    WsClient agent(server.port(), "/ws/agent?agent_id=machine-7&agent_name=Reception%20PC&support_code=" + code);
    const auto session_id = live_session(server, "machine-7");
    ASSERT_FALSE(session_id.empty());

    // The code is marked connected and linked to the live session just after the
    // session is created.
    json::object record;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        const auto codes = get_json("/api/codes");
        ASSERT_EQ(codes.as_array().size(), 1u);
        record = codes.as_array()[0].as_object();
        if (record.at("session_id") == json::value(session_id)) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(text(record.at("status")), "connected");
    EXPECT_EQ(text(record.at("session_id")), session_id);
    EXPECT_EQ(text(record.at("client_name")), "Reception PC");
    EXPECT_EQ(text(record.at("client_machine")), "machine-7");
    EXPECT_TRUE(std::regex_match(text(record.at("connected_at")), std::regex(std::string(date_time) + "Z")));
    EXPECT_EQ(text(get_json("/api/codes/" + code + "/validate").at("session_id")), session_id);

    const auto listed = get_json("/api/sessions");
    const auto& sessions = listed.as_array();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& session = sessions[0].as_object();
    const auto started = text(session.at("started_at"));
    EXPECT_TRUE(std::regex_match(started, std::regex(std::string(date_time) + "\\+00:00"))) << started;
    EXPECT_EQ(json::serialize(session),
              R"({"id":")" + session_id + R"(","agent_id":"machine-7","agent_name":"Reception PC","started_at":")" +
                  started + R"(","viewer_count":0,"is_streaming":false,"is_online":true,"is_persistent":false,)" +
                  R"("last_heartbeat":")" + started +
                  R"(","os_version":null,"is_elevated":false,"uptime_secs":0,"display_count":1})");
    std::string upper_digits = session_id;
    std::erase(upper_digits, '-');
    std::transform(upper_digits.begin(), upper_digits.end(), upper_digits.begin(), ::toupper);
    EXPECT_EQ(get_json("/api/sessions/" + upper_digits), sessions[0]);

    const auto disconnect = request("DELETE", "/api/sessions/" + session_id);
    EXPECT_EQ(disconnect.status, 200u);
    EXPECT_EQ(disconnect.header("content-type"), plain);
    EXPECT_EQ(disconnect.body, "Session disconnected");
    EXPECT_TRUE(logged("INFO ostrivo_server: Session " + session_id + " disconnected by admin" +
                       code_store::action_line_end()));
    EXPECT_EQ(agent.next_binary(),
              proto::encode(proto::Message{proto::Disconnect{"Disconnected by administrator"}}));
    // The session lasts until the agent leaves.
    EXPECT_EQ(get_json("/api/sessions/" + session_id).at("is_online"), true);

    agent.close();
    EXPECT_TRUE(logged("Session " + session_id + " ended\n"));
    EXPECT_EQ(listed_codes(), std::vector<std::string>{});
    EXPECT_EQ(text(get_json("/api/codes/" + code + "/validate").at("error")), "This code has expired or been used");
    EXPECT_EQ(request("GET", "/api/sessions").body, "[]");
    EXPECT_EQ(request("GET", "/api/sessions/" + session_id).status, 404u);
    EXPECT_EQ(request("DELETE", "/api/sessions/" + session_id).status, 404u);
}

TEST_F(Api, OfflinePersistentSessionCannotBeDisconnected) {
    {
        // No support code is given here, which makes the session persistent: it stays listed after
        // its agent has left.
        WsClient agent(server.port(), "/ws/agent?agent_id=kiosk-3");
        const auto id = live_session(server, "kiosk-3");
        ASSERT_FALSE(id.empty());
        agent.close();
        ASSERT_TRUE(logged("Session " + id + " ended\n"));
    }
    const auto listed = get_json("/api/sessions");
    const auto& sessions = listed.as_array();
    ASSERT_EQ(sessions.size(), 1u);
    const auto id = text(sessions[0].at("id"));
    EXPECT_EQ(sessions[0].at("is_online"), false);
    EXPECT_EQ(sessions[0].at("is_persistent"), true);

    const auto disconnect = request("DELETE", "/api/sessions/" + id);
    // The same id gives 404 for DELETE but 200 for GET, since there is no agent online to
    // disconnect.
    EXPECT_EQ(disconnect.status, 404u);
    EXPECT_EQ(disconnect.body, "Session not found");
    EXPECT_EQ(request("GET", "/api/sessions/" + id).status, 200u);
    EXPECT_EQ(server.output().find("disconnected by admin"), std::string::npos);
}

}  // namespace
}  // namespace ostrivo::e2e
