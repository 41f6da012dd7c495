// The login body: an object with the string fields "username" and "password", refused
// with the answers of the other JSON routes.

#include "api/json_body.hpp"

#include <gtest/gtest.h>

#include <array>

namespace ostrivo::api {
namespace {

// Runs a table of request bodies through parse_string_fields and checks which of two results comes
// back. An accepted body gives a vector of the strings asked for; a refused one gives a finished
// http::Reply with status and text. Rows with status 0 go down the first path, and the other rows
// compare the reply.
TEST(LoginBody, TakesTheTwoStringsAndRefusesOtherShapes) {
    // The result follows this order, not the order in the body: the second row has "password"
    // first and must still give "al", "pw".
    constexpr std::array<std::string_view, 2> fields = {"username", "password"};
    struct Case {
        std::string body;
        unsigned status;  // 0: accepted
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"({"username":"al","password":"pw"})", 0, ""},
        {R"({"password":"pw","extra":[1,{"username":3}],"username":"al"})", 0, ""},
        {R"({"username":"al"})", 422, "Failed to deserialize the JSON body into the target type: missing field `password`"},
        {R"({"username":1,"password":"pw"})", 422,
         "Failed to deserialize the JSON body into the target type: username: invalid type: number, expected a string"},
        {R"({"username":null,"password":"pw"})", 422,
         "Failed to deserialize the JSON body into the target type: username: invalid type: null, expected a string"},
        {R"({"username":"al","username":"bo","password":"pw"})", 422,
         "Failed to deserialize the JSON body into the target type: username: duplicate key"},
        {R"(["al","pw"])", 422, "Failed to deserialize the JSON body into the target type: invalid type: array, expected an object"},
        {"", 400, "Failed to parse the request body as JSON: "},
        {R"({"username":"al",)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        auto parsed = parse_string_fields(c.body, fields);
        if (c.status == 0) {
            // std::get throws on the wrong alternative, so the test stops here with the body
            // printed.
            ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(parsed)) << c.body;
            EXPECT_EQ(std::get<std::vector<std::string>>(parsed), (std::vector<std::string>{"al", "pw"}));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<http::Reply>(parsed)) << c.body;
        const auto& reply = std::get<http::Reply>(parsed).message;
        EXPECT_EQ(reply.result_int(), c.status) << c.body;
        // Only the beginning is compared, because the 400 rows fix the lead-in and leave the
        // parser's own detail after it open.
        EXPECT_TRUE(reply.body().starts_with(c.text)) << c.body << " -> " << reply.body();
    }
}

}  // namespace
}  // namespace ostrivo::api
