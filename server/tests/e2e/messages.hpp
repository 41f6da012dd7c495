#pragma once
// Agent and viewer messages as the end-to-end tests send them, encoded as on the wire.

#include "proto/message.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrivo::e2e {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(proto::Payload payload);

// A raw video frame whose bytes differ from one position to the next, so that a byte
// lost, repeated or moved on the way shows.
Bytes patterned_frame(std::int32_t sequence, std::size_t size);
Bytes chat(const std::string& content);
Bytes mouse(std::int32_t x);
// The key's press.
Bytes key(std::uint32_t code);

// The message, or an empty one and a failed expectation when the bytes do not decode.
proto::Message decoded(const Bytes& bytes);

}  // namespace ostrivo::e2e
