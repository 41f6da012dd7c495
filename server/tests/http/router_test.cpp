#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace ostrivo::http {
namespace {

class NoBody final : public Exchange::BodyReader {
public:
    asio::awaitable<BodyOrRejection> read_body(std::size_t) override { co_return std::string(); }
};

// Answers with the handler's name and the parameters it saw.
Handler named(std::string name) {
    return [name](Exchange& exchange) -> asio::awaitable<Reply> {
        std::string body = name;
        for (const auto& [key, value] : exchange.params()) body += " " + key + "=" + value;
        co_return text(Status::ok, body);
    };
}

Router table() {
    Router router;
    router.route("/health", bhttp::verb::get, named("health"))
        .route("/api/codes", bhttp::verb::post, named("create"))
        .route("/api/codes", bhttp::verb::get, named("list"))
        .route("/api/codes/:code/validate", bhttp::verb::get, named("validate"))
        .route("/api/sessions/:id", bhttp::verb::delete_, named("disconnect"))
        .fallback(named("fallback"));
    return router;
}

struct Answer {
    unsigned status;
    std::string body;
    std::string allow;
};

Answer dispatch(const Router& router, bhttp::verb method, std::string path) {
    asio::io_context io;
    RequestHeader header;
    header.method(method);
    header.target(path);
    NoBody body;
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Reply> {
            Exchange exchange(header, path, {}, io.get_executor(), body);
            co_return co_await router.dispatch(exchange);
        },
        asio::use_future);
    io.run();
    Reply reply = future.get();
    return {reply.message.result_int(), reply.message.body(), std::string(reply.message[bhttp::field::allow])};
}

TEST(Router, MatchesExactPathsMethodsAndParameters) {
    const auto router = table();
    struct Case {
        bhttp::verb method;
        const char* path;
        unsigned status;
        const char* body;
    };
    const Case cases[] = {
        {bhttp::verb::get, "/health", 200, "health"},
        {bhttp::verb::head, "/health", 200, "health"},
        {bhttp::verb::post, "/health", 405, ""},
        {bhttp::verb::get, "/health/", 200, "fallback"},
        {bhttp::verb::get, "/Health", 200, "fallback"},
        {bhttp::verb::get, "/api/codes", 200, "list"},
        {bhttp::verb::post, "/api/codes", 200, "create"},
        {bhttp::verb::delete_, "/api/codes", 405, ""},
        {bhttp::verb::get, "/api/codes/123456/validate", 200, "validate code=123456"},
        {bhttp::verb::get, "/api/codes/12%2034/validate", 200, "validate code=12 34"},
        {bhttp::verb::get, "/api/codes/%C3%A9/validate", 200, "validate code=\xC3\xA9"},
        {bhttp::verb::get, "/api/codes/%zz/validate", 200, "validate code=%zz"},
        {bhttp::verb::get, "/api/codes//validate", 200, "fallback"},
        {bhttp::verb::get, "/api/codes/123456", 200, "fallback"},
        {bhttp::verb::get, "/api/codes/%FF/validate", 400, "Invalid URL: Invalid UTF-8 in `code`"},
        {bhttp::verb::delete_, "/api/sessions/%C3%28", 400, "Invalid URL: Invalid UTF-8 in `id`"},
        {bhttp::verb::put, "/api/sessions/abc", 405, ""},
        {bhttp::verb::put, "/elsewhere", 200, "fallback"},
    };
    for (const auto& c : cases) {
        const auto answer = dispatch(router, c.method, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
}

TEST(Router, MethodNotAllowedListsTheRoutesMethods) {
    const auto router = table();
    EXPECT_EQ(dispatch(router, bhttp::verb::delete_, "/api/codes").allow, "GET,HEAD,POST");
    EXPECT_EQ(dispatch(router, bhttp::verb::post, "/health").allow, "GET,HEAD");
}

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("%2F%2f"), "//");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%g1"), "%g1");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace ostrivo::http
