// The REST handlers in-process, on registries the tests set up directly: what the
// HTTP surface alone cannot arrange (an exhausted code range, offline sessions, a
// full input channel) and what only the registry shows (the bytes a disconnect sends).

#include "api/routes.hpp"
#include "proto/message.hpp"
#include "store/memory_code_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>

namespace ostrivo::api {
namespace {

namespace asio = boost::asio;
using http::bhttp::verb;
using namespace std::chrono_literals;

// Gives back the string it was built with and ignores the size limit passed to read_body, so in
// these tests the reader never refuses a body for its length. Each call returns a copy, and
// nothing in it waits.
class FixedBody final : public http::Exchange::BodyReader {
public:
    explicit FixedBody(std::string body) : body_(std::move(body)) {}
    asio::awaitable<http::BodyOrRejection> read_body(std::size_t) override { co_return body_; }

private:
    std::string body_;
};

// Plain copies of what a test looks at, because the reply and the exchange end with the coroutine
// that made them.
struct Answer {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// Takes path and body by value: the coroutine frame keeps them across suspensions, when the
// caller's arguments may be gone. The router is only referenced and has to outlive the request.
// Each request, a GET included, is marked as JSON, so none here is refused for its content type.
asio::awaitable<Answer> exchange_once(const http::Router& router, verb method, std::string path, std::string body) {
    http::RequestHeader header;
    header.method(method);
    header.target(path);
    header.set(http::bhttp::field::content_type, "application/json");
    FixedBody reader(std::move(body));
    http::Exchange exchange(header, path, {}, co_await asio::this_coro::executor, reader);
    auto reply = co_await router.dispatch(exchange);
    co_return Answer{reply.message.result_int(), std::string(reply.message[http::bhttp::field::content_type]),
                     reply.message.body()};
}

class Handlers : public testing::Test {
protected:
    // The capture has to run before the first log(), which ends one capture and begins the next.
    // The routes work on the fixture's own state, so what a test registers there directly is what
    // its requests see.
    void SetUp() override {
        testing::internal::CaptureStdout();
        add_routes(router, state);
    }
    // Failure messages go to the captured standard output too: show them.
    void TearDown() override {
        // Ends the capture that SetUp or the last log() began. Text that log() has already handed
        // to the test is not in it.
        const auto captured = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(captured.c_str(), stderr);
    }

    // The log written since the last call.
    std::string log() {
        // Reading the capture also ends it. The next one must begin at once, or the next log() or
        // TearDown would find none running.
        auto text = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return text;
    }

    // Only queues the request: nothing of it runs until finish() or the test itself drives io.
    // That lets a test look at a request while it is still waiting.
    std::future<Answer> start(verb method, std::string path, std::string body = {}) {
        return asio::co_spawn(io, exchange_once(router, method, std::move(path), std::move(body)), asio::use_future);
    }

    template <class T>
    T finish(std::future<T> result) {
        // Drives io on the calling thread until the future is ready. The deadline turns a request
        // that hangs into a failed test, and get() rethrows whatever the coroutine threw.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (result.wait_for(0s) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("request never finished");
            // An io_context that has run out of work stays stopped and would return from every run
            // at once. After a restart it takes up the handlers queued since.
            if (io.stopped()) io.restart();
            // Waits 10 ms at most, so that the deadline above is looked at even when no handler
            // becomes ready.
            io.run_one_for(10ms);
        }
        return result.get();
    }

    Answer request(verb method, std::string path, std::string body = {}) {
        return finish(start(method, std::move(path), std::move(body)));
    }

    asio::io_context io;
    // A range of three codes, so that a test can use up every one.
    AppState state{session::SessionManager(),
                   std::make_shared<store::MemoryCodeStore>(
                       support_codes::SupportCodeManager("wss://support.example.com/ws/support", {100000, 100002}))};
    http::Router router;
};

// Both ends of the range count: 100000 to 100002 gives three codes, and the fourth request must
// get 503 and leave no trace in the log or the list.
TEST_F(Handlers, AnswersServiceUnavailableOnceEveryCodeIsIssued) {
    std::vector<std::string> issued;
    for (int i = 0; i < 3; ++i) {
        const auto answer = request(verb::post, "/api/codes", "{}");
        ASSERT_EQ(answer.status, 200u) << answer.body;
        issued.push_back(boost::json::parse(answer.body).at("code").as_string().c_str());
    }
    // The order in which codes are drawn from the range is left open, so they are compared sorted.
    std::sort(issued.begin(), issued.end());
    EXPECT_EQ(issued, (std::vector<std::string>{"100000", "100001", "100002"}));
    // Drops the lines of the three creations, so that the search further down sees only what the
    // refused request wrote.
    log();

    const auto refused = request(verb::post, "/api/codes", R"({"technician_name":"Ana"})");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "No support codes available");
    EXPECT_EQ(log().find("Created support code"), std::string::npos);
    // The issued codes are untouched.
    EXPECT_EQ(boost::json::parse(request(verb::get, "/api/codes").body).as_array().size(), 3u);
}

TEST_F(Handlers, ReadsSessionsThroughEveryIdForm) {
    const auto online = state.sessions.register_agent("agent-1", "Front desk", false);
    const auto persistent = state.sessions.register_agent("agent-2", "Back office", true).session_id;
    state.sessions.update_agent_status(persistent, "Linux 6.1", true, 3600, 2, false);
    // A persistent session outlives its agent: it stays in the list as offline, with the values
    // last reported, here the system name and two displays.
    state.sessions.mark_agent_disconnected(persistent);

    const auto list = request(verb::get, "/api/sessions");
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.content_type, "application/json");
    const auto sessions = boost::json::parse(list.body).as_array();
    ASSERT_EQ(sessions.size(), 2u);
    // No order of the list is assumed; the agent id tells the two records apart.
    for (const auto& session : sessions) {
        const auto& record = session.as_object();
        if (record.at("agent_id") == "agent-2") {
            EXPECT_EQ(record.at("is_online"), false);
            EXPECT_EQ(record.at("is_persistent"), true);
            EXPECT_EQ(record.at("os_version"), "Linux 6.1");
            EXPECT_EQ(record.at("display_count"), 2);
        } else {
            EXPECT_EQ(record.at("id"), boost::json::value(online.session_id.to_string()));
            EXPECT_EQ(record.at("is_online"), true);
            // This agent has reported no status yet, which is written as null.
            EXPECT_EQ(record.at("os_version"), nullptr);
        }
    }

    const auto id = persistent.to_string();
    const auto hyphenated = request(verb::get, "/api/sessions/" + id);
    EXPECT_EQ(hyphenated.status, 200u);
    EXPECT_EQ(boost::json::parse(hyphenated.body).at("id"), boost::json::value(id));

    std::string digits = id;
    std::erase(digits, '-');
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Bare digits, upper case, braces, the urn prefix and percent-encoded braces must all lead to
    // the same record, down to the same bytes in the answer.
    for (const auto& form : {digits, upper, "{" + id + "}", "urn:uuid:" + id, "%7B" + upper + "%7D"}) {
        const auto answer = request(verb::get, "/api/sessions/" + form);
        EXPECT_EQ(answer.status, 200u) << form;
        EXPECT_EQ(answer.body, hyphenated.body) << form;
    }

    // Near misses: one character too few or too many, an encoded leading space, a urn or braces
    // around bare digits, parentheses, and 36 characters with the hyphens in place but a last one
    // that is no hexadecimal digit.
    for (const auto& bad : {std::string("abc"), id.substr(1), id + "0", "%20" + id, "urn:uuid:" + digits,
                            "(" + id + ")", "{" + digits + "}", id.substr(0, 35) + "g"}) {
        for (auto method : {verb::get, verb::delete_}) {
            const auto answer = request(method, "/api/sessions/" + bad);
            EXPECT_EQ(answer.status, 400u) << bad;
            EXPECT_EQ(answer.body, "Invalid session ID") << bad;
        }
    }
    // Well formed but unregistered, so the answer is 404 and not the 400 of an unreadable id.
    const auto unknown = request(verb::get, "/api/sessions/" + util::Uuid::random_v4().to_string());
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(unknown.body, "Session not found");
}

TEST_F(Handlers, DisconnectSendsTheAgentADisconnectAndLeavesTheSession) {
    auto agent = state.sessions.register_agent("agent-1", "Front desk", false);
    const auto id = agent.session_id.to_string();
    log();

    const auto answer = request(verb::delete_, "/api/sessions/" + id);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Session disconnected");
    EXPECT_NE(log().find("INFO ostrivo_server: Session " + id + " disconnected by admin\n"), std::string::npos);

    // Read without driving io again: the message must already be in the channel when the answer is
    // given.
    auto sent = agent.input_rx.try_recv();
    ASSERT_TRUE(sent);
    const auto message = proto::decode(*sent);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (proto::Message{proto::Disconnect{"Disconnected by administrator"}}));
    // One request sends exactly one message.
    EXPECT_FALSE(agent.input_rx.try_recv());

    // Only the agent's leaving ends the session.
    const auto after = request(verb::get, "/api/sessions/" + id);
    EXPECT_EQ(after.status, 200u);
    EXPECT_EQ(boost::json::parse(after.body).at("is_online"), true);
}

TEST_F(Handlers, DisconnectFindsNoSessionWithoutAnAgentConnection) {
    // The agent connection is gone: its end of the input channel with it.
    const auto offline_id = state.sessions.register_agent("agent-2", "Back office", true).session_id;
    state.sessions.mark_agent_disconnected(offline_id);
    const auto offline = offline_id.to_string();
    log();

    // A session that is offline and one that never existed get the same answer, since in both
    // cases there is no agent to send to.
    for (const auto& id : {offline, util::Uuid::random_v4().to_string()}) {
        const auto answer = request(verb::delete_, "/api/sessions/" + id);
        EXPECT_EQ(answer.status, 404u) << id;
        EXPECT_EQ(answer.body, "Session not found") << id;
    }
    // The refused DELETE has not removed the offline session.
    EXPECT_EQ(request(verb::get, "/api/sessions/" + offline).status, 200u);
    EXPECT_EQ(log(), "");
}

// On a full channel the request must neither fail nor drop its message. It stays suspended until
// the agent takes something out, and only then answers 200.
TEST_F(Handlers, DisconnectWaitsForRoomInAFullInputChannel) {
    auto agent = state.sessions.register_agent("agent-1", "Front desk", false);
    auto viewer = finish(asio::co_spawn(io, state.sessions.join_session(agent.session_id, "viewer-1"), asio::use_future));
    ASSERT_TRUE(viewer);
    // The first viewer's StartStream and 63 inputs fill the channel.
    for (std::size_t i = 1; i < session::input_channel_capacity; ++i) viewer->input.enqueue(session::Bytes{1});

    auto pending = start(verb::delete_, "/api/sessions/" + agent.session_id.to_string());
    // Gives the request 100 ms in which it could answer, were it not waiting for room.
    io.run_for(100ms);
    EXPECT_NE(pending.wait_for(0s), std::future_status::ready);

    // Frees one place, which is all the waiting send needs; finish() then drives the request to
    // its end.
    ASSERT_TRUE(agent.input_rx.try_recv());
    const auto answer = finish(std::move(pending));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "Session disconnected");
}

}  // namespace
}  // namespace ostrivo::api
