/*
 * Renders decode errors and payload kinds as text for people to read.
 */
#include "proto/message.hpp"

#include <array>

namespace ostrivo::proto {

std::string DecodeError::text() const {
    std::string text = "failed to decode Protobuf message: ";
    // Pairs print in stored order, so the innermost field comes first and the outermost stands
    // next to the description.
    for (const FieldRef& where : fields_) {
        text += where.message;
        text += '.';
        text += where.field;
        text += ": ";
    }
    text += description_;
    return text;
}

std::string_view payload_kind_name(PayloadKind kind) {
    // Order must follow Payload; surplus names fail to compile, but a shortfall leaves empty names
    // at the end.
    static constexpr std::array<std::string_view, std::variant_size_v<Payload>> names{
        "none",          "session_request", "session_response",  "video_frame",     "video_ack",
        "switch_display", "cursor_shape",   "cursor_position",   "mouse_event",     "key_event",
        "special_key_event", "clipboard_data", "empty",          "quality_settings", "latency_report",
        "heartbeat",     "heartbeat_ack",   "disconnect",        "start_stream",    "stop_stream",
        "agent_status",  "chat_message",
    };
    // A value outside the enumeration throws std::out_of_range.
    return names.at(static_cast<std::size_t>(kind));
}

}  // namespace ostrivo::proto
