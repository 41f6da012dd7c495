// The demo agent's command line: what each option sets and what is refused.

#include "options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrivo::demo {
namespace {

// Takes the vector by value so that the tests can pass a braced list.
std::variant<Options, Help, UsageError> parse(std::vector<std::string> args) { return parse_options(args); }

TEST(DemoAgentOptions, DefaultsWithACode) {
    // If the arguments are refused, std::get throws bad_variant_access and the test fails here.
    const auto options = std::get<Options>(parse({"--code", "123456"}));
    EXPECT_FALSE(options.tls);
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_EQ(options.port, "3002");
    EXPECT_EQ(options.code, "123456");
    // Null rather than an empty string tells that no id was given.
    EXPECT_EQ(options.agent_id, std::nullopt);
    EXPECT_EQ(options.name, "Demo desktop");
    EXPECT_EQ(options.fps, 10);
    EXPECT_EQ(options.width, 1280);
    EXPECT_EQ(options.height, 720);
}

TEST(DemoAgentOptions, EveryOptionInBothSpellings) {
    // Mixes "--option=value" with "--option value". There is no --code here: an agent id alone is
    // enough.
    const auto options = std::get<Options>(parse({"--url=wss://relay.example:8443/base/", "--agent-id", "pc-7",
                                                  "--token=secret", "--name", "Front desk", "--fps", "25",
                                                  "--size=800x600"}));
    EXPECT_TRUE(options.tls);
    EXPECT_EQ(options.host, "relay.example");
    EXPECT_EQ(options.port, "8443");
    // The header value keeps a port that is not the scheme's default, while host and port are also
    // held apart.
    EXPECT_EQ(options.host_header, "relay.example:8443");
    // The slash at the end of "/base/" is dropped.
    EXPECT_EQ(options.path, "/base");
    EXPECT_EQ(options.agent_id, "pc-7");
    EXPECT_EQ(options.token, "secret");
    EXPECT_EQ(options.name, "Front desk");
    EXPECT_EQ(options.fps, 25);
    EXPECT_EQ(options.width, 800);
    EXPECT_EQ(options.height, 600);
}

TEST(DemoAgentOptions, UrlForms) {
    struct Case {
        std::string url;
        bool tls;
        std::string host, port, host_header;
    };
    // Without a port, ws gives 80 and wss gives 443, and the Host value then carries no port. An
    // IPv6 address loses its brackets in host but keeps them in host_header, where they separate
    // it from the port. A path of only "/" becomes empty.
    for (const auto& c : std::vector<Case>{
             {"ws://localhost", false, "localhost", "80", "localhost"},
             {"wss://localhost", true, "localhost", "443", "localhost"},
             {"ws://[::1]:3002", false, "::1", "3002", "[::1]:3002"},
             {"ws://10.0.0.5:3002/", false, "10.0.0.5", "3002", "10.0.0.5:3002"},
         }) {
        SCOPED_TRACE(c.url);
        // The code is there only to meet the need for a code or an agent id, so that the URL alone
        // decides the result.
        const auto options = std::get<Options>(parse({"--url", c.url, "--code", "1"}));
        EXPECT_EQ(options.tls, c.tls);
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.host_header, c.host_header);
        EXPECT_EQ(options.path, "");
    }
}

TEST(DemoAgentOptions, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Most cases begin with a valid --code, so the error can only come from the option after it.
    // The numbers sit at the edges: 0 and 61 lie just outside 1 to 60, and "5x" shows that a
    // number followed by other characters is refused whole. A lone "--code" reports its missing
    // value, not the missing choice of code or id.
    for (const auto& c : std::vector<Case>{
             {{}, "give --code CODE or --agent-id ID"},
             {{"--name", "x"}, "give --code CODE or --agent-id ID"},
             {{"--code"}, "--code needs a value"},
             {{"--code", "1", "--colour", "red"}, "unknown option: --colour"},
             {{"--code", "1", "--url", "http://host:1"}, "--url: the scheme must be ws or wss"},
             {{"--code", "1", "--url", "ws://host:1/?x=1"}, "--url: give only the scheme, host, port and an optional path"},
             {{"--code", "1", "--url", "not a url"}, "--url: not a URL: not a url"},
             {{"--code", "1", "--fps", "0"}, "--fps: expected a whole number from 1 to 60, got 0"},
             {{"--code", "1", "--fps", "61"}, "--fps: expected a whole number from 1 to 60, got 61"},
             {{"--code", "1", "--fps", "5x"}, "--fps: expected a whole number from 1 to 60, got 5x"},
             {{"--code", "1", "--size", "640"}, "--size: expected WIDTHxHEIGHT between 16x16 and 7680x4320, got 640"},
             {{"--code", "1", "--size", "8x8"}, "--size: expected WIDTHxHEIGHT between 16x16 and 7680x4320, got 8x8"},
             {{"--code", "1", "--size", "640x-1"}, "--size: expected WIDTHxHEIGHT between 16x16 and 7680x4320, got 640x-1"},
         }) {
        const auto parsed = parse(c.args);
        // Must be an ASSERT, since std::get below would throw on another alternative. It ends the
        // whole test at the first case that fails, and prints the expected error to tell which
        // one.
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.error;
        EXPECT_EQ(std::get<UsageError>(parsed).text, c.error);
    }
}

TEST(DemoAgentOptions, OptionsAreReadInOrderUpToHelp) {
    // The bad value comes first and is reported before --help is reached. In the next line --help
    // comes first, so neither the bad value nor the absent --code matters.
    ASSERT_TRUE(std::holds_alternative<UsageError>(parse({"--fps", "0", "--help"})));
    ASSERT_TRUE(std::holds_alternative<Help>(parse({"--help", "--fps", "0"})));
    EXPECT_NE(std::get<Help>(parse({"-h"})).text.find("--size WxH"), std::string::npos);
}

}  // namespace
}  // namespace ostrivo::demo
