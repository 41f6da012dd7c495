#pragma once
// The messages the load tool sends and recognises, built and checked with the
// server's own wire-protocol library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrivo::load {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// When and in which order a frame or an input event was sent.
struct Stamp {
    std::int64_t sent_ns = 0;  // steady clock of the tool's process
    std::int32_t sequence = 0;
};

// A `video_frame` message whose payload (`encoded1`) stays the same from frame to
// frame. Only the few bytes in front that carry the stamp are written per frame,
// so a large frame is never re-encoded or copied by the sender: the message is
// `header` followed by `body()`, exactly the bytes the encoder would produce.
class FrameTemplate {
public:
    explicit FrameTemplate(std::size_t payload_bytes);

    // Replaces `header` with the front of the message stamped `stamp`.
    void write_header(Stamp stamp, Bytes& header) const;
    ByteView body() const { return body_; }

private:
    Bytes body_;  // the `encoded1` member of VideoFrame, key and length included
};

// The stamp of a `video_frame` message, read from its first fields without
// looking at the payload; nothing for any other message.
std::optional<Stamp> peek_frame_stamp(ByteView message);

// A `mouse_event` carrying its stamp: the sequence in `x`, the send time split
// over the two wheel deltas.
Bytes encode_stamped_mouse_event(Stamp stamp);
std::optional<Stamp> read_stamped_mouse_event(ByteView message);

// A `heartbeat` message, as an idle agent sends now and then.
Bytes encode_heartbeat(std::int64_t timestamp);

bool is_start_stream(ByteView message);
bool is_disconnect(ByteView message);

}  // namespace ostrivo::load
