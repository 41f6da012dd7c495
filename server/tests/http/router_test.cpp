/*
 * Runs the router without a server or sockets: dispatch builds a request from a method and a
 * target, lets the router answer it on a private io_context and reduces the reply to plain values.
 * The handlers answer with their own name and what they were given, so the body tells which route
 * was taken. The fixture further down adds an access check that records what it is asked, which
 * shows when the router consults it and with what input.
 */
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrivo::http {
namespace {

// Stands in for the connection's body reader: whatever the limit, the body is empty and there at
// once, so dispatch never waits for input.
class NoBody final : public Exchange::BodyReader {
public:
    asio::awaitable<BodyOrRejection> read_body(std::size_t) override { co_return std::string(); }
};

// Answers with the handler's name and the parameters it saw.
Handler named(std::string name) {
    // The name is captured by value because the parameter is gone when the handler runs. The
    // coroutine reads it through the lambda object, so the handler that was called must outlive
    // the coroutine.
    return [name](Exchange& exchange) -> asio::awaitable<Reply> {
        std::string body = name;
        for (const auto& [key, value] : exchange.params()) body += " " + key + "=" + value;
        co_return text(Status::ok, body);
    };
}

// The rules given here have no effect on their own: no access check is installed, so staff routes
// answer as well. The fallback answers 200 with its name, which tells an unmatched path from a
// refused method.
Router table() {
    Router router;
    router.route("/health", bhttp::verb::get, Access::anyone, named("health"))
        .route("/api/codes", bhttp::verb::post, Access::staff, named("create"))
        .route("/api/codes", bhttp::verb::get, Access::staff, named("list"))
        .route("/api/codes/:code/validate", bhttp::verb::get, Access::code_lookup, named("validate"))
        .route("/api/sessions/:id", bhttp::verb::delete_, Access::staff, named("disconnect"))
        .fallback(named("fallback"));
    return router;
}

struct Answer {
    unsigned status;
    std::string body;
    // Empty when the reply has no such header.
    std::string allow;
};

Answer dispatch(const Router& router, bhttp::verb method, std::string target) {
    asio::io_context io;
    RequestHeader header;
    header.method(method);
    header.target(target);
    // Splits the target at the first question mark: "/ws/agent?a=1" gives the path "/ws/agent" and
    // the query "a=1". Without one, the path is the whole target and the query is empty.
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    NoBody body;
    // The coroutine uses the locals by reference. That holds because it has finished by the time
    // run() returns, before they go out of scope.
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Reply> {
            Exchange exchange(header, path, query, io.get_executor(), body);
            co_return co_await router.dispatch(exchange);
        },
        asio::use_future);
    // Must come before get(): no other thread runs the io_context, so waiting for the future first
    // would block for good. An exception from the coroutine comes out of get() and fails the test.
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
    // HEAD is served by the GET handler, paths are case-sensitive, and an empty segment does not
    // match a parameter. Parameters arrive decoded: "12%2034" is "12 34", while "%zz" is no escape
    // and stays. Decoded bytes that are not UTF-8 give 400 and name the parameter; in "%C3%28" the
    // byte C3 needs a continuation byte, which 28 is not. A wrong method gives 405 only where the
    // path matches a route.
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
    // POST was registered before GET, so the list does not follow the order of registration. HEAD
    // is listed because GET is there.
    EXPECT_EQ(dispatch(router, bhttp::verb::delete_, "/api/codes").allow, "GET,HEAD,POST");
    EXPECT_EQ(dispatch(router, bhttp::verb::post, "/health").allow, "GET,HEAD");
}

// Registering a route takes the rule of who may call it: without one it does not compile.
template <class... Args>
concept registrable = requires(Router router, Args... args) { router.route(args...); };
// The two lists differ only in Access, so its absence is what makes the second call ill-formed.
static_assert(registrable<std::string_view, bhttp::verb, Access, Handler>);
static_assert(!registrable<std::string_view, bhttp::verb, Handler>);

// The reader of "/ws/agent" below: the query, or a refusal for "bad".
std::variant<std::string, Reply> read_query(const Exchange& exchange) {
    // A Reply ends the request here; a string goes on to the access check and the handler.
    if (exchange.query() == "bad") return text(Status::bad_request, "unreadable");
    return std::string(exchange.query());
}

// A route table whose access check notes each rule it is asked about, with what the
// route read, and refuses staff routes.
class RouterAccess : public ::testing::Test {
protected:
    // Leaves out the access check, so that a test can also see the router without one. The route
    // for agents has a reader before its handler, and the handler receives what the reader
    // returned.
    RouterAccess() {
        router.route("/health", bhttp::verb::get, Access::anyone, named("health"))
            .route("/api/codes", bhttp::verb::get, Access::staff, named("list"))
            .route("/ws/agent", bhttp::verb::get, Access::agent, read_query,
                   [](Exchange&, std::string& query) -> asio::awaitable<Reply> {
                       co_return text(Status::ok, "agent " + query);
                   })
            .fallback(named("fallback"));
    }

    void check_access() {
        // The check holds a pointer to the fixture, which owns the router as well, so the pointer
        // stays valid as long as the router can call it.
        router.check_access([this](Access access, Exchange& exchange) -> asio::awaitable<std::optional<Reply>> {
            // Null on routes without a reader, noted as "-".
            const auto* input = exchange.input<std::string>();
            asked.push_back({access, input ? *input : "-"});
            // Returning a reply refuses the request with it; returning nothing lets the handler
            // run.
            if (access == Access::staff) co_return text(Status::unauthorized, "refused");
            co_return std::nullopt;
        });
    }

    struct Asked {
        Access access;
        std::string input;
        bool operator==(const Asked&) const = default;
    };

    Router router;
    // Grows by one entry per call of the check, in order.
    std::vector<Asked> asked;
};

TEST_F(RouterAccess, EachRequestIsCheckedAgainstItsRoutesRuleOnceTheRequestIsRead) {
    check_access();
    struct Case {
        bhttp::verb method;
        const char* target;
        unsigned status;
        const char* body;
        // Empty when the check must not be asked at all.
        std::optional<Asked> asked;
    };
    const Case cases[] = {
        {bhttp::verb::get, "/health", 200, "health", Asked{Access::anyone, "-"}},
        {bhttp::verb::get, "/api/codes", 401, "refused", Asked{Access::staff, "-"}},
        {bhttp::verb::get, "/ws/agent?a=1", 200, "agent a=1", Asked{Access::agent, "a=1"}},
        // Refused before the check: by the read, by the method; the static files are for anyone.
        {bhttp::verb::get, "/ws/agent?bad", 400, "unreadable", std::nullopt},
        {bhttp::verb::post, "/api/codes", 405, "", std::nullopt},
        {bhttp::verb::get, "/elsewhere", 200, "fallback", std::nullopt},
    };
    for (const auto& c : cases) {
        // The fixture lives through the whole loop, so entries of the case before would be counted
        // again.
        asked.clear();
        const auto answer = dispatch(router, c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        // Compares the whole list, so a check that is asked twice fails just as one that is
        // skipped.
        EXPECT_EQ(asked, c.asked ? std::vector<Asked>{*c.asked} : std::vector<Asked>{}) << c.target;
    }
}

TEST_F(RouterAccess, WithoutACheckEveryRouteIsOpen) {
    EXPECT_EQ(dispatch(router, bhttp::verb::get, "/api/codes").body, "list");
    EXPECT_EQ(dispatch(router, bhttp::verb::get, "/ws/agent?a=1").body, "agent a=1");
    // The reader runs and can refuse even when no check is installed.
    EXPECT_EQ(dispatch(router, bhttp::verb::get, "/ws/agent?bad").body, "unreadable");
}

// Hex digits may be in either case. An escape that is cut short or has a digit that is not hex
// stays as it is, and "+" is not turned into a space as it would be in form data.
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
