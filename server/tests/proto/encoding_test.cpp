// Exact bytes of encoded messages, and that decoding those bytes gives the
// message back.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "hex.hpp"
#include "proto/message.hpp"

namespace ostrivo::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

// A Message holding a default value of the payload alternative `index`.
Message default_member(std::size_t index) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        Message message;
        ((index == I ? (message.payload.emplace<I>(), 0) : 0), ...);
        return message;
    }(std::make_index_sequence<std::variant_size_v<Payload>>{});
}

// An empty member still has to be written, as its key and length 0, because its presence is what
// names the payload. Keys are field number << 3 | 2, so field 15 gives 7A in one byte, while field
// 16 gives 130 and needs two: 82 01.
TEST(PayloadKeys, EveryMemberIsItsKeyAndAZeroLength) {
    // In PayloadKind order, starting after `none`.
    const std::array<const char*, 21> keys{
        "0A",    "12",    "52",    "5A",    "62",    "7A",    "82 01", "A2 01", "AA 01", "B2 01", "F2 01",
        "FA 01", "C2 02", "CA 02", "92 03", "9A 03", "A2 03", "AA 03", "B2 03", "BA 03", "E2 03",
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Alternative 0 means no payload and has no key, hence the offset of one.
        const Message message = default_member(i + 1);
        const std::string expected = std::string(keys[i]) + " 00";
        SCOPED_TRACE(payload_kind_name(payload_kind(message)));
        EXPECT_EQ(to_hex(encode(message)), expected);
        const auto decoded = decode(from_hex(expected));
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, message);
    }
}

// `hex` serves both ways, as the expected output of encode() and as the input of decode() and
// inspect(), so it has to be the one canonical encoding of `message`.
struct EncodingCase {
    const char* name;
    Message message;
    std::string hex;
};

std::vector<EncodingCase> encoding_cases() {
    const std::string reason = "Support session was cancelled by technician";
    std::string reason_hex;
    // Leaves a space at the end, which from_hex() skips. The reason has 43 characters, so its
    // length byte is 2B, the body with key and length is 45 (2D), and the three bytes in front
    // make 48.
    for (char c : reason) reason_hex += to_hex({static_cast<std::uint8_t>(c)}) + " ";

    RawFrame two_raw_rects;
    // The all-zero rect must still appear, as 2A 00, or the list would lose an element when
    // decoded.
    two_raw_rects.dirty_rects = {DirtyRect{}, DirtyRect{1, 2, 3, 4}};

    VideoFrame ordered;
    ordered.timestamp = 1;
    ordered.display_id = 2;
    ordered.sequence = 3;
    // The oneof member has field number 13 and so follows the three scalar fields; its key is 13
    // << 3 | 2 = 6A.
    ordered.encoding = Encoded3{EncodedFrame{{0xAB}, true, 5, 6}};

    KeyEvent every_modifier;
    every_modifier.modifiers = Modifiers{true, true, true, true, true, true};

    // Negative int32 values are widened to 64 bits before they are written, which is why -1 takes
    // ten bytes, whereas the largest uint32 needs five. Varints put the low seven bits first: the
    // uptime of 300 is 0x2C with the continuation bit, then 2, giving AC 02.
    return {
        {"no payload is zero bytes", Message{}, ""},
        {"empty", Message{Empty{}}, "FA 01 00"},
        {"cancellation disconnect, 48 bytes", Message{Disconnect{reason}}, "A2 03 2D 0A 2B " + reason_hex},
        {"disconnect with empty reason", Message{Disconnect{}}, "A2 03 00"},
        {"start stream without display id", Message{StartStream{"v1", 0}}, "AA 03 04 0A 02 76 31"},
        {"start stream display_id -1 takes ten bytes", Message{StartStream{"", -1}},
         "AA 03 0B 10 FF FF FF FF FF FF FF FF FF 01"},
        {"stop stream", Message{StopStream{"v1"}}, "B2 03 04 0A 02 76 31"},
        {"switch display -1", Message{SwitchDisplay{-1}}, "62 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"vk_code 4294967295 takes five bytes", Message{KeyEvent{.vk_code = 4294967295u}},
         "AA 01 06 18 FF FF FF FF 0F"},
        {"key_type -1 takes ten bytes", Message{KeyEvent{.key_type = -1}},
         "AA 01 0B 10 FF FF FF FF FF FF FF FF FF 01"},
        {"key event with empty modifiers", Message{KeyEvent{.modifiers = Modifiers{}}}, "AA 01 02 32 00"},
        {"every modifier set", Message{every_modifier},
         "AA 01 0E 32 0C 08 01 10 01 18 01 20 01 28 01 30 01"},
        {"mouse buttons with only left", Message{MouseEvent{.buttons = MouseButtons{.left = true}}},
         "A2 01 04 1A 02 08 01"},
        {"dirty rect of zeros", Message{VideoFrame{.encoding = RawFrame{.dirty_rects = {DirtyRect{}}}}},
         "52 04 52 02 2A 00"},
        {"each repeated element its own occurrence", Message{VideoFrame{.encoding = two_raw_rects}},
         "52 0E 52 0C 2A 00 2A 08 08 01 10 02 18 03 20 04"},
        {"video frame without encoding", Message{VideoFrame{.sequence = 7}}, "52 02 18 07"},
        {"fields in ascending order, oneof after them", Message{ordered},
         "52 11 08 01 10 02 18 03 6A 09 0A 01 AB 10 01 18 05 20 06"},
        {"encoded1 key", Message{VideoFrame{.encoding = Encoded1{}}}, "52 02 5A 00"},
        {"encoded2 key", Message{VideoFrame{.encoding = Encoded2{}}}, "52 02 62 00"},
        {"session response with empty display info",
         Message{SessionResponse{.display_info = DisplayInfo{}}}, "12 02 22 00"},
        {"session response without display info", Message{SessionResponse{.success = true}}, "12 02 08 01"},
        {"two empty displays", Message{SessionResponse{.display_info = DisplayInfo{{Display{}, Display{}}, 0}}},
         "12 06 22 04 0A 00 0A 00"},
        {"heartbeat -1 as 64-bit value", Message{Heartbeat{-1}}, "92 03 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"agent status", Message{AgentStatus{"h", "os", true, 300, 2, true}},
         "BA 03 10 0A 01 68 12 02 6F 73 18 01 20 AC 02 28 02 30 01"},
        {"chat with multi-byte text", Message{ChatMessage{.content = "\xC3\xA9\xE2\x82\xAC"}},
         "E2 03 07 1A 05 C3 A9 E2 82 AC"},
        {"clipboard bytes are not text", Message{ClipboardData{.data = {0xFF, 0x00}}}, "F2 01 04 12 02 FF 00"},
        {"cursor position", Message{CursorPosition{-2, 3, true}},
         "82 01 0F 08 FE FF FF FF FF FF FF FF FF 01 10 03 18 01"},
    };
}

TEST(Encoding, CasesEncodeToTheirBytesAndDecodeBack) {
    for (const EncodingCase& c : encoding_cases()) {
        SCOPED_TRACE(c.name);
        // The table text goes through from_hex() and back so that differences in spacing, like the
        // trailing space after the long reason, do not count.
        EXPECT_EQ(to_hex(encode(c.message)), to_hex(from_hex(c.hex)));
        const auto decoded = decode(from_hex(c.hex));
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, c.message);
        // The bytes are a temporary that ends with this statement, so the string views in the
        // result must not be used afterwards. The kind is a plain value and can still be read.
        const auto inspected = inspect(from_hex(c.hex));
        ASSERT_TRUE(inspected) << inspected.error().text();
        EXPECT_EQ(inspected->kind, payload_kind(c.message));
    }
}

TEST(Encoding, AppendsToWhatTheBufferHolds) {
    std::vector<std::uint8_t> out{0x01, 0x02};
    encode(Message{StopStream{"v"}}, out);
    EXPECT_EQ(to_hex(out), "01 02 B2 03 03 0A 01 76");
    // A message without payload adds nothing, so the size stays at the 2 bytes from the start plus
    // the 6 of the stop message.
    encode(Message{}, out);
    EXPECT_EQ(out.size(), 8u);
}

TEST(Encoding, LargeBytesFieldTakesAMultiByteLength) {
    const std::vector<std::uint8_t> data(70000, 0x5A);
    const Message message{VideoFrame{.encoding = Encoded1{EncodedFrame{.data = data}}}};
    const auto bytes = encode(message);
    // 70000 needs three length bytes; the frame body adds key and length.
    EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 9}), "52 F8 A2 04 5A F4 A2 04 0A");
    // Counted from the inside: 70000 bytes of data get a key and three length bytes, making 70004
    // (F4 A2 04); the encoded1 field adds four more, making 70008 (F8 A2 04); the outer member
    // adds the last four.
    EXPECT_EQ(bytes.size(), 70000u + 12u);
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, message);
}

}  // namespace
}  // namespace ostrivo::proto
