#include "messages.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace ostrivo::e2e {

Bytes encode(proto::Payload payload) { return proto::encode(proto::Message{std::move(payload)}); }

Bytes patterned_frame(std::int32_t sequence, std::size_t size) {
    proto::VideoFrame video;
    video.sequence = sequence;
    proto::RawFrame raw;
    raw.width = 640;
    raw.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) raw.data[i] = static_cast<std::uint8_t>(i * 31 + sequence);
    video.encoding = raw;
    return encode(video);
}

Bytes chat(const std::string& content) {
    proto::ChatMessage message;
    message.content = content;
    return encode(message);
}

Bytes mouse(std::int32_t x) {
    proto::MouseEvent event;
    event.x = x;
    return encode(event);
}

Bytes key(std::uint32_t code) {
    proto::KeyEvent event;
    event.vk_code = code;
    event.down = true;
    return encode(event);
}

proto::Message decoded(const Bytes& bytes) {
    auto message = proto::decode(bytes);
    EXPECT_TRUE(message) << (message ? "" : message.error().text());
    return message ? *message : proto::Message{};
}

}  // namespace ostrivo::e2e
