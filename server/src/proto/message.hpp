// The messages that agents, viewers and the server exchange: one encoded
// `Message` per binary WebSocket message, proto3 binary format.
//
// decode() builds owning values; inspect() is the relay's hot path: it
// validates exactly like decode() but allocates nothing on success and only
// hands out views into the received bytes. encode() writes fields in
// ascending number order, omitting scalars equal to their default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrivo::proto {

using Bytes = std::vector<std::uint8_t>;

// ---- Session, control, status and chat messages ----

struct SessionRequest {
    std::string agent_id;
    std::string session_token;
    std::int32_t session_type = 0;
    std::string client_version;
    bool operator==(const SessionRequest&) const = default;
};

struct Display {
    std::int32_t id = 0;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool is_primary = false;
    bool operator==(const Display&) const = default;
};

struct DisplayInfo {
    std::vector<Display> displays;
    std::int32_t primary_display = 0;
    bool operator==(const DisplayInfo&) const = default;
};

struct SessionResponse {
    bool success = false;
    std::string session_id;
    std::string error;
    std::optional<DisplayInfo> display_info;
    bool operator==(const SessionResponse&) const = default;
};

struct SwitchDisplay {
    std::int32_t display_id = 0;
    bool operator==(const SwitchDisplay&) const = default;
};

struct QualitySettings {
    std::int32_t preset = 0;
    std::int32_t custom_fps = 0;
    std::int32_t custom_bitrate = 0;
    std::int32_t codec = 0;
    bool operator==(const QualitySettings&) const = default;
};

struct LatencyReport {
    std::int64_t rtt_ms = 0;
    std::int32_t fps = 0;
    std::int32_t bitrate_kbps = 0;
    bool operator==(const LatencyReport&) const = default;
};

struct Heartbeat {
    std::int64_t timestamp = 0;
    bool operator==(const Heartbeat&) const = default;
};

struct HeartbeatAck {
    std::int64_t client_timestamp = 0;
    std::int64_t server_timestamp = 0;
    bool operator==(const HeartbeatAck&) const = default;
};

struct Disconnect {
    std::string reason;
    bool operator==(const Disconnect&) const = default;
};

struct StartStream {
    std::string viewer_id;
    std::int32_t display_id = 0;
    bool operator==(const StartStream&) const = default;
};

struct StopStream {
    std::string viewer_id;
    bool operator==(const StopStream&) const = default;
};

struct AgentStatus {
    std::string hostname;
    std::string os_version;
    bool is_elevated = false;
    std::int64_t uptime_secs = 0;
    std::int32_t display_count = 0;
    bool is_streaming = false;
    bool operator==(const AgentStatus&) const = default;
};

struct ChatMessage {
    std::string id;
    std::string sender;
    std::string content;
    std::int64_t timestamp = 0;
    bool operator==(const ChatMessage&) const = default;
};

// Carries nothing; fields found inside it on the wire are skipped.
struct Empty {
    bool operator==(const Empty&) const = default;
};

// ---- Media and input messages ----

struct DirtyRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const DirtyRect&) const = default;
};

struct RawFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    Bytes data;
    bool compressed = false;
    std::vector<DirtyRect> dirty_rects;
    bool is_keyframe = false;
    bool operator==(const RawFrame&) const = default;
};

struct EncodedFrame {
    Bytes data;
    bool keyframe = false;
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    bool operator==(const EncodedFrame&) const = default;
};

// The three EncodedFrame members of VideoFrame's `encoding` differ only by
// field number; these wrappers keep them apart in the variant.
struct Encoded1 {
    EncodedFrame frame;
    bool operator==(const Encoded1&) const = default;
};
struct Encoded2 {
    EncodedFrame frame;
    bool operator==(const Encoded2&) const = default;
};
struct Encoded3 {
    EncodedFrame frame;
    bool operator==(const Encoded3&) const = default;
};

// monostate: no `encoding` member.
using VideoEncoding = std::variant<std::monostate, RawFrame, Encoded1, Encoded2, Encoded3>;

struct VideoFrame {
    std::int64_t timestamp = 0;
    std::int32_t display_id = 0;
    std::int32_t sequence = 0;
    VideoEncoding encoding;
    bool operator==(const VideoFrame&) const = default;
};

struct VideoAck {
    std::int32_t sequence = 0;
    std::int64_t timestamp = 0;
    bool operator==(const VideoAck&) const = default;
};

struct CursorShape {
    std::int64_t id = 0;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Bytes data;
    bool operator==(const CursorShape&) const = default;
};

struct CursorPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    bool operator==(const CursorPosition&) const = default;
};

struct MouseButtons {
    bool left = false;
    bool right = false;
    bool middle = false;
    bool x1 = false;
    bool x2 = false;
    bool operator==(const MouseButtons&) const = default;
};

struct MouseEvent {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<MouseButtons> buttons;
    std::int32_t wheel_delta_x = 0;
    std::int32_t wheel_delta_y = 0;
    std::int32_t event_type = 0;
    bool operator==(const MouseEvent&) const = default;
};

struct Modifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
    bool caps_lock = false;
    bool num_lock = false;
    bool operator==(const Modifiers&) const = default;
};

struct KeyEvent {
    bool down = false;
    std::int32_t key_type = 0;
    std::uint32_t vk_code = 0;
    std::uint32_t scan_code = 0;
    std::string unicode;
    std::optional<Modifiers> modifiers;
    bool operator==(const KeyEvent&) const = default;
};

struct SpecialKeyEvent {
    std::int32_t key = 0;
    bool operator==(const SpecialKeyEvent&) const = default;
};

struct ClipboardData {
    std::int32_t format = 0;
    Bytes data;
    std::string mime_type;
    bool operator==(const ClipboardData&) const = default;
};

// ---- The envelope ----

// The `payload` oneof: monostate for "no payload", then the members in
// field-number order. PayloadKind follows the same order, so
// static_cast<PayloadKind>(payload.index()) names the member held.
using Payload = std::variant<std::monostate,
                             SessionRequest,   // 1
                             SessionResponse,  // 2
                             VideoFrame,       // 10
                             VideoAck,         // 11
                             SwitchDisplay,    // 12
                             CursorShape,      // 15
                             CursorPosition,   // 16
                             MouseEvent,       // 20
                             KeyEvent,         // 21
                             SpecialKeyEvent,  // 22
                             ClipboardData,    // 30
                             Empty,            // 31
                             QualitySettings,  // 40
                             LatencyReport,    // 41
                             Heartbeat,        // 50
                             HeartbeatAck,     // 51
                             Disconnect,       // 52
                             StartStream,      // 53
                             StopStream,       // 54
                             AgentStatus,      // 55
                             ChatMessage>;     // 60

enum class PayloadKind {
    none,
    session_request,
    session_response,
    video_frame,
    video_ack,
    switch_display,
    cursor_shape,
    cursor_position,
    mouse_event,
    key_event,
    special_key_event,
    clipboard_data,
    empty,
    quality_settings,
    latency_report,
    heartbeat,
    heartbeat_ack,
    disconnect,
    start_stream,
    stop_stream,
    agent_status,
    chat_message,
};

struct Message {
    Payload payload;
    bool operator==(const Message&) const = default;
};

inline PayloadKind payload_kind(const Message& message) {
    return static_cast<PayloadKind>(message.payload.index());
}

// The member name as written in the schema ("video_frame"); "none" for none.
std::string_view payload_kind_name(PayloadKind kind);

// ---- Decoding ----

// Where a decode failed: a schema message name and one of its field names.
struct FieldRef {
    std::string_view message;
    std::string_view field;
    bool operator==(const FieldRef&) const = default;
};

class DecodeError {
public:
    explicit DecodeError(std::string description) : description_(std::move(description)) {}

    // Called while unwinding, so the innermost field comes first.
    void push(FieldRef where) { fields_.push_back(where); }

    const std::string& description() const { return description_; }
    const std::vector<FieldRef>& fields() const { return fields_; }

    // "failed to decode Protobuf message: " + "Msg.field: " per pair + description.
    std::string text() const;

    bool operator==(const DecodeError&) const = default;

private:
    std::string description_;
    std::vector<FieldRef> fields_;
};

template <class T>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(DecodeError error) : state_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return state_.index() == 0; }

    T& operator*() { return std::get<0>(state_); }
    const T& operator*() const { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    const DecodeError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, DecodeError> state_;
};

// Decodes one whole encoded Message into owning values.
Result<Message> decode(std::span<const std::uint8_t> bytes);

// AgentStatus fields as views into the inspected bytes.
struct AgentStatusView {
    std::string_view hostname;
    std::string_view os_version;
    bool is_elevated = false;
    std::int64_t uptime_secs = 0;
    std::int32_t display_count = 0;
    bool is_streaming = false;
};

// What the relay needs to know about a received message. The views point
// into the inspected bytes and are only meaningful for the matching kind.
struct Inspection {
    PayloadKind kind = PayloadKind::none;
    std::string_view chat_content;   // kind == chat_message
    AgentStatusView agent_status;    // kind == agent_status
};

// Validates exactly like decode() (same successes, failures and texts), but
// allocates only on failure and never copies byte or string fields.
Result<Inspection> inspect(std::span<const std::uint8_t> bytes);

// ---- Encoding ----

// Appends the encoding of `message` to `out`. No payload: nothing appended.
void encode(const Message& message, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const Message& message);

}  // namespace ostrivo::proto
