// The message tables: for every message type its name and its fields, each
// with field number, name and the member that holds it. The decoder and the
// encoder are written once against these tables; the field kind (varint,
// string, bytes, embedded, repeated) follows from the member's C++ type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "proto/message.hpp"

namespace ostrivo::proto::schema {

// A field of a message. Member: pointer to the data member holding it.
template <auto Member>
struct Field {
    // Only the number and the name are stored. The member pointer is a template argument, so code
    // walking a table can choose its handling from the member's type at compile time.
    std::uint32_t number;
    // The tables fill this from string literals, which live as long as the program, so a copy of
    // the view stays valid.
    std::string_view name;
};

// One member of a oneof held in the variant `Member` as `Alternative`.
// `name` is the oneof's name: decode errors name the oneof, not the member.
template <auto Member, class Alternative>
struct OneofMember {
    // The number alone tells the alternatives of one oneof apart on the wire, since their entries
    // share both Member and name.
    std::uint32_t number;
    std::string_view name;
};

// Left undefined on purpose of lookup: asking for the table of a type that has no specialization
// fails to compile instead of acting like a message without fields.
template <class T>
struct Of;  // Of<T>::name, Of<T>::fields

// ---- member traits ----

template <auto Member>
struct MemberTraits;
// Matching the pointer against `Value Class::*` lets the compiler deduce both types. For
// &VideoFrame::encoding, class_type is VideoFrame and value_type is the variant that holds the
// oneof.
template <class Class, class Value, Value Class::*Member>
struct MemberTraits<Member> {
    using class_type = Class;
    using value_type = Value;
};
// Gives the declared type, wrapper included: an optional member yields the std::optional, not what
// it contains.
template <auto Member>
using member_value_t = typename MemberTraits<Member>::value_type;

// Matches exact types only. An enum, a std::uint64_t or an optional around one of these types
// gives false, so a member of a new integer type has to be added here before it counts as a
// varint.
template <class T>
inline constexpr bool is_varint_v = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                                    std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>;

// Looks at the outermost type only, so a vector of optionals is not optional.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsRepeated : std::false_type {};
// A vector of std::uint8_t is a bytes field, one length-delimited value, and so does not count as
// repeated. A vector of DirtyRect does, with one element for each occurrence of the field.
template <class T>
struct IsRepeated<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};

// Two member pointers name the same member (their types may differ).
template <auto A, auto B>
consteval bool same_member() {
    // Pointers of unrelated types cannot be compared with ==, so the comparison is compiled only
    // when the types agree. &VideoFrame::encoding against &Message::payload takes the other
    // branch; &Display::x against &Display::y, if declared with one type, compares unequal.
    if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
        return A == B;
    } else {
        return false;
    }
}

// The message a oneof alternative carries: itself, or the EncodedFrame
// inside one of VideoFrame's EncodedN wrappers.
template <class Alternative>
constexpr auto& body(Alternative& alternative) {
    // The wrapper is recognised purely by having a member called `frame`. A payload message that
    // gained a member of that name would be unwrapped too, and its other fields passed over. The
    // result refers into the argument and must not outlive it.
    if constexpr (requires { alternative.frame; }) {
        return alternative.frame;
    } else {
        return alternative;
    }
}
// The type whose table describes the alternative's contents: RawFrame for RawFrame itself,
// EncodedFrame for Encoded1.
template <class Alternative>
using body_t = std::remove_cvref_t<decltype(body(std::declval<Alternative&>()))>;

// ---- the tables, in ascending field-number order ----

template <>
struct Of<SessionRequest> {
    static constexpr std::string_view name = "SessionRequest";
    // Each entry has its own type, so this is a tuple to be walked at compile time, not an array
    // to loop over. Peers identify a field by its number alone: renaming one changes no encoded
    // bytes, while renumbering breaks every peer that still uses the old number.
    static constexpr auto fields = std::tuple{
        Field<&SessionRequest::agent_id>{1, "agent_id"},
        Field<&SessionRequest::session_token>{2, "session_token"},
        Field<&SessionRequest::session_type>{3, "session_type"},
        Field<&SessionRequest::client_version>{4, "client_version"},
    };
};

template <>
struct Of<Display> {
    static constexpr std::string_view name = "Display";
    // Numbers are scoped to their message: x is 3 here but 1 in DirtyRect, so entries cannot be
    // copied between tables without checking them.
    static constexpr auto fields = std::tuple{
        Field<&Display::id>{1, "id"},
        Field<&Display::name>{2, "name"},
        Field<&Display::x>{3, "x"},
        Field<&Display::y>{4, "y"},
        Field<&Display::width>{5, "width"},
        Field<&Display::height>{6, "height"},
        Field<&Display::is_primary>{7, "is_primary"},
    };
};

template <>
struct Of<DisplayInfo> {
    static constexpr std::string_view name = "DisplayInfo";
    static constexpr auto fields = std::tuple{
        Field<&DisplayInfo::displays>{1, "displays"},
        Field<&DisplayInfo::primary_display>{2, "primary_display"},
    };
};

template <>
struct Of<SessionResponse> {
    static constexpr std::string_view name = "SessionResponse";
    static constexpr auto fields = std::tuple{
        Field<&SessionResponse::success>{1, "success"},
        Field<&SessionResponse::session_id>{2, "session_id"},
        Field<&SessionResponse::error>{3, "error"},
        Field<&SessionResponse::display_info>{4, "display_info"},
    };
};

template <>
struct Of<SwitchDisplay> {
    static constexpr std::string_view name = "SwitchDisplay";
    // With a single entry the braces still deduce a tuple of one element, so code that walks
    // tables needs no special case.
    static constexpr auto fields = std::tuple{
        Field<&SwitchDisplay::display_id>{1, "display_id"},
    };
};

template <>
struct Of<QualitySettings> {
    static constexpr std::string_view name = "QualitySettings";
    static constexpr auto fields = std::tuple{
        Field<&QualitySettings::preset>{1, "preset"},
        Field<&QualitySettings::custom_fps>{2, "custom_fps"},
        Field<&QualitySettings::custom_bitrate>{3, "custom_bitrate"},
        Field<&QualitySettings::codec>{4, "codec"},
    };
};

template <>
struct Of<LatencyReport> {
    static constexpr std::string_view name = "LatencyReport";
    static constexpr auto fields = std::tuple{
        Field<&LatencyReport::rtt_ms>{1, "rtt_ms"},
        Field<&LatencyReport::fps>{2, "fps"},
        Field<&LatencyReport::bitrate_kbps>{3, "bitrate_kbps"},
    };
};

template <>
struct Of<Heartbeat> {
    static constexpr std::string_view name = "Heartbeat";
    static constexpr auto fields = std::tuple{
        Field<&Heartbeat::timestamp>{1, "timestamp"},
    };
};

// Field 1 here has the same number as Heartbeat's timestamp, and a body does not name its own
// type. Only the enclosing payload number, 50 or 51, tells the two messages apart.
template <>
struct Of<HeartbeatAck> {
    static constexpr std::string_view name = "HeartbeatAck";
    static constexpr auto fields = std::tuple{
        Field<&HeartbeatAck::client_timestamp>{1, "client_timestamp"},
        Field<&HeartbeatAck::server_timestamp>{2, "server_timestamp"},
    };
};

template <>
struct Of<Disconnect> {
    static constexpr std::string_view name = "Disconnect";
    static constexpr auto fields = std::tuple{
        Field<&Disconnect::reason>{1, "reason"},
    };
};

// StopStream uses number 1 for viewer_id as well, so its body looks like a StartStream body
// without display_id; payload numbers 53 and 54 separate them.
template <>
struct Of<StartStream> {
    static constexpr std::string_view name = "StartStream";
    static constexpr auto fields = std::tuple{
        Field<&StartStream::viewer_id>{1, "viewer_id"},
        Field<&StartStream::display_id>{2, "display_id"},
    };
};

template <>
struct Of<StopStream> {
    static constexpr std::string_view name = "StopStream";
    static constexpr auto fields = std::tuple{
        Field<&StopStream::viewer_id>{1, "viewer_id"},
    };
};

template <>
struct Of<AgentStatus> {
    static constexpr std::string_view name = "AgentStatus";
    // The relay passes these values to the session manager when an agent reports its status,
    // except hostname, which it only logs.
    static constexpr auto fields = std::tuple{
        Field<&AgentStatus::hostname>{1, "hostname"},
        Field<&AgentStatus::os_version>{2, "os_version"},
        Field<&AgentStatus::is_elevated>{3, "is_elevated"},
        Field<&AgentStatus::uptime_secs>{4, "uptime_secs"},
        Field<&AgentStatus::display_count>{5, "display_count"},
        Field<&AgentStatus::is_streaming>{6, "is_streaming"},
    };
};

template <>
struct Of<ChatMessage> {
    static constexpr std::string_view name = "ChatMessage";
    static constexpr auto fields = std::tuple{
        Field<&ChatMessage::id>{1, "id"},
        Field<&ChatMessage::sender>{2, "sender"},
        Field<&ChatMessage::content>{3, "content"},
        Field<&ChatMessage::timestamp>{4, "timestamp"},
    };
};

template <>
struct Of<Empty> {
    static constexpr std::string_view name = "Empty";
    // An empty tuple, so walking the fields does nothing. What such a message conveys is just
    // which payload alternative was chosen.
    static constexpr auto fields = std::tuple{};
};

template <>
struct Of<DirtyRect> {
    static constexpr std::string_view name = "DirtyRect";
    static constexpr auto fields = std::tuple{
        Field<&DirtyRect::x>{1, "x"},
        Field<&DirtyRect::y>{2, "y"},
        Field<&DirtyRect::width>{3, "width"},
        Field<&DirtyRect::height>{4, "height"},
    };
};

template <>
struct Of<RawFrame> {
    static constexpr std::string_view name = "RawFrame";
    static constexpr auto fields = std::tuple{
        Field<&RawFrame::width>{1, "width"},
        Field<&RawFrame::height>{2, "height"},
        Field<&RawFrame::data>{3, "data"},
        Field<&RawFrame::compressed>{4, "compressed"},
        Field<&RawFrame::dirty_rects>{5, "dirty_rects"},
        Field<&RawFrame::is_keyframe>{6, "is_keyframe"},
    };
};

template <>
struct Of<EncodedFrame> {
    static constexpr std::string_view name = "EncodedFrame";
    // The flag called keyframe here is field 2, while RawFrame has is_keyframe as field 6; code
    // that handles both encodings must go through the table that fits.
    static constexpr auto fields = std::tuple{
        Field<&EncodedFrame::data>{1, "data"},
        Field<&EncodedFrame::keyframe>{2, "keyframe"},
        Field<&EncodedFrame::pts>{3, "pts"},
        Field<&EncodedFrame::dts>{4, "dts"},
    };
};

template <>
struct Of<VideoFrame> {
    static constexpr std::string_view name = "VideoFrame";
    // The four oneof entries write to the same variant, so at most one encoding is held at a time.
    // Encoded1 to Encoded3 share the EncodedFrame body but must remain distinct types, because a
    // variant cannot be accessed by type when that type occurs twice.
    static constexpr auto fields = std::tuple{
        Field<&VideoFrame::timestamp>{1, "timestamp"},
        Field<&VideoFrame::display_id>{2, "display_id"},
        Field<&VideoFrame::sequence>{3, "sequence"},
        OneofMember<&VideoFrame::encoding, RawFrame>{10, "encoding"},   // raw
        OneofMember<&VideoFrame::encoding, Encoded1>{11, "encoding"},   // encoded1
        OneofMember<&VideoFrame::encoding, Encoded2>{12, "encoding"},   // encoded2
        OneofMember<&VideoFrame::encoding, Encoded3>{13, "encoding"},   // encoded3
    };
};

template <>
struct Of<VideoAck> {
    static constexpr std::string_view name = "VideoAck";
    // The numbering does not follow VideoFrame, where timestamp is 1 and sequence is 3. Here
    // sequence is 1 and timestamp is 2.
    static constexpr auto fields = std::tuple{
        Field<&VideoAck::sequence>{1, "sequence"},
        Field<&VideoAck::timestamp>{2, "timestamp"},
    };
};

template <>
struct Of<CursorShape> {
    static constexpr std::string_view name = "CursorShape";
    // A table relates no field to another: whether data has the size that width and height imply
    // is for the code using the shape to check.
    static constexpr auto fields = std::tuple{
        Field<&CursorShape::id>{1, "id"},
        Field<&CursorShape::hotspot_x>{2, "hotspot_x"},
        Field<&CursorShape::hotspot_y>{3, "hotspot_y"},
        Field<&CursorShape::width>{4, "width"},
        Field<&CursorShape::height>{5, "height"},
        Field<&CursorShape::data>{6, "data"},
    };
};

template <>
struct Of<CursorPosition> {
    static constexpr std::string_view name = "CursorPosition";
    static constexpr auto fields = std::tuple{
        Field<&CursorPosition::x>{1, "x"},
        Field<&CursorPosition::y>{2, "y"},
        Field<&CursorPosition::visible>{3, "visible"},
    };
};

template <>
struct Of<MouseButtons> {
    static constexpr std::string_view name = "MouseButtons";
    // Each button has a field number of its own rather than a bit in a shared mask, so a further
    // button takes a new number and leaves these unchanged.
    static constexpr auto fields = std::tuple{
        Field<&MouseButtons::left>{1, "left"},
        Field<&MouseButtons::right>{2, "right"},
        Field<&MouseButtons::middle>{3, "middle"},
        Field<&MouseButtons::x1>{4, "x1"},
        Field<&MouseButtons::x2>{5, "x2"},
    };
};

template <>
struct Of<MouseEvent> {
    static constexpr std::string_view name = "MouseEvent";
    static constexpr auto fields = std::tuple{
        Field<&MouseEvent::x>{1, "x"},
        Field<&MouseEvent::y>{2, "y"},
        Field<&MouseEvent::buttons>{3, "buttons"},
        Field<&MouseEvent::wheel_delta_x>{4, "wheel_delta_x"},
        Field<&MouseEvent::wheel_delta_y>{5, "wheel_delta_y"},
        Field<&MouseEvent::event_type>{6, "event_type"},
    };
};

template <>
struct Of<Modifiers> {
    static constexpr std::string_view name = "Modifiers";
    static constexpr auto fields = std::tuple{
        Field<&Modifiers::ctrl>{1, "ctrl"},
        Field<&Modifiers::alt>{2, "alt"},
        Field<&Modifiers::shift>{3, "shift"},
        Field<&Modifiers::meta>{4, "meta"},
        Field<&Modifiers::caps_lock>{5, "caps_lock"},
        Field<&Modifiers::num_lock>{6, "num_lock"},
    };
};

template <>
struct Of<KeyEvent> {
    static constexpr std::string_view name = "KeyEvent";
    // These are plain fields, not a oneof, so vk_code, scan_code and unicode can all be present in
    // one event.
    static constexpr auto fields = std::tuple{
        Field<&KeyEvent::down>{1, "down"},
        Field<&KeyEvent::key_type>{2, "key_type"},
        Field<&KeyEvent::vk_code>{3, "vk_code"},
        Field<&KeyEvent::scan_code>{4, "scan_code"},
        Field<&KeyEvent::unicode>{5, "unicode"},
        Field<&KeyEvent::modifiers>{6, "modifiers"},
    };
};

template <>
struct Of<SpecialKeyEvent> {
    static constexpr std::string_view name = "SpecialKeyEvent";
    static constexpr auto fields = std::tuple{
        Field<&SpecialKeyEvent::key>{1, "key"},
    };
};

template <>
struct Of<ClipboardData> {
    static constexpr std::string_view name = "ClipboardData";
    static constexpr auto fields = std::tuple{
        Field<&ClipboardData::format>{1, "format"},
        Field<&ClipboardData::data>{2, "data"},
        Field<&ClipboardData::mime_type>{3, "mime_type"},
    };
};

// The outermost message, whose entries all belong to the one oneof. Each alternative type occurs
// once, so a type identifies its entry just as a number does. A new payload needs its own table,
// an alternative in the variant and an unused number here.
template <>
struct Of<Message> {
    static constexpr std::string_view name = "Message";
    // Numbers up to 15 fit a one-byte key: 15 with the length-delimited type gives (15 << 3) | 2 =
    // 122, below 0x80. From 16 on, the key takes two bytes, as (16 << 3) | 2 = 130 shows, and the
    // reader decodes it on its slow path.
    static constexpr auto fields = std::tuple{
        OneofMember<&Message::payload, SessionRequest>{1, "payload"},
        OneofMember<&Message::payload, SessionResponse>{2, "payload"},
        OneofMember<&Message::payload, VideoFrame>{10, "payload"},
        OneofMember<&Message::payload, VideoAck>{11, "payload"},
        OneofMember<&Message::payload, SwitchDisplay>{12, "payload"},
        OneofMember<&Message::payload, CursorShape>{15, "payload"},
        OneofMember<&Message::payload, CursorPosition>{16, "payload"},
        OneofMember<&Message::payload, MouseEvent>{20, "payload"},
        OneofMember<&Message::payload, KeyEvent>{21, "payload"},
        OneofMember<&Message::payload, SpecialKeyEvent>{22, "payload"},
        OneofMember<&Message::payload, ClipboardData>{30, "payload"},
        OneofMember<&Message::payload, Empty>{31, "payload"},
        OneofMember<&Message::payload, QualitySettings>{40, "payload"},
        OneofMember<&Message::payload, LatencyReport>{41, "payload"},
        OneofMember<&Message::payload, Heartbeat>{50, "payload"},
        OneofMember<&Message::payload, HeartbeatAck>{51, "payload"},
        OneofMember<&Message::payload, Disconnect>{52, "payload"},
        OneofMember<&Message::payload, StartStream>{53, "payload"},
        OneofMember<&Message::payload, StopStream>{54, "payload"},
        OneofMember<&Message::payload, AgentStatus>{55, "payload"},
        OneofMember<&Message::payload, ChatMessage>{60, "payload"},
    };
};

}  // namespace ostrivo::proto::schema
