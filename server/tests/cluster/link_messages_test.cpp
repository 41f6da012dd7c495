#include "cluster/link_messages.hpp"

#include <gtest/gtest.h>

namespace ostrivo::cluster {
namespace {

using Kind = LinkMessage::Kind;

TEST(LinkMessages, EachKindReadsBackAsWritten) {
    const LinkMessage messages[] = {
        {.kind = Kind::join, .viewer = 0},
        {.kind = Kind::join, .viewer = 4294967295u, .technician = "ana \"the\" tech"},
        {.kind = Kind::leave, .viewer = 7},
        {.kind = Kind::refused, .viewer = 3},
    };
    for (const auto& message : messages) EXPECT_EQ(parse_link_message(to_text(message)), message) << to_text(message);
}

TEST(LinkMessages, AnythingElseIsNoMessage) {
    const char* texts[] = {
        "",
        "not json",
        "[]",
        R"({})",
        R"({"join":-1})",
        R"({"join":4294967296})",
        R"({"join":"3"})",
        R"({"join":1.5})",
        R"({"join":1,"leave":1})",
        R"({"leave":1,"technician":"ana"})",
        R"({"join":1,"technician":7})",
        R"({"wave":1})",
    };
    for (const auto* text : texts) EXPECT_FALSE(parse_link_message(text)) << text;
}

}  // namespace
}  // namespace ostrivo::cluster
