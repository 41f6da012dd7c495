// Inputs that decode: unknown fields, merge rules for repeated occurrences,
// truncation of wide varints; and what inspect() reports for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "proto/message.hpp"

namespace ostrivo::proto {
namespace {

using testing::from_hex;
using testing::repeat;

// One table drives both parsers: decode() has to produce `expected` from the bytes in `hex`, and
// inspect() has to report the kind of that same value.
struct DecodeCase {
    const char* name;
    std::string hex;
    Message expected;
};

std::vector<DecodeCase> decode_cases() {
    // Built from two occurrences of field 2. The first carries display 1 and primary_display 1,
    // the second carries just display 2. The lists are joined in wire order, and primary_display
    // stays 1 because the second occurrence does not mention it.
    SessionResponse merged_response;
    merged_response.display_info = DisplayInfo{{Display{.id = 1}, Display{.id = 2}}, 1};

    // What remains of two raw occurrences: width 1 comes from the first, data AA is replaced by
    // BB, and the two rects line up one after the other.
    RawFrame merged_raw;
    merged_raw.width = 1;
    merged_raw.data = {0xBB};
    merged_raw.dirty_rects = {DirtyRect{.x = 1}, DirtyRect{.x = 2}};

    // Two rows rest on arithmetic. 85 80 80 80 10 is 5 + (16 << 28) = 4294967301, whose low 32
    // bits are 5. The length C6 01 is 0x46 + (1 << 7) = 198, which is 99 group starts and 99 group
    // ends of one byte, so with the enclosing payload member that row is also 100 levels deep.
    return {
        {"zero bytes", "", Message{}},
        {"unknown fields of every wire type", "18 05 19 00 00 00 00 00 00 00 00 1A 01 00 1B 08 01 1C 1D 00 00 00 00 B0 04 01",
         Message{}},
        {"100 nested groups", repeat("1B", 100) + repeat("1C", 100), Message{}},
        {"99 nested groups inside a payload", "92 03 C6 01 " + repeat("13", 99) + repeat("14", 99),
         Message{Heartbeat{}}},
        {"fields inside empty are skipped", "FA 01 04 08 01 12 00", Message{Empty{}}},
        {"unknown field inside a member", "92 03 04 48 01 08 07", Message{Heartbeat{7}}},
        {"another member replaces", "92 03 02 08 05 A2 03 03 0A 01 61", Message{Disconnect{"a"}}},
        {"same member merges, later reason wins", "A2 03 03 0A 01 61 A2 03 03 0A 01 62", Message{Disconnect{"b"}}},
        {"same member merges fields", "E2 03 03 0A 01 31 E2 03 03 1A 01 68",
         Message{ChatMessage{.id = "1", .content = "h"}}},
        {"a member in between resets", "E2 03 03 0A 01 31 92 03 00 E2 03 03 1A 01 68",
         Message{ChatMessage{.content = "h"}}},
        {"embedded messages merge, repeated append", "12 08 22 06 0A 02 08 01 10 01 12 06 22 04 0A 02 08 02",
         Message{merged_response}},
        {"raw then encoded2 leaves encoded2", "52 0A 52 04 08 01 10 02 62 02 10 01",
         Message{VideoFrame{.encoding = Encoded2{EncodedFrame{.keyframe = true}}}}},
        {"two raws merge", "52 14 52 09 08 01 1A 01 AA 2A 02 08 01 52 07 1A 01 BB 2A 02 08 02",
         Message{VideoFrame{.encoding = merged_raw}}},
        {"raw after another member starts fresh", "52 0A 52 02 08 01 5A 00 52 02 10 02",
         Message{VideoFrame{.encoding = RawFrame{.height = 2}}}},
        {"encoded1 twice merges", "52 08 5A 02 18 05 5A 02 20 06",
         Message{VideoFrame{.encoding = Encoded1{EncodedFrame{.pts = 5, .dts = 6}}}}},
        {"encoded2 replaces encoded1", "52 08 5A 02 18 05 62 02 20 06",
         Message{VideoFrame{.encoding = Encoded2{EncodedFrame{.dts = 6}}}}},
        {"frame fields merge across occurrences", "52 02 08 09 52 04 18 03 6A 00",
         Message{VideoFrame{.timestamp = 9, .sequence = 3, .encoding = Encoded3{}}}},
        {"int32 keeps the low 32 bits", "62 06 08 85 80 80 80 10", Message{SwitchDisplay{5}}},
        {"int32 -1 sent zero-extended", "62 06 08 FF FF FF FF 0F", Message{SwitchDisplay{-1}}},
        {"uint32 from a ten-byte varint", "AA 01 0B 18 FF FF FF FF FF FF FF FF FF 01",
         Message{KeyEvent{.vk_code = 4294967295u}}},
        {"bool is any non-zero value", "82 01 02 18 02", Message{CursorPosition{.visible = true}}},
        {"non-minimal varint", "92 03 03 08 80 00", Message{Heartbeat{0}}},
        {"later default value on the wire wins", "92 03 04 08 05 08 00", Message{Heartbeat{0}}},
        {"later string in one body wins", "A2 03 06 0A 01 61 0A 01 62", Message{Disconnect{"b"}}},
        {"bytes are replaced, not appended", "F2 01 08 12 02 01 02 12 02 03 04",
         Message{ClipboardData{.data = {0x03, 0x04}}}},
    };
}

TEST(Decode, CasesDecodeToTheirValues) {
    for (const DecodeCase& c : decode_cases()) {
        // The ASSERTs below leave the whole test at the first input that is refused, so the trace
        // is what tells which row it was.
        SCOPED_TRACE(c.name);
        const auto bytes = from_hex(c.hex);
        const auto decoded = decode(bytes);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, c.expected);
        // Runs on the same bytes as decode(), so a skip or merge rule that differs between the two
        // parsers shows up as a different kind or as a refusal here.
        const auto inspected = inspect(bytes);
        ASSERT_TRUE(inspected) << inspected.error().text();
        EXPECT_EQ(inspected->kind, payload_kind(c.expected));
    }
}

// A range check on addresses, not on contents. The end comparison is inclusive because a view of
// the last field stops exactly at the end of the buffer.
bool points_into(std::string_view view, const std::vector<std::uint8_t>& bytes) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return view.data() >= begin && view.data() + view.size() <= begin + bytes.size();
}

TEST(Inspect, ChatContentIsAViewIntoTheBytes) {
    const auto bytes = encode(Message{ChatMessage{"1", "tech", "hello", 5}});
    const auto inspected = inspect(bytes);
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->kind, PayloadKind::chat_message);
    EXPECT_EQ(inspected->chat_content, "hello");
    // The comparison with "hello" would also hold for a copy; the address check is what proves
    // that no copy was made.
    EXPECT_TRUE(points_into(inspected->chat_content, bytes));
}

// inspect() has to give the same answers as a full decode when a member occurs more than once,
// although it hands out views instead of building a Message.
TEST(Inspect, ViewsFollowTheMergeRules) {
    struct Case {
        const char* name;
        std::string hex;
        std::string_view chat_content;
        std::string_view hostname;
        bool is_streaming;
    };
    // In the last row the first status sets hostname "h", the empty chat message then takes over
    // the payload, and the second status carries only is_streaming. The hostname must therefore be
    // empty again, while in the row before the last it survives because nothing came in between.
    const Case cases[] = {
        {"later content wins", "E2 03 03 1A 01 61 E2 03 03 1A 01 62", "b", "", false},
        {"content kept when a later chat lacks it", "E2 03 03 1A 01 61 E2 03 03 0A 01 31", "a", "", false},
        {"another member in between resets content", "E2 03 03 1A 01 61 92 03 00 E2 03 00", "", "", false},
        {"status fields merge", "BA 03 03 0A 01 68 BA 03 02 30 01", "", "h", true},
        {"another member in between resets status", "BA 03 03 0A 01 68 E2 03 00 BA 03 02 30 01", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = from_hex(c.hex);  // the views point into it
        const auto inspected = inspect(bytes);
        ASSERT_TRUE(inspected) << inspected.error().text();
        EXPECT_EQ(inspected->chat_content, c.chat_content);
        EXPECT_EQ(inspected->agent_status.hostname, c.hostname);
        EXPECT_EQ(inspected->agent_status.is_streaming, c.is_streaming);
    }
}

TEST(Inspect, AgentStatusFieldsAsDecoded) {
    // No field has its default value, so one that is left out or mixed up cannot pass unnoticed.
    // The uptime needs more than 32 bits, and the negative display count takes the ten-byte varint
    // form.
    const AgentStatus status{"host-1", "Linux 6.1", true, 1234567890123, -3, true};
    // Has to stay alive until the end of the test, because the strings in the view below refer to
    // this buffer.
    const auto bytes = encode(Message{status});
    const auto inspected = inspect(bytes);
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->kind, PayloadKind::agent_status);
    const AgentStatusView& view = inspected->agent_status;
    EXPECT_EQ(view.hostname, status.hostname);
    EXPECT_EQ(view.os_version, status.os_version);
    EXPECT_EQ(view.is_elevated, status.is_elevated);
    EXPECT_EQ(view.uptime_secs, status.uptime_secs);
    EXPECT_EQ(view.display_count, status.display_count);
    EXPECT_EQ(view.is_streaming, status.is_streaming);
    EXPECT_TRUE(points_into(view.hostname, bytes));
    EXPECT_TRUE(points_into(view.os_version, bytes));
}

TEST(PayloadKindName, NamesTheSchemaMember) {
    EXPECT_EQ(payload_kind_name(PayloadKind::none), "none");
    EXPECT_EQ(payload_kind_name(PayloadKind::video_frame), "video_frame");
    EXPECT_EQ(payload_kind_name(PayloadKind::chat_message), "chat_message");
    // Starts from a real message rather than an enum value, so the step from the payload
    // alternative to its kind is covered as well as the name.
    EXPECT_EQ(payload_kind_name(payload_kind(Message{SpecialKeyEvent{}})), "special_key_event");
}

}  // namespace
}  // namespace ostrivo::proto
