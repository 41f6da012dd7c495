/*
 * Checks the JSON text written for one session. sample() fills a session with awkward values,
 * json_of() turns it into a SessionInfo and appends that to an empty string, and each later test
 * changes only the fields it is about. The first test compares the text byte for byte, which fixes
 * the order of the keys; the others read it back with a parser and compare values.
 */
#include "api/session_info.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace ostrivo::api {
namespace {

using namespace std::chrono;

util::UtcTime at(sys_days day, nanoseconds since_midnight) { return util::UtcTime(day) + since_midnight; }

// The id is given in upper case and must come out in lower case. The agent id needs every kind of
// escape: quote, backslash, newline and a bare control character. The counters sit at the ends of
// their types, so a detour through a narrower or signed type would show.
session::Session sample() {
    return session::Session{
        .id = *util::Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF"),
        .agent_id = "agent-\"7\"\\\n\x01",
        .agent_name = "Front desk \xC3\xA9",
        .started_at = at(2025y / 1 / 31, hours(9) + minutes(5) + seconds(7)),
        .viewer_count = std::numeric_limits<std::uint64_t>::max(),
        .is_streaming = true,
        .is_online = false,
        .is_persistent = true,
        .last_heartbeat = at(2025y / 1 / 31, hours(9) + minutes(5) + seconds(8) + milliseconds(250)),
        .os_version = std::nullopt,
        .is_elevated = true,
        .uptime_secs = -5,
        .display_count = std::numeric_limits<std::int32_t>::min(),
    };
}

std::string json_of(const session::Session& session) {
    std::string out;
    append_json(out, SessionInfo::from(session));
    return out;
}

// The fraction of a second appears only when there is one: 09:05:07 stands alone, 09:05:08.250 has
// three digits. The expected text leaves its raw literal for C3 A9, which would not be read as
// escapes inside it.
TEST(SessionInfo, WritesEveryKeyInOrderWithOffsetDateTimes) {
    EXPECT_EQ(json_of(sample()),
              R"({"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","agent_id":"agent-\"7\"\\\n\u0001",)"
              R"("agent_name":"Front desk )" "\xC3\xA9" R"(","started_at":"2025-01-31T09:05:07+00:00",)"
              R"("viewer_count":18446744073709551615,"is_streaming":true,"is_online":false,"is_persistent":true,)"
              R"("last_heartbeat":"2025-01-31T09:05:08.250+00:00","os_version":null,"is_elevated":true,)"
              R"("uptime_secs":-5,"display_count":-2147483648})");
}

// An empty string is a reported value and must not turn into null.
TEST(SessionInfo, WritesAReportedOsVersion) {
    auto session = sample();
    session.os_version = "";
    EXPECT_EQ(boost::json::parse(json_of(session)).at("os_version"), "");
    session.os_version = "Windows 11";
    EXPECT_EQ(boost::json::parse(json_of(session)).at("os_version"), "Windows 11");
}

// Each of the 5000 quotes takes two characters once escaped, so the field grows to 10,000 and
// nothing may be cut off.
TEST(SessionInfo, WritesLongTextsWhole) {
    auto session = sample();
    session.agent_name = std::string(1000, 'n') + "\x1f" + std::string(1000, 'm');
    session.os_version = std::string(5000, '"');
    const auto written = boost::json::parse(json_of(session));
    EXPECT_EQ(written.at("agent_name"), session.agent_name.c_str());
    EXPECT_EQ(written.at("os_version"), session.os_version->c_str());
    EXPECT_EQ(written.at("display_count"), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace ostrivo::api
