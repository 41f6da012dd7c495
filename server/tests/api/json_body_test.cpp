/*
 * Checks, without a server, how a Content-Type value is judged and how the body of a code request
 * is read. The parser returns either the request or a finished HTTP reply, and each table row says
 * which of the two it expects and what is in it. Refusals fall into two stages: text that is not
 * JSON gets 400 with the line and column where reading stopped, and JSON of the wrong shape gets
 * 422 with the place of the fault. A failed check prints the input, so that its row can be found.
 */
#include "api/json_body.hpp"

#include <gtest/gtest.h>

namespace ostrivo::api {
namespace {

using support_codes::CreateCodeRequest;

TEST(JsonContentType, AcceptsJsonAndJsonSuffixesWithParameters) {
    // Case and outer blanks do not matter, and a semicolon may end the value. Inside quotes a
    // semicolon or an escaped quote belongs to the parameter: a="q\"; b=c" is one parameter, not
    // two.
    const char* accepted[] = {
        "application/json",
        "application/json; charset=utf-8",
        "application/json;charset=\"utf-8\"",
        "Application/JSON",
        " application/json ",
        "application/json;",
        "application/json; a=1; b=\"x;y\"",
        "application/json; a=\"q\\\"; b=c\"",
        "application/problem+json",
        "application/vnd.api+JSON; version=2",
    };
    for (const char* type : accepted) EXPECT_TRUE(is_json_content_type(type)) << type;

    // Only the application type counts, so text/json is out, and +json needs a name before it and
    // nothing after it. A parameter needs a semicolon before it and a value, and a quoted value
    // must be closed: a backslash at the very end escapes nothing and closes nothing.
    const char* refused[] = {
        "",
        "json",
        "application",
        "application/",
        "text/plain",
        "text/json",
        "text/x+json",
        "application/jsonp",
        "application/x-json",
        "application/+json",
        "application/json+xml",
        "application/json charset=utf-8",
        "application/json; charset",
        "application/json; charset=",
        "application/json; charset=\"utf-8",
        "application/json; charset=\"utf-8\\",
        "application/json; charset=\"\\",
        "application /json",
    };
    for (const char* type : refused) EXPECT_FALSE(is_json_content_type(type)) << type;
}

// A missing key and an explicit null both give nullopt, while an empty string stays a value of its
// own.
struct Accepted {
    const char* body;
    std::optional<std::string> technician_id;
    std::optional<std::string> technician_name;
};

TEST(CreateCodeRequestBody, ReadsObjectsAndPairs) {
    const Accepted cases[] = {
        {"{}", std::nullopt, std::nullopt},
        {" \n{ }\r\n\t", std::nullopt, std::nullopt},
        {R"({"technician_name":"Ana"})", std::nullopt, "Ana"},
        {R"({"technician_id":"t-7","technician_name":null})", "t-7", std::nullopt},
        {R"({"technician_name":""})", std::nullopt, ""},
        {R"({"technician_name":"A\u00e9\n\"x\""})", std::nullopt, "A\xC3\xA9\n\"x\""},
        {R"({"technician_name":"\ud83d\ude00"})", std::nullopt, "\xF0\x9F\x98\x80"},
        // Keys of nested values and unknown keys, repeated or not, are not the request's.
        {R"({"other":{"technician_name":5,"technician_name":6},"technician_name":"B","x":1,"x":[true]})",
         std::nullopt, "B"},
        {R"({"list":[["technician_name"],{"technician_id":{}}],"technician_id":"i"})", "i", std::nullopt},
        {R"(["t-1","Ana"])", "t-1", "Ana"},
        {R"([null, "Ana"])", std::nullopt, "Ana"},
        {"[null,null]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_create_code_request(c.body);
        // The text after the macro is evaluated only when the check fails. On success the variant
        // holds no Reply, and std::get would throw.
        ASSERT_TRUE(std::holds_alternative<CreateCodeRequest>(parsed))
            << c.body << " -> " << std::get<http::Reply>(parsed).message.body();
        const auto& request = std::get<CreateCodeRequest>(parsed);
        EXPECT_EQ(request.technician_id, c.technician_id) << c.body;
        EXPECT_EQ(request.technician_name, c.technician_name) << c.body;
    }
}

// The text is compared whole, so a row fixes the wording of the message as well as its position.
struct Refused {
    std::string body;
    unsigned status;
    std::string text;
};

// The column counts from 1 and names the offending character: in {} x it is the x, at 4. For a
// wrong literal it is the start, so tru} on the third line gives 9 and not 12. For a lone trailing
// surrogate it is the character after the escape, which fills columns 21 to 26, hence 27.
// Incomplete input gives the number of characters read on the last line, 0 for an empty body.
TEST(CreateCodeRequestBody, RefusesMalformedJsonWithWhereItStopped) {
    const std::string parse = "Failed to parse the request body as JSON: ";
    const Refused cases[] = {
        {"", 400, parse + "incomplete JSON at line 1 column 0"},
        {"  \n ", 400, parse + "incomplete JSON at line 2 column 1"},
        {"{", 400, parse + "incomplete JSON at line 1 column 1"},
        {"{} x", 400, parse + "extra data at line 1 column 4"},
        {"{}{}", 400, parse + "extra data at line 1 column 3"},
        {"\n\n  {\"a\": tru}", 400, parse + "syntax error at line 3 column 9"},
        {"[1,]", 400, parse + "syntax error at line 1 column 4"},
        {"{'technician_name':'A'}", 400, parse + "syntax error at line 1 column 2"},
        {"\xEF\xBB\xBF{}", 400, parse + "syntax error at line 1 column 1"},
        {"{\"technician_name\":\"\xFF\"}", 400, parse + "syntax error at line 1 column 21"},
        {"{\"technician_name\":\"\\udc00\"}", 400, parse + "illegal trailing surrogate at line 1 column 27"},
        {"{} // note", 400, parse + "extra data at line 1 column 4"},
        // Well-formed JSON comes first: a wrong shape in a broken document is still 400.
        {R"({"technician_name":5)", 400, parse + "incomplete JSON at line 1 column 20"},
        {R"({"technician_name":5,})", 400, parse + "syntax error at line 1 column 22"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_create_code_request(c.body);
        ASSERT_TRUE(std::holds_alternative<http::Reply>(parsed)) << c.body;
        const auto& reply = std::get<http::Reply>(parsed).message;
        EXPECT_EQ(reply.result_int(), c.status) << c.body;
        EXPECT_EQ(reply.body(), c.text) << c.body;
    }
}

// The object counts as the first level and the arrays as the rest, so nested(3) is {"x":[[]]}. 128
// levels pass and 129 do not, even though x is an unknown key whose value is otherwise ignored.
TEST(CreateCodeRequestBody, RefusesNestingBeyondItsDepthLimit) {
    const auto nested = [](int depth) {
        return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(std::holds_alternative<CreateCodeRequest>(parse_create_code_request(nested(128))));
    auto parsed = parse_create_code_request(nested(129));
    ASSERT_TRUE(std::holds_alternative<http::Reply>(parsed));
    EXPECT_EQ(std::get<http::Reply>(parsed).message.result_int(), 400u);
}

// A repeated known key is refused even when both values are null, so it is the key's presence that
// counts and not its value; a repeated unknown key passes in the table further up. An array must
// have exactly two entries, and a third is refused although the first two would do. The number
// 1e999 is beyond the range of a double but still counts as a number of the wrong shape, not as
// broken JSON.
TEST(CreateCodeRequestBody, RefusesWellFormedJsonOfTheWrongShape) {
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    const std::string top = "expected an object or an array of two values";
    const Refused cases[] = {
        {R"({"technician_name":5})", 422, shape + "technician_name: invalid type: number, expected a string or null"},
        {R"({"technician_id":true})", 422, shape + "technician_id: invalid type: boolean, expected a string or null"},
        {R"({"technician_name":{"a":"b"}})", 422,
         shape + "technician_name: invalid type: object, expected a string or null"},
        {R"({"technician_name":["Ana"]})", 422, shape + "technician_name: invalid type: array, expected a string or null"},
        {R"({"technician_name":"A","technician_name":"B"})", 422, shape + "technician_name: duplicate key"},
        {R"({"technician_id":null,"x":1,"technician_id":null})", 422, shape + "technician_id: duplicate key"},
        // The first fault in document order is the one reported.
        {R"({"technician_id":1,"technician_name":2})", 422,
         shape + "technician_id: invalid type: number, expected a string or null"},
        {R"([5,"Ana"])", 422, shape + "[0]: invalid type: number, expected a string or null"},
        {R"(["t",{}])", 422, shape + "[1]: invalid type: object, expected a string or null"},
        {"[]", 422, shape + "invalid length 0, expected an array of two values"},
        {R"(["t"])", 422, shape + "invalid length 1, expected an array of two values"},
        {R"(["t","Ana",3])", 422, shape + "invalid length 3, expected an array of two values"},
        {R"("Ana")", 422, shape + "invalid type: string, " + top},
        {"5", 422, shape + "invalid type: number, " + top},
        {"1e999", 422, shape + "invalid type: number, " + top},
        {"null", 422, shape + "invalid type: null, " + top},
        {"false", 422, shape + "invalid type: boolean, " + top},
    };
    for (const auto& c : cases) {
        auto parsed = parse_create_code_request(c.body);
        ASSERT_TRUE(std::holds_alternative<http::Reply>(parsed)) << c.body;
        const auto& reply = std::get<http::Reply>(parsed).message;
        EXPECT_EQ(reply.result_int(), c.status) << c.body;
        EXPECT_EQ(reply.body(), c.text) << c.body;
        // Refusals are plain text, although the request itself is JSON.
        EXPECT_EQ(reply[http::bhttp::field::content_type], http::text_plain) << c.body;
    }
}

}  // namespace
}  // namespace ostrivo::api
