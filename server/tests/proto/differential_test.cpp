// Our codec against libprotobuf built from the shipped schema: random valid
// messages of every payload member, serialized by libprotobuf, must decode
// to the same values and re-encode to the same bytes. Concatenations check
// the merge rules against libprotobuf's own merging.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ostrivo.pb.h"
#include "proto/message.hpp"

namespace ostrivo::proto {
namespace {

namespace pb = ::ostrivo::wire;
using google::protobuf::FieldDescriptor;

// ---- libprotobuf values converted to ours, field by field ----

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The converters fill our structs by position, so the arguments must follow the member order of
// the struct, not the field numbers. Two neighbours of the same type, such as x and y, could be
// swapped here without a compile error, and the comparison would then fail for a codec that is
// right.
Display from_pb(const pb::Display& m) {
    return {m.id(), m.name(), m.x(), m.y(), m.width(), m.height(), m.is_primary()};
}
// Elements are appended in the order libprotobuf holds them, since the comparison of the two lists
// depends on order.
DisplayInfo from_pb(const pb::DisplayInfo& m) {
    DisplayInfo v;
    for (const auto& d : m.displays()) v.displays.push_back(from_pb(d));
    v.primary_display = m.primary_display();
    return v;
}
SessionRequest from_pb(const pb::SessionRequest& m) {
    return {m.agent_id(), m.session_token(), m.session_type(), m.client_version()};
}
SessionResponse from_pb(const pb::SessionResponse& m) {
    // display_info starts as absent and is set below only if libprotobuf has it.
    SessionResponse v{m.success(), m.session_id(), m.error(), std::nullopt};
    // The getter returns a default instance for an unset field. Without the has_ check an absent
    // display_info would turn into a present but empty one, and those two differ on the wire:
    // nothing against 22 00.
    if (m.has_display_info()) v.display_info = from_pb(m.display_info());
    return v;
}
SwitchDisplay from_pb(const pb::SwitchDisplay& m) { return {m.display_id()}; }
QualitySettings from_pb(const pb::QualitySettings& m) {
    return {m.preset(), m.custom_fps(), m.custom_bitrate(), m.codec()};
}
LatencyReport from_pb(const pb::LatencyReport& m) { return {m.rtt_ms(), m.fps(), m.bitrate_kbps()}; }
Heartbeat from_pb(const pb::Heartbeat& m) { return {m.timestamp()}; }
HeartbeatAck from_pb(const pb::HeartbeatAck& m) { return {m.client_timestamp(), m.server_timestamp()}; }
Disconnect from_pb(const pb::Disconnect& m) { return {m.reason()}; }
StartStream from_pb(const pb::StartStream& m) { return {m.viewer_id(), m.display_id()}; }
StopStream from_pb(const pb::StopStream& m) { return {m.viewer_id()}; }
AgentStatus from_pb(const pb::AgentStatus& m) {
    return {m.hostname(), m.os_version(), m.is_elevated(), m.uptime_secs(), m.display_count(), m.is_streaming()};
}
ChatMessage from_pb(const pb::ChatMessage& m) { return {m.id(), m.sender(), m.content(), m.timestamp()}; }
Empty from_pb(const pb::Empty&) { return {}; }
DirtyRect from_pb(const pb::DirtyRect& m) { return {m.x(), m.y(), m.width(), m.height()}; }
RawFrame from_pb(const pb::RawFrame& m) {
    // The empty braces hold the place of dirty_rects, which sits between compressed and
    // is_keyframe; the loop below fills it.
    RawFrame v{m.width(), m.height(), bytes_of(m.data()), m.compressed(), {}, m.is_keyframe()};
    for (const auto& r : m.dirty_rects()) v.dirty_rects.push_back(from_pb(r));
    return v;
}
// Shared by the three encoded variants of a video frame, which carry the same message type and
// differ in the field that holds it.
EncodedFrame from_pb(const pb::EncodedFrame& m) { return {bytes_of(m.data()), m.keyframe(), m.pts(), m.dts()}; }
VideoFrame from_pb(const pb::VideoFrame& m) {
    VideoFrame v{m.timestamp(), m.display_id(), m.sequence(), {}};
    // The wrappers Encoded1 to Encoded3 keep which oneof member was set. The EncodedFrame inside
    // is the same type for the three, so the values alone could not tell them apart.
    switch (m.encoding_case()) {
        case pb::VideoFrame::kRaw: v.encoding = from_pb(m.raw()); break;
        case pb::VideoFrame::kEncoded1: v.encoding = Encoded1{from_pb(m.encoded1())}; break;
        case pb::VideoFrame::kEncoded2: v.encoding = Encoded2{from_pb(m.encoded2())}; break;
        case pb::VideoFrame::kEncoded3: v.encoding = Encoded3{from_pb(m.encoded3())}; break;
        // Leaves the encoding at the value it got from the empty braces above, which stands for a
        // frame without one.
        case pb::VideoFrame::ENCODING_NOT_SET: break;
    }
    return v;
}
VideoAck from_pb(const pb::VideoAck& m) { return {m.sequence(), m.timestamp()}; }
CursorShape from_pb(const pb::CursorShape& m) {
    return {m.id(), m.hotspot_x(), m.hotspot_y(), m.width(), m.height(), bytes_of(m.data())};
}
CursorPosition from_pb(const pb::CursorPosition& m) { return {m.x(), m.y(), m.visible()}; }
MouseButtons from_pb(const pb::MouseButtons& m) { return {m.left(), m.right(), m.middle(), m.x1(), m.x2()}; }
MouseEvent from_pb(const pb::MouseEvent& m) {
    MouseEvent v{m.x(), m.y(), std::nullopt, m.wheel_delta_x(), m.wheel_delta_y(), m.event_type()};
    // An event with an empty buttons message must stay distinct from one without buttons, hence
    // the check instead of a plain copy.
    if (m.has_buttons()) v.buttons = from_pb(m.buttons());
    return v;
}
Modifiers from_pb(const pb::Modifiers& m) {
    return {m.ctrl(), m.alt(), m.shift(), m.meta(), m.caps_lock(), m.num_lock()};
}
KeyEvent from_pb(const pb::KeyEvent& m) {
    KeyEvent v{m.down(), m.key_type(), m.vk_code(), m.scan_code(), m.unicode(), std::nullopt};
    // Same presence rule as for mouse buttons: modifiers with no flag set still take 32 00 on the
    // wire.
    if (m.has_modifiers()) v.modifiers = from_pb(m.modifiers());
    return v;
}
SpecialKeyEvent from_pb(const pb::SpecialKeyEvent& m) { return {m.key()}; }
ClipboardData from_pb(const pb::ClipboardData& m) { return {m.format(), bytes_of(m.data()), m.mime_type()}; }

// Picks the converter by the oneof case, and overload resolution on the wire type does the rest. A
// new payload member needs a case here, otherwise its messages come out as an empty Message and
// the value comparison fails.
Message from_pb(const pb::Message& m) {
    switch (m.payload_case()) {
        case pb::Message::kSessionRequest: return {from_pb(m.session_request())};
        case pb::Message::kSessionResponse: return {from_pb(m.session_response())};
        case pb::Message::kVideoFrame: return {from_pb(m.video_frame())};
        case pb::Message::kVideoAck: return {from_pb(m.video_ack())};
        case pb::Message::kSwitchDisplay: return {from_pb(m.switch_display())};
        case pb::Message::kCursorShape: return {from_pb(m.cursor_shape())};
        case pb::Message::kCursorPosition: return {from_pb(m.cursor_position())};
        case pb::Message::kMouseEvent: return {from_pb(m.mouse_event())};
        case pb::Message::kKeyEvent: return {from_pb(m.key_event())};
        case pb::Message::kSpecialKeyEvent: return {from_pb(m.special_key_event())};
        case pb::Message::kClipboardData: return {from_pb(m.clipboard_data())};
        case pb::Message::kEmpty: return {from_pb(m.empty())};
        case pb::Message::kQualitySettings: return {from_pb(m.quality_settings())};
        case pb::Message::kLatencyReport: return {from_pb(m.latency_report())};
        case pb::Message::kHeartbeat: return {from_pb(m.heartbeat())};
        case pb::Message::kHeartbeatAck: return {from_pb(m.heartbeat_ack())};
        case pb::Message::kDisconnect: return {from_pb(m.disconnect())};
        case pb::Message::kStartStream: return {from_pb(m.start_stream())};
        case pb::Message::kStopStream: return {from_pb(m.stop_stream())};
        case pb::Message::kAgentStatus: return {from_pb(m.agent_status())};
        case pb::Message::kChatMessage: return {from_pb(m.chat_message())};
        case pb::Message::PAYLOAD_NOT_SET: break;
    }
    return {};
}

// ---- random valid messages, filled through libprotobuf's reflection ----

class RandomFiller {
public:
    // The same seed gives the same run again with the same standard library. The engine's output
    // is fixed by the C++ standard, but the way uniform_int_distribution uses it is not, so
    // another library may produce other messages.
    explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

    // Fills a message of any type by walking its descriptor, and calls itself through fill_field
    // for embedded messages. Oneofs are handled first, with at most one member chosen for each;
    // the second loop covers the remaining fields.
    void fill(google::protobuf::Message& message) {
        const auto* descriptor = message.GetDescriptor();
        for (int i = 0; i < descriptor->oneof_decl_count(); ++i) {
            const auto* oneof = descriptor->oneof_decl(i);
            const int choice = pick(oneof->field_count() + 1);  // the last choice leaves it unset
            if (choice < oneof->field_count()) fill_field(message, oneof->field(choice));
        }
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const auto* field = descriptor->field(i);
            // The descriptor's field list contains oneof members too. Setting them here would
            // clear the member chosen above, and the last one in the list would win nearly every
            // time.
            if (!field->containing_oneof()) fill_field(message, field);
        }
    }

    // Uniform over 0 to count - 1. The count must be at least 1, because the distribution needs a
    // range that is not empty.
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng_); }

private:
    // Defaults (left out on the wire), extremes and anything in between.
    std::uint64_t random_bits() {
        // Values 4 and 5 share the default, so a third of the draws are plain random bits. All
        // ones becomes -1 in signed fields and the maximum in unsigned ones. Shifting a random
        // value right by 0 to 63 spreads the results over the different varint lengths, where
        // plain draws would nearly all be long.
        switch (pick(6)) {
            case 0: return 0;
            case 1: return ~std::uint64_t{0};
            case 2: return std::uint64_t{1} << pick(64);
            case 3: return rng_() >> pick(64);
            default: return rng_();
        }
    }

    std::string random_bytes() {
        // A quarter are empty. Of the others, a third have 300 to 3299 bytes, which needs a length
        // prefix of more than one byte, and the rest have 0 to 19.
        std::string s(pick(4) == 0 ? 0 : pick(3) == 0 ? 300 + pick(3000) : pick(20), '\0');
        for (char& c : s) c = static_cast<char>(rng_());
        return s;
    }

    // Valid UTF-8 from every encoded length.
    std::string random_text() {
        std::string s;
        // Counts code points, not bytes: up to 23 of them, so at most 92 bytes.
        const int count = pick(4) == 0 ? 0 : pick(24);
        for (int i = 0; i < count; ++i) {
            std::uint32_t cp;
            switch (pick(4)) {
                case 0: cp = 0x20 + pick(0x5F); break;
                case 1: cp = 0x80 + pick(0x780); break;
                // Steps over the surrogates, which are not valid in UTF-8. The draw covers 0x800
                // to 0xF7FF, and values from 0xD800 on move up by 0x800: 0xD800 becomes 0xE000 and
                // 0xF7FF becomes 0xFFFF.
                case 2: cp = 0x800 + pick(0xF800 - 0x800); if (cp >= 0xD800) cp += 0x800; break;
                default: cp = 0x10000 + pick(0x100000); break;
            }
            append_utf8(s, cp);
        }
        return s;
    }

    // Expects a valid code point and does not check for surrogates or for values above 0x10FFFF;
    // random_text() keeps to that. For example 0x20AC takes the three-byte branch: 0xE0 | 2, 0x80
    // | 2, 0x80 | 0x2C, which is E2 82 AC.
    static void append_utf8(std::string& s, std::uint32_t cp) {
        auto byte = [&](std::uint32_t b) { s += static_cast<char>(b); };
        if (cp < 0x80) {
            byte(cp);
        } else if (cp < 0x800) {
            byte(0xC0 | cp >> 6), byte(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            byte(0xE0 | cp >> 12), byte(0x80 | (cp >> 6 & 0x3F)), byte(0x80 | (cp & 0x3F));
        } else {
            byte(0xF0 | cp >> 18), byte(0x80 | (cp >> 12 & 0x3F)), byte(0x80 | (cp >> 6 & 0x3F)),
                byte(0x80 | (cp & 0x3F));
        }
    }

    void fill_field(google::protobuf::Message& message, const FieldDescriptor* field) {
        const auto* reflection = message.GetReflection();
        if (field->is_repeated()) {
            // The schema's repeated fields hold messages, and a repeated scalar would need its own
            // Add call. ASSERT returns from this function alone, and it compiles here because the
            // function returns void.
            ASSERT_EQ(field->cpp_type(), FieldDescriptor::CPPTYPE_MESSAGE);
            // Zero to three elements, each filled on its own, so a list may contain elements that
            // are entirely default.
            for (int n = pick(4); n > 0; --n) fill(*reflection->AddMessage(&message, field));
            return;
        }
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                // The cast keeps the low 32 bits. A single high bit from random_bits() thus
                // becomes 0, which makes the default value somewhat more frequent in 32-bit
                // fields.
                reflection->SetInt32(&message, field, static_cast<std::int32_t>(random_bits()));
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                reflection->SetUInt32(&message, field, static_cast<std::uint32_t>(random_bits()));
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                reflection->SetInt64(&message, field, static_cast<std::int64_t>(random_bits()));
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                reflection->SetBool(&message, field, pick(2) == 1);
                break;
            case FieldDescriptor::CPPTYPE_STRING:
                // string and bytes fields share one C++ type, so the declared type decides. A
                // proto3 string has to be valid UTF-8 or libprotobuf refuses to parse it, while
                // bytes may hold anything.
                reflection->SetString(&message, field,
                                      field->type() == FieldDescriptor::TYPE_STRING ? random_text() : random_bytes());
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Oneof members are always set once chosen; other embedded
                // messages half the time, then possibly with all fields default.
                if (field->containing_oneof() || pick(2) == 0) fill(*reflection->MutableMessage(&message, field));
                break;
            default:
                // Reports a kind of field that the filler cannot produce, so that a schema change
                // does not leave it silently untested.
                FAIL() << "field kind not in the schema: " << field->full_name();
        }
    }

    std::mt19937_64 rng_;
};

std::vector<std::uint8_t> serialize_deterministic(const pb::Message& message) {
    std::string out;
    {
        // The coded stream takes more room in `out` than it ends up using and gives the rest back
        // in its destructor. The inner scope ends both streams before `out` is read; without it
        // the result could carry extra bytes at the end.
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        message.SerializeToCodedStream(&coded);
    }
    return {out.begin(), out.end()};
}

// A random Message whose payload is the member `number`.
pb::Message random_message(RandomFiller& filler, int number) {
    pb::Message message;
    // The number must belong to a field of Message, since the lookup returns null otherwise. The
    // callers take theirs from payload_numbers().
    const auto* field = message.GetDescriptor()->FindFieldByNumber(number);
    // MutableMessage selects the payload member even if every field in it stays default. Calling
    // fill() on the outer message instead would pick a member at random, or none.
    filler.fill(*message.GetReflection()->MutableMessage(&message, field));
    return message;
}

// Read from the descriptor instead of being listed by hand, so a member added to the schema joins
// both random tests on its own.
std::vector<int> payload_numbers() {
    std::vector<int> numbers;
    const auto* oneof = pb::Message::descriptor()->FindOneofByName("payload");
    for (int i = 0; i < oneof->field_count(); ++i) numbers.push_back(oneof->field(i)->number());
    return numbers;
}

constexpr int rounds_per_member = 300;

// The concatenation test draws its second member with pick(21), an index into this list. With
// fewer members that would read past the end, and with more the new ones would not be drawn.
TEST(Differential, SchemaHasTheTwentyOneMembers) { EXPECT_EQ(payload_numbers().size(), 21u); }

TEST(Differential, RandomMessagesDecodeToTheSameValuesAndEncodeToTheSameBytes) {
    // One filler serves all members in turn, so a change to what one message draws also changes
    // the messages after it.
    RandomFiller filler(20240521);
    for (int number : payload_numbers()) {
        for (int round = 0; round < rounds_per_member; ++round) {
            const pb::Message theirs = random_message(filler, number);
            const auto bytes = serialize_deterministic(theirs);
            SCOPED_TRACE(theirs.ShortDebugString());
            const auto ours = decode(bytes);
            ASSERT_TRUE(ours) << ours.error().text();
            ASSERT_EQ(*ours, from_pb(theirs));
            // Holds only because both sides write fields in the same order, leave out defaults and
            // use the shortest varints.
            ASSERT_EQ(encode(*ours), bytes);
            const auto inspected = inspect(bytes);
            ASSERT_TRUE(inspected);
            ASSERT_EQ(inspected->kind, payload_kind(*ours));
        }
    }
}

// Relies on a rule of the protobuf format: parsing two serialized messages back to back gives the
// same result as merging the second into the first.
TEST(Differential, ConcatenatedMessagesMergeLikeLibprotobuf) {
    RandomFiller filler(777);
    const auto numbers = payload_numbers();
    for (int number : numbers) {
        for (int round = 0; round < rounds_per_member; ++round) {
            // Mostly the same member twice (a merge), sometimes another one.
            const int second = filler.pick(3) == 0 ? numbers[filler.pick(21)] : number;
            auto bytes = serialize_deterministic(random_message(filler, number));
            const auto tail = serialize_deterministic(random_message(filler, second));
            bytes.insert(bytes.end(), tail.begin(), tail.end());

            pb::Message merged;
            ASSERT_TRUE(merged.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
            SCOPED_TRACE(merged.ShortDebugString());
            const auto ours = decode(bytes);
            ASSERT_TRUE(ours) << ours.error().text();
            // When the second member differs from the first, the earlier payload must be gone
            // completely; when it is the same, fields, lists and embedded messages have to combine
            // as libprotobuf combines them.
            ASSERT_EQ(*ours, from_pb(merged));
            // Compared with the merged message written anew, not with `bytes`, which still
            // contains both occurrences.
            ASSERT_EQ(encode(*ours), serialize_deterministic(merged));
        }
    }
}

}  // namespace
}  // namespace ostrivo::proto
