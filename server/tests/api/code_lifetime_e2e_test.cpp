// Support codes that expire and are removed, on the real binary with lifetimes
// of a second or two (CODE_TTL, CODE_RETENTION).

#include "code_store_mode.hpp"
#include "http_client.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace ostrivo::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string used = R"({"valid":false,"session_id":null,"server_url":null,"error":"This code has expired or been used"})";
const std::string invalid = R"({"valid":false,"session_id":null,"server_url":null,"error":"Invalid code"})";

ServerOptions lifetimes(std::string ttl, std::string retention) {
    ServerOptions options;
    options.env = {{"NO_COLOR", "1"}, {"CODE_TTL", std::move(ttl)}, {"CODE_RETENTION", std::move(retention)}};
    return code_store::server_options(std::move(options));
}

HttpResponse request(const ServerProcess& server, const std::string& method, const std::string& target,
                     Headers headers = {}, const std::string& body = {}) {
    return http_request(server.port(), method, target, code_store::signed_in(std::move(headers)), body);
}

class CodeLifetimes : public testing::Test {
protected:
    std::string create_code() {
        const auto created =
            request(server, "POST", "/api/codes", {{"Content-Type", "application/json"}}, "{}");
        EXPECT_EQ(created.status, 200u) << created.body;
        return json::parse(created.body).at("code").as_string().c_str();
    }
    std::string validate(const std::string& code) {
        return request(server, "GET", "/api/codes/" + code + "/validate").body;
    }
    bool listed(const std::string& code) {
        return request(server, "GET", "/api/codes").body.find("\"" + code + "\"") != std::string::npos;
    }
    // Polls until the validation answers `expected`, at most `limit`.
    bool validates_as(const std::string& code, const std::string& expected, std::chrono::milliseconds limit) {
        for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
            if (validate(code) == expected) return true;
        return validate(code) == expected;
    }

    // A code expires after 1 s and is removed 2 s after that. Each test gets a server of its own.
    ServerProcess server{lifetimes("1", "2")};
};

TEST_F(CodeLifetimes, AnUnusedCodeExpiresThenIsRemoved) {
    // The server creates the code between these two instants: waits count from the
    // later, the earliest allowed removal from the earlier.
    const auto requested = Clock::now();
    const auto code = create_code();
    const auto created = Clock::now();
    EXPECT_NE(validate(code), used);
    EXPECT_TRUE(listed(code));

    std::this_thread::sleep_until(created + 1100ms);
    EXPECT_EQ(validate(code), used);
    EXPECT_FALSE(listed(code));
    const auto cancel = request(server, "POST", "/api/codes/" + code + "/cancel");
    EXPECT_EQ(cancel.status, 400u);
    EXPECT_EQ(cancel.body, "Cannot cancel code");

    // An agent presenting it is turned away like one with a cancelled code.
    WsClient agent(server.port(), "/ws/agent?agent_id=late&support_code=" + code);
    const auto notice = proto::decode(agent.next_binary());
    ASSERT_TRUE(notice);
    ASSERT_TRUE(std::holds_alternative<proto::Disconnect>(notice->payload));
    EXPECT_EQ(std::get<proto::Disconnect>(notice->payload).reason, "Support session was cancelled by technician");
    const auto closed = agent.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
    EXPECT_TRUE(server.wait_for_output("WARN ostrivo_server::relay: Agent tried to connect with cancelled code: " + code));
    EXPECT_EQ(server.output().find("Session created"), std::string::npos);
    EXPECT_EQ(request(server, "GET", "/api/sessions").body, "[]");

    // Removed once the retention after its expiry is over (1 s + 2 s after creation).
    EXPECT_TRUE(validates_as(code, invalid, 3s)) << validate(code);
    EXPECT_GE(Clock::now() - requested, 3s);
}

TEST_F(CodeLifetimes, AConnectedCodeOutlivesItsTimeToLiveAndIsRemovedAfterItsAgentLeft) {
    const auto code = create_code();
    auto agent = std::make_unique<WsClient>(server.port(), "/ws/agent?agent_id=desk&support_code=" + code);
    ASSERT_TRUE(server.wait_for_output("Linking support code " + code));
    std::this_thread::sleep_for(1500ms);
    const auto validation = json::parse(validate(code)).as_object();
    EXPECT_EQ(validation.at("valid"), true);
    EXPECT_TRUE(listed(code));

    agent->close();
    ASSERT_TRUE(server.wait_for_output("Support code " + code + " marked as completed"));
    const auto completed = Clock::now();
    EXPECT_EQ(validate(code), used);
    EXPECT_TRUE(validates_as(code, invalid, 3s)) << validate(code);
    EXPECT_GE(Clock::now() - completed, 1900ms);

    EXPECT_EQ(request(server, "GET", "/api/codes").body, "[]");
}

TEST(CodeLifetimeSettings, UnusableValuesEndStartUp) {
    // Words, a negative number, a fraction, a very large number and a leading blank are all
    // refused, for whichever of the two settings carries them.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"CODE_TTL", "abc"}, {"CODE_TTL", "-5"}, {"CODE_TTL", "1.5"}, {"CODE_TTL", ""},
             {"CODE_RETENTION", "99999999999"}, {"CODE_RETENTION", " 60"}}) {
        ServerOptions options;
        options.env = {{"NO_COLOR", "1"}, {name, value}};
        // The process is expected to exit during start-up, so waiting for it to listen would be
        // pointless.
        options.wait_until_listening = false;
        ServerProcess server(options);
        EXPECT_EQ(server.wait_for_exit(), 1) << name << "=" << value;
        // rfind with position 0 can match at the start alone, so the message has to open the error
        // output.
        EXPECT_EQ(server.errors().rfind("Error: " + name + " must be a whole number of seconds", 0), 0u)
            << name << "=" << value << ": " << server.errors();
        EXPECT_EQ(server.output().find("Server listening"), std::string::npos);
    }
    // Zero is a valid value for both: never.
    ServerProcess server(lifetimes("0", "0"));
    // An answer from /health proves that start-up went through with both values at zero.
    EXPECT_EQ(http_request(server.port(), "GET", "/health").body, "OK");
}

}  // namespace
}  // namespace ostrivo::e2e
