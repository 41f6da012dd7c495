/*
 * Builds and reads messages that carry a send time and a sequence number through the server.
 * FrameTemplate encodes the unchanging payload once; for each frame, write_header() encodes a
 * small message without payload and puts a key and a length covering both parts in front.
 * peek_frame_stamp() reads the stamp back from the raw bytes, while mouse events go through the
 * full encoder and decoder. The split works only as long as the encoder writes the stamp before
 * the payload, which the constructor checks.
 */
#include "messages.hpp"

#include "proto/message.hpp"

#include <stdexcept>

namespace ostrivo::load {
namespace {

// The field number stands above three bits of wire type: 10 * 8 + 2 = 82, which fits into one
// varint byte.
constexpr std::uint64_t video_frame_key = (10 << 3) | 2;  // Message.video_frame, length-delimited
constexpr std::uint64_t timestamp_field = 1;                // VideoFrame.timestamp
constexpr std::uint64_t sequence_field = 3;                 // VideoFrame.sequence

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02.
void append_varint(std::uint64_t value, Bytes& out) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Takes the number off the front of `bytes`, which moves on even when the number turns out to be
// cut short. Gives nothing when the bytes run out or when ten of them pass without an end.
std::optional<std::uint64_t> take_varint(ByteView& bytes) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
        const auto byte = bytes.front();
        bytes = bytes.subspan(1);
        value |= std::uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
}

// The members of an encoded `video_frame` message: what follows its key and length.
ByteView video_frame_fields(const Bytes& message) {
    ByteView rest = message;
    const auto key = take_varint(rest);
    const auto length = take_varint(rest);
    // An empty optional differs from any number, so a key or length that could not be read is
    // refused here as well.
    if (key != video_frame_key || length != rest.size())
        throw std::logic_error("unexpected encoding of a video frame");
    // Points into `message`, which must outlive the result.
    return rest;
}

proto::Message stamped_frame(Stamp stamp, proto::VideoEncoding encoding) {
    return proto::Message{proto::VideoFrame{
        .timestamp = stamp.sent_ns, .display_id = 0, .sequence = stamp.sequence, .encoding = std::move(encoding)}};
}

}  // namespace

FrameTemplate::FrameTemplate(std::size_t payload_bytes) {
    proto::EncodedFrame payload;
    payload.data.resize(payload_bytes);
    // The filler depends only on the index, so templates of the same size have the same body.
    for (std::size_t i = 0; i < payload_bytes; ++i) payload.data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    payload.keyframe = true;
    // The zero stamp must add no bytes, or they would become part of body_ and the comparison
    // below would fail.
    const auto whole = proto::encode(stamped_frame({}, proto::Encoded1{payload}));
    const auto fields = video_frame_fields(whole);
    body_.assign(fields.begin(), fields.end());

    // The split must give exactly what the encoder gives for the whole message.
    const Stamp probe{.sent_ns = 1'700'000'000'123'456'789, .sequence = 300};
    Bytes assembled;
    // A sequence of 300 takes two varint bytes, so the check also covers a stamp longer than the
    // shortest one.
    write_header(probe, assembled);
    assembled.insert(assembled.end(), body_.begin(), body_.end());
    if (assembled != proto::encode(stamped_frame(probe, proto::Encoded1{std::move(payload)})))
        throw std::logic_error("stamped frame differs from the encoder's output");
}

void FrameTemplate::write_header(Stamp stamp, Bytes& header) const {
    const auto front = proto::encode(stamped_frame(stamp, std::monostate{}));
    const auto fields = video_frame_fields(front);
    header.clear();
    append_varint(video_frame_key, header);
    // The length counts the stamp's fields and the body, so the header is valid only with body()
    // sent right after it. 12 bytes of fields and a body of 65540 give 65552.
    append_varint(fields.size() + body_.size(), header);
    header.insert(header.end(), fields.begin(), fields.end());
}

std::optional<Stamp> peek_frame_stamp(ByteView message) {
    const auto key = take_varint(message);
    const auto length = take_varint(message);
    // The length must match the rest exactly, so a message cut short or followed by other bytes
    // has no stamp either.
    if (key != video_frame_key || length != message.size()) return std::nullopt;
    Stamp stamp;
    // The stamp's fields come first; the first length-delimited member is the payload.
    while (!message.empty()) {
        const auto field_key = take_varint(message);
        // Any wire type other than varint ends the scan, and what was read so far is the answer. A
        // field that is absent stays 0.
        if (!field_key || (*field_key & 7) != 0) break;
        const auto value = take_varint(message);
        if (!value) return std::nullopt;
        if (*field_key >> 3 == timestamp_field) stamp.sent_ns = static_cast<std::int64_t>(*value);
        if (*field_key >> 3 == sequence_field) stamp.sequence = static_cast<std::int32_t>(*value);
    }
    return stamp;
}

Bytes encode_stamped_mouse_event(Stamp stamp) {
    // Made unsigned so that the shift and the mask work on plain bits. The lower half may come out
    // negative as a 32-bit number; read_stamped_mouse_event() undoes that.
    const auto time = static_cast<std::uint64_t>(stamp.sent_ns);
    return proto::encode(proto::Message{proto::MouseEvent{
        .x = stamp.sequence,
        .y = 0,
        .buttons = std::nullopt,
        .wheel_delta_x = static_cast<std::int32_t>(time >> 32),
        .wheel_delta_y = static_cast<std::int32_t>(time & 0xffff'ffff),
        .event_type = 0,
    }});
}

Bytes encode_heartbeat(std::int64_t timestamp) {
    return proto::encode(proto::Message{proto::Heartbeat{.timestamp = timestamp}});
}

std::optional<Stamp> read_stamped_mouse_event(ByteView message) {
    const auto decoded = proto::decode(message);
    if (!decoded) return std::nullopt;
    const auto* event = std::get_if<proto::MouseEvent>(&decoded->payload);
    if (!event) return std::nullopt;
    // Each half becomes unsigned before it is widened. Otherwise a lower half of -1 would spread
    // its sign over the upper half instead of giving 0xFFFFFFFF.
    const auto time = (std::uint64_t(std::uint32_t(event->wheel_delta_x)) << 32) | std::uint32_t(event->wheel_delta_y);
    return Stamp{.sent_ns = static_cast<std::int64_t>(time), .sequence = event->x};
}

bool is_start_stream(ByteView message) {
    const auto inspected = proto::inspect(message);
    return inspected && inspected->kind == proto::PayloadKind::start_stream;
}

bool is_disconnect(ByteView message) {
    const auto inspected = proto::inspect(message);
    return inspected && inspected->kind == proto::PayloadKind::disconnect;
}

}  // namespace ostrivo::load
