/*
 * Turns query strings into form pairs, agent parameters and viewer parameters, and compares the
 * results or the exact refusal text. The two parameter parsers return a variant of either the
 * parameters or a ready http::Reply, so a test names the alternative it expects, and std::get
 * throws if the other one is held.
 */
#include "relay/upgrade.hpp"

#include "http/form.hpp"

#include <gtest/gtest.h>

namespace ostrivo::relay {
namespace {

std::string rejection_text(const http::Reply& reply) { return reply.message.body(); }

TEST(QueryForm, DecodesPlusAndEscapesAndKeepsEmptyValues) {
    // The empty piece between the two ampersands gives no pair, while d without an equals sign
    // gives an empty value. %zz is not hexadecimal and stays as written; %FF decodes to a byte
    // that is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
    const auto pairs = http::parse_form("a=1+2&b=%41%2B&c=&d&&e=%zz&f=%FF");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1 2"}, {"b", "A+"}, {"c", ""}, {"d", ""}, {"e", "%zz"}, {"f", "\xEF\xBF\xBD"}};
    EXPECT_EQ(pairs, expected);
}

TEST(AgentParams, ExtractionAndDisplayName) {
    struct Case {
        const char* query;
        const char* display_name;  // nullptr: rejected with `error`
        const char* error;
    };
    // A hostname wins over agent_name even when it is empty; with neither, the id is shown. In the
    // last row agent_id is missing as well, yet the repeated agent_name is what gets reported.
    const Case cases[] = {
        {"agent_id=a1", "a1", nullptr},
        {"agent_id=a1&agent_name=Front+desk", "Front desk", nullptr},
        {"agent_id=a1&agent_name=n&hostname=h", "h", nullptr},
        {"agent_id=a1&agent_name=n&hostname=", "", nullptr},
        {"agent_id=&other=1", "", nullptr},
        {"", nullptr, "Failed to deserialize query string: missing field `agent_id`"},
        {"agent_name=x", nullptr, "Failed to deserialize query string: missing field `agent_id`"},
        {"agent_id=a&agent_name=x&agent_name=y", nullptr,
         "Failed to deserialize query string: duplicate field `agent_name`"},
        {"agent_id=a&agent_id=b", nullptr, "Failed to deserialize query string: duplicate field `agent_id`"},
        {"agent_name=x&agent_name=y", nullptr, "Failed to deserialize query string: duplicate field `agent_name`"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_agent_params(c.query);
        if (c.display_name) {
            ASSERT_TRUE(std::holds_alternative<AgentParams>(parsed)) << c.query;
            EXPECT_EQ(std::get<AgentParams>(parsed).display_name(), c.display_name) << c.query;
        } else {
            ASSERT_TRUE(std::holds_alternative<http::Reply>(parsed)) << c.query;
            const auto& reply = std::get<http::Reply>(parsed);
            EXPECT_EQ(reply.message.result_int(), 400u);
            EXPECT_EQ(rejection_text(reply), c.error) << c.query;
        }
    }
    const auto with_code = std::get<AgentParams>(parse_agent_params("agent_id=x&support_code=123456"));
    EXPECT_EQ(with_code.support_code, std::optional<std::string>("123456"));
    // A code given as empty stays distinct from one not given.
    const auto empty_code = std::get<AgentParams>(parse_agent_params("agent_id=x&support_code="));
    EXPECT_EQ(empty_code.support_code, std::optional<std::string>(""));
}

TEST(ViewerParams, Extraction) {
    EXPECT_EQ(std::get<ViewerParams>(parse_viewer_params("session_id=abc&name=x")).session_id, "abc");
    EXPECT_EQ(std::get<ViewerParams>(parse_viewer_params("session_id=")).session_id, "");
    EXPECT_EQ(rejection_text(std::get<http::Reply>(parse_viewer_params("name=x"))),
              "Failed to deserialize query string: missing field `session_id`");
    EXPECT_EQ(rejection_text(std::get<http::Reply>(parse_viewer_params("session_id=a&session_id=b"))),
              "Failed to deserialize query string: duplicate field `session_id`");
}

}  // namespace
}  // namespace ostrivo::relay
