// Inputs that must not decode, with the full text of the error. decode()
// and inspect() must refuse each one with the same text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "proto/message.hpp"

namespace ostrivo::proto {
namespace {

using testing::from_hex;
using testing::repeat;

// `text` is compared whole: a fixed prefix, then the fields from the innermost outwards, then the
// cause. `hex` is a std::string because the deeply nested inputs are put together with repeat().
struct FailureCase {
    const char* name;
    std::string hex;
    std::string text;
};

// The cases are grouped by cause. A key is the field number times 8 plus the wire type, so 1B (27)
// opens a group for field 3, 1C (28) closes it, and 24 (36) closes one for field 4, which is why
// "1B 24" fails. Keys are checked in steps: 80 80 80 80 10 is 16 * 2^28 = 2^32 and too large for a
// key, while FF FF FF FF 0F just fits in 32 bits and fails on its wire type, 7.
const std::vector<FailureCase>& failure_cases() {
    // Two causes are easily confused. In "92 03 05 08 01" the length says 5 but only 2 bytes
    // follow, so the buffer underflows. In "92 03 01 08 05" the length says 1 and its byte is
    // there, but the field that starts in it takes 2, so the delimited length is exceeded. For
    // nesting, a payload uses up one level itself: 100 groups inside one fail just as 101 at the
    // top do. Its length C8 01 is 72 + 128 = 200, one byte for each opening and closing key.
    static const std::vector<FailureCase> cases{
        // invalid varint
        {"key cut short", "80", "failed to decode Protobuf message: invalid varint"},
        {"payload length missing", "92 03", "failed to decode Protobuf message: Message.payload: invalid varint"},
        {"scalar cut short by the end", "92 03 02 08 80",
         "failed to decode Protobuf message: Heartbeat.timestamp: Message.payload: invalid varint"},
        {"tenth byte above 1", "18 FF FF FF FF FF FF FF FF FF 02",
         "failed to decode Protobuf message: invalid varint"},
        {"eleven-byte varint", "18 FF FF FF FF FF FF FF FF FF 80 01",
         "failed to decode Protobuf message: invalid varint"},
        {"group never closed", "1B 08 01", "failed to decode Protobuf message: invalid varint"},
        {"key inside empty cut short", "FA 01 01 80",
         "failed to decode Protobuf message: Message.payload: invalid varint"},
        {"modifier flag cut short", "AA 01 03 32 01 08 80",
         "failed to decode Protobuf message: Modifiers.ctrl: KeyEvent.modifiers: Message.payload: invalid varint"},
        {"encoded frame flag cut short", "52 04 5A 02 10 80",
         "failed to decode Protobuf message: EncodedFrame.keyframe: VideoFrame.encoding: Message.payload: "
         "invalid varint"},
        {"trailing bytes after a valid member", "FA 01 00 80", "failed to decode Protobuf message: invalid varint"},

        // buffer underflow
        {"payload longer than the message", "92 03 05 08 01",
         "failed to decode Protobuf message: Message.payload: buffer underflow"},
        {"skipped 64-bit value cut short", "19 01 02 03 04 05 06 07",
         "failed to decode Protobuf message: buffer underflow"},
        {"skipped 32-bit value cut short", "1D 01 02 03", "failed to decode Protobuf message: buffer underflow"},
        {"skipped length-delimited cut short", "1A 02 00", "failed to decode Protobuf message: buffer underflow"},
        {"largest length prefix", "1A FF FF FF FF FF FF FF FF FF 01",
         "failed to decode Protobuf message: buffer underflow"},
        {"string longer than the message", "E2 03 03 1A 09 61",
         "failed to decode Protobuf message: ChatMessage.content: Message.payload: buffer underflow"},
        {"encoded frame data longer than the message", "52 04 62 02 0A 05",
         "failed to decode Protobuf message: EncodedFrame.data: VideoFrame.encoding: Message.payload: "
         "buffer underflow"},

        // delimited length exceeded
        {"scalar ends past its message", "92 03 01 08 05",
         "failed to decode Protobuf message: Message.payload: delimited length exceeded"},
        {"string ends past its message", "A2 03 02 0A 03 61 62 63",
         "failed to decode Protobuf message: Message.payload: delimited length exceeded"},
        {"dirty rect ends past its length", "52 06 52 04 2A 01 08 05",
         "failed to decode Protobuf message: RawFrame.dirty_rects: VideoFrame.encoding: Message.payload: "
         "delimited length exceeded"},

        // invalid key value
        {"key of 2^32", "80 80 80 80 10", "failed to decode Protobuf message: invalid key value: 4294967296"},
        {"largest key", "FF FF FF FF FF FF FF FF FF 01",
         "failed to decode Protobuf message: invalid key value: 18446744073709551615"},
        {"key of 2^32 inside a payload", "92 03 05 80 80 80 80 10",
         "failed to decode Protobuf message: Message.payload: invalid key value: 4294967296"},

        // invalid wire type value
        {"wire type 6", "0E", "failed to decode Protobuf message: invalid wire type value: 6"},
        {"wire type 7", "0F", "failed to decode Protobuf message: invalid wire type value: 7"},
        {"largest 32-bit key", "FF FF FF FF 0F", "failed to decode Protobuf message: invalid wire type value: 7"},

        // invalid tag value
        {"field 0 varint", "00 01", "failed to decode Protobuf message: invalid tag value: 0"},
        {"field 0 length-delimited", "02 00", "failed to decode Protobuf message: invalid tag value: 0"},
        {"field 0 inside a payload", "92 03 01 00",
         "failed to decode Protobuf message: Message.payload: invalid tag value: 0"},

        // invalid wire type
        {"payload member as varint", "90 03 05",
         "failed to decode Protobuf message: Message.payload: invalid wire type: Varint (expected LengthDelimited)"},
        {"payload member as start group", "53",
         "failed to decode Protobuf message: Message.payload: invalid wire type: StartGroup (expected "
         "LengthDelimited)"},
        {"raw frame width as length-delimited", "52 05 52 03 0A 01 00",
         "failed to decode Protobuf message: RawFrame.width: VideoFrame.encoding: Message.payload: "
         "invalid wire type: LengthDelimited (expected Varint)"},
        {"scalar as 64-bit", "92 03 09 09 00 00 00 00 00 00 00 00",
         "failed to decode Protobuf message: Heartbeat.timestamp: Message.payload: "
         "invalid wire type: SixtyFourBit (expected Varint)"},
        {"scalar as 32-bit", "92 03 05 0D 00 00 00 00",
         "failed to decode Protobuf message: Heartbeat.timestamp: Message.payload: "
         "invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"string as start group", "A2 03 01 0B",
         "failed to decode Protobuf message: Disconnect.reason: Message.payload: "
         "invalid wire type: StartGroup (expected LengthDelimited)"},
        {"string as end group", "A2 03 01 0C",
         "failed to decode Protobuf message: Disconnect.reason: Message.payload: "
         "invalid wire type: EndGroup (expected LengthDelimited)"},
        {"embedded message as varint", "12 02 20 01",
         "failed to decode Protobuf message: SessionResponse.display_info: Message.payload: "
         "invalid wire type: Varint (expected LengthDelimited)"},
        {"mouse button as length-delimited", "A2 01 04 1A 02 0A 00",
         "failed to decode Protobuf message: MouseButtons.left: MouseEvent.buttons: Message.payload: "
         "invalid wire type: LengthDelimited (expected Varint)"},
        {"failure after a valid member", "92 03 02 08 01 A2 03 01 0B",
         "failed to decode Protobuf message: Disconnect.reason: Message.payload: "
         "invalid wire type: StartGroup (expected LengthDelimited)"},

        // invalid string value
        {"chat content not UTF-8", "E2 03 03 1A 01 FF",
         "failed to decode Protobuf message: ChatMessage.content: Message.payload: "
         "invalid string value: data is not UTF-8 encoded"},
        {"key event unicode holds a surrogate", "AA 01 05 2A 03 ED A0 80",
         "failed to decode Protobuf message: KeyEvent.unicode: Message.payload: "
         "invalid string value: data is not UTF-8 encoded"},
        {"mime type with an overlong form", "F2 01 04 1A 02 C0 80",
         "failed to decode Protobuf message: ClipboardData.mime_type: Message.payload: "
         "invalid string value: data is not UTF-8 encoded"},
        {"chat content cut inside a character", "E2 03 04 1A 02 E2 82",
         "failed to decode Protobuf message: ChatMessage.content: Message.payload: "
         "invalid string value: data is not UTF-8 encoded"},
        {"display name above U+10FFFF", "12 0A 22 08 0A 06 12 04 F4 90 80 80",
         "failed to decode Protobuf message: Display.name: DisplayInfo.displays: SessionResponse.display_info: "
         "Message.payload: invalid string value: data is not UTF-8 encoded"},

        // recursion limit reached
        {"101 nested groups", repeat("1B", 101) + repeat("1C", 101),
         "failed to decode Protobuf message: recursion limit reached"},
        {"100 nested groups inside a payload", "92 03 C8 01 " + repeat("13", 100) + repeat("14", 100),
         "failed to decode Protobuf message: Message.payload: recursion limit reached"},

        // unexpected end group tag
        {"end group with no group open", "1C", "failed to decode Protobuf message: unexpected end group tag"},
        {"end group of another field", "1B 24", "failed to decode Protobuf message: unexpected end group tag"},
        {"end group inside a payload", "92 03 01 14",
         "failed to decode Protobuf message: Message.payload: unexpected end group tag"},
    };
    // The table is a function-local static, built on the first call, so the reference stays valid
    // for the callers. When adding a case, note which fields belong in its text: a bad key names
    // only the enclosing fields, as in "Message.payload", while a bad value also names its own, as
    // in "Heartbeat.timestamp: Message.payload".
    return cases;
}

TEST(DecodeFailures, EachInputFailsWithItsText) {
    for (const FailureCase& c : failure_cases()) {
        // Adds the case's name to any failure in this round; without it the loop would not show
        // which input was at fault.
        SCOPED_TRACE(c.name);
        const auto bytes = from_hex(c.hex);
        const auto decoded = decode(bytes);
        // Fatal on purpose: if the input decoded after all, there would be no error to read on the
        // next line. It ends the whole test, so the cases after it are not tried.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), c.text);
        // inspect() gets the same bytes and is held to the same text, so a change to the checks or
        // the wording of one function has to be made in the other as well.
        const auto inspected = inspect(bytes);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.error().text(), c.text);
    }
}

TEST(DecodeFailures, ErrorListsFieldsInnermostFirst) {
    // 52 is field 10, length-delimited, with 5 bytes; inside it another 52 with 3 bytes; inside
    // that 0A, field 1, again length-delimited. That innermost field is the raw frame's width,
    // which has to be a varint, so the failure lies three fields deep.
    const auto decoded = decode(from_hex("52 05 52 03 0A 01 00"));
    ASSERT_FALSE(decoded);
    // description() gives the cause alone. The prefix and the field path appear only in text().
    EXPECT_EQ(decoded.error().description(), "invalid wire type: LengthDelimited (expected Varint)");
    const std::vector<FieldRef> expected{
        {"RawFrame", "width"}, {"VideoFrame", "encoding"}, {"Message", "payload"}};
    // Vectors compare element by element, so the order counts as much as the names. Each entry
    // pairs a message with one of its fields, and text() joins the two with a dot, as in
    // "RawFrame.width: VideoFrame.encoding: Message.payload".
    EXPECT_EQ(decoded.error().fields(), expected);
}

}  // namespace
}  // namespace ostrivo::proto
