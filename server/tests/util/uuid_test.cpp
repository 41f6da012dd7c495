/*
 * Checks that Uuid reads its accepted text forms, writes a single form and generates proper random
 * ids. The parse table spells one id in many ways, and each accepted spelling must print as the
 * same canonical text. The other tests cover the round trip through text, the nil value and the
 * bits fixed in a version 4 id.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace ostrivo::util {
namespace {

constexpr std::string_view canonical = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";

struct ParseCase {
    std::string_view text;
    bool accepted;

    friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }
};

class UuidParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UuidParse, AcceptsExactlyTheFourForms) {
    const auto& c = GetParam();
    const auto parsed = Uuid::parse(c.text);
    // Stops the case on a wrong verdict, so the canonical check below runs just for text that was
    // rightly accepted.
    ASSERT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (parsed) {
        EXPECT_EQ(parsed->to_string(), canonical);
    }
}

// The forms are hyphenated, 32 plain digits, hyphenated in braces, and hyphenated after urn:uuid:.
// Digits may be in either case, but the prefix must be lower case. Some near misses have the right
// length, such as the one with a leading plus sign, which is 36 characters like the hyphenated
// form, so counting characters is not enough.
INSTANTIATE_TEST_SUITE_P(
    Forms, UuidParse,
    testing::Values(
        ParseCase{"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", true},
        ParseCase{"6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B", true},
        ParseCase{"6f1C2a3B-4d5E-4f60-8A9b-0c1D2e3F4a5B", true},
        ParseCase{"6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b", true},
        ParseCase{"6F1C2A3B4D5E4F608A9B0C1D2E3F4A5B", true},
        ParseCase{"{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}", true},
        ParseCase{"{6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B}", true},
        ParseCase{"urn:uuid:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", true},
        ParseCase{"urn:uuid:6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B", true},
        // Near misses of each form.
        ParseCase{"", false},
        ParseCase{"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5", false},
        ParseCase{"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b0", false},
        ParseCase{"6f1c2a3b4-d5e-4f60-8a9b-0c1d2e3f4a5b", false},
        ParseCase{"6f1c2a3b-4d5e-4f60-8a9b_0c1d2e3f4a5b", false},
        ParseCase{"6f1c2a3b-4d5e-4f60-8a9g-0c1d2e3f4a5b", false},
        ParseCase{"6f1c2a3b4d5e4f608a9b0c1d2e3f4a5g", false},
        ParseCase{"6f1c2a3b-4d5e4f608a9b0c1d2e3f4a5b", false},
        ParseCase{" 6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", false},
        ParseCase{"6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b ", false},
        ParseCase{"{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", false},
        ParseCase{"(6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b)", false},
        ParseCase{"{6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b}", false},
        ParseCase{"{urn:uuid:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}", false},
        ParseCase{"urn:uuid:6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b", false},
        ParseCase{"urn:uuid:{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}", false},
        ParseCase{"URN:UUID:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", false},
        ParseCase{"urn:uuiD:6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", false},
        ParseCase{"+6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5", false}));

TEST(Uuid, TextRoundTripsAndNilIsAllZeros) {
    EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
    const auto id = Uuid::random_v4();
    // parse returns an optional, and an empty one is unequal to id, so a failed parse fails here
    // too.
    EXPECT_EQ(Uuid::parse(id.to_string()), id);
    EXPECT_EQ(fmt::format("{}", id), id.to_string());
}

TEST(Uuid, RandomIdsCarryVersionFourAndTheVariantAndDoNotRepeat) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = Uuid::random_v4();
        const auto text = id.to_string();
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
        // Index 19 opens the fourth group, where the variant's top bits 10 leave 8, 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
        // insert reports false in second when the id is already in the set, so a repeat fails at
        // once.
        EXPECT_TRUE(seen.insert(id).second) << text;
    }
}

}  // namespace
}  // namespace ostrivo::util
