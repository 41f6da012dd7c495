/*
 * Runs support_url_problem over a table of URLs and checks that it returns nothing for an accepted
 * URL and a fitting description for a refused one.
 */
#include "support_codes/support_url.hpp"

#include <gtest/gtest.h>

namespace ostrivo::support_codes {
namespace {

struct UrlCase {
    std::string_view url;
    // Only a part is matched, so the rest of the wording can change without touching the table.
    std::string_view problem;  // a part of the description, empty when accepted

    friend void PrintTo(const UrlCase& c, std::ostream* out) { *out << '"' << c.url << '"'; }
};

class SupportUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(SupportUrl, AcceptsOnlySecureWebSocketUrlsOfTheSupportPath) {
    const auto& c = GetParam();
    const auto problem = support_url_problem(c.url);
    if (c.problem.empty()) {
        EXPECT_EQ(problem, std::nullopt) << c.url;
    } else {
        ASSERT_TRUE(problem.has_value()) << c.url;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        // The description must also quote the refused URL. For the empty URL this holds trivially,
        // as an empty text is found in any string.
        EXPECT_NE(problem->find(c.url), std::string::npos) << *problem;
    }
}

// A port, an IPv6 host and a query are accepted, but a fragment is not. The path must match
// exactly, so a trailing slash or a capital letter is refused. Each refused URL names the one
// problem expected first: "wss:/ws/support" has the right scheme and path and fails only for its
// host.
INSTANTIATE_TEST_SUITE_P(
    Urls, SupportUrl,
    testing::Values(UrlCase{default_support_url, ""},
                    UrlCase{"wss://relay.example.com:8443/ws/support", ""},
                    UrlCase{"wss://[::1]:3002/ws/support", ""},
                    UrlCase{"wss://10.0.0.7/ws/support?region=eu", ""},
                    UrlCase{"", "not a valid absolute URL"},
                    UrlCase{"relay.example.com/ws/support", "not a valid absolute URL"},
                    UrlCase{"wss://relay.example.com/ws/support#top", "not a valid absolute URL"},
                    UrlCase{"ws://relay.example.com/ws/support", "wss scheme"},
                    UrlCase{"https://relay.example.com/ws/support", "wss scheme"},
                    UrlCase{"wss:///ws/support", "no host"},
                    UrlCase{"wss:/ws/support", "no host"},
                    UrlCase{"wss://relay.example.com", "path /ws/support"},
                    UrlCase{"wss://relay.example.com/ws/support/", "path /ws/support"},
                    UrlCase{"wss://relay.example.com/ws/Support", "path /ws/support"},
                    UrlCase{"wss://relay.example.com/ws/agent", "path /ws/support"}));

}  // namespace
}  // namespace ostrivo::support_codes
