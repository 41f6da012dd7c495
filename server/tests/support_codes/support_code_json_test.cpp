/*
 * Pins the exact JSON text that to_json gives for a support code and for a validation answer,
 * along with the written form of the statuses. The strings are compared whole, so key order, null
 * against empty, escaping and time format are all checked at once. The session id and creation
 * time below feed the expected text of several tests, so changing either means editing those
 * strings too.
 */
#include "support_codes/support_code.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace ostrivo::support_codes {
namespace {

using std::chrono::sys_days;

const util::Uuid session = *util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
// The nine fraction digits are all different, so a time cut to milliseconds or microseconds would
// show in the expected text.
const util::UtcTime created = sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{10} +
                              std::chrono::nanoseconds{123456789};

TEST(SupportCodeJson, UnusedCodeWritesNullsForTheClientFields) {
    const SupportCode code{.code = "482913",
                           .session_id = session,
                           .created_by = "Unknown",
                           .created_at = created};
    EXPECT_EQ(boost::json::serialize(to_json(code)),
              R"({"code":"482913","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("created_by":"Unknown","created_at":"2025-03-04T10:00:00.123456789Z",)"
              R"("status":"pending","client_name":null,"client_machine":null,"connected_at":null})");
}

TEST(SupportCodeJson, UsedCodeWritesItsClientAndConnectionTime) {
    // The empty created_by and client_machine must come out as "" and not as null, which is kept
    // for fields without a value.
    const SupportCode code{.code = "100000",
                           .session_id = session,
                           .created_by = "",
                           .created_at = created,
                           .status = CodeStatus::connected,
                           .client_name = "Front \"desk\"",
                           .client_machine = "",
                           .connected_at = created + std::chrono::milliseconds{1877}};
    // 10:00:00.123456789 plus 1877 ms is 10:00:02.000456789, so this also checks that the fraction
    // keeps its leading zeros.
    EXPECT_EQ(boost::json::serialize(to_json(code)),
              R"({"code":"100000","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("created_by":"","created_at":"2025-03-04T10:00:00.123456789Z",)"
              R"("status":"connected","client_name":"Front \"desk\"","client_machine":"",)"
              R"("connected_at":"2025-03-04T10:00:02.000456789Z"})");
}

TEST(SupportCodeJson, StatusesAreWrittenInLowerCase) {
    EXPECT_EQ(to_string(CodeStatus::pending), "pending");
    EXPECT_EQ(to_string(CodeStatus::connected), "connected");
    EXPECT_EQ(to_string(CodeStatus::completed), "completed");
    EXPECT_EQ(to_string(CodeStatus::cancelled), "cancelled");
}

TEST(CodeValidationJson, ErrorKeyOnlyWhenThereIsAnError) {
    const CodeValidation valid{.valid = true,
                               .session_id = session.to_string(),
                               .server_url = "wss://h.example/ws/support"};
    EXPECT_EQ(boost::json::serialize(to_json(valid)),
              R"({"valid":true,"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("server_url":"wss://h.example/ws/support"})");

    // An absent session_id or server_url is still written, as null, while an absent error drops
    // its key.
    const CodeValidation invalid{.valid = false, .error = "Invalid code"};
    EXPECT_EQ(boost::json::serialize(to_json(invalid)),
              R"({"valid":false,"session_id":null,"server_url":null,"error":"Invalid code"})");
}

}  // namespace
}  // namespace ostrivo::support_codes
