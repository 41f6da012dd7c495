#include "relay/peer_socket.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace ostrivo::relay {

const boost::system::error_category& peer_error_category() {
    static const struct : boost::system::error_category {
        const char* name() const noexcept override { return "ostrivo.peer"; }
        std::string message(int value) const override {
            switch (static_cast<PeerError>(value)) {
                case PeerError::frame_too_big:
                    return "The WebSocket frame exceeded the frame size limit";
            }
            return "unknown peer error";
        }
    } category;
    return category;
}

bool FrameHeaderWatch::follow(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        if (payload_left_ > 0) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
            bytes += skip;
            size -= skip;
            payload_left_ -= skip;
            continue;
        }
        header_[header_size_++] = *bytes++;
        --size;
        if (header_size_ < 2) continue;
        const std::uint8_t length7 = header_[1] & 0x7f;
        const std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const bool masked = (header_[1] & 0x80) != 0;
        if (header_size_ < 2 + length_bytes + (masked ? 4 : 0)) continue;
        std::uint64_t length = length7;
        if (length_bytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | header_[2 + i];
        }
        header_size_ = 0;
        if ((header_[0] & 0x0f) == 0x8) saw_close_ = true;
        if (length > max_payload_) return false;
        payload_left_ = length;
    }
    return true;
}

void PeerSocket::start_parked_message() {
    if (!messages_ || !messages_->parked_message || message_writing_ || layer_writing_ || !sent_.between_frames())
        return;
    auto message = std::move(*messages_->parked_message);
    messages_->parked_message.reset();
    if (sent_.saw_close()) {
        asio::post(get_executor(), [handler = std::move(message.handler)]() mutable {
            std::move(handler)(boost::beast::websocket::error::closed, 0);
        });
        return;
    }

    message_writing_ = true;
    const auto* payload = static_cast<const std::uint8_t*>(message.payload.data());
    const std::size_t size = message.payload.size();
    const std::size_t frames = std::max<std::size_t>(1, (size + max_frame_ - 1) / max_frame_);
    constexpr std::size_t longest_header = 10;  // 2 + 8 length bytes; a server does not mask
    auto& headers = messages_->headers;
    auto& gather = messages_->gather;
    headers.resize(frames * longest_header);
    gather.clear();
    for (std::size_t frame = 0, offset = 0; frame < frames; ++frame) {
        const std::size_t length = std::min<std::size_t>(size - offset, max_frame_);
        std::uint8_t* header = headers.data() + frame * longest_header;
        const bool last = frame + 1 == frames;
        header[0] = static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (frame == 0 ? 0x2 : 0x0));  // binary, continued
        std::size_t header_size = 2;
        if (length < 126) {
            header[1] = static_cast<std::uint8_t>(length);
        } else if (length <= 0xffff) {
            header[1] = 126;
            header[2] = static_cast<std::uint8_t>(length >> 8);
            header[3] = static_cast<std::uint8_t>(length);
            header_size = 4;
        } else {
            header[1] = 127;
            for (std::size_t i = 0; i < 8; ++i)
                header[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
            header_size = 10;
        }
        gather.emplace_back(header, header_size);
        if (length > 0) gather.emplace_back(payload + offset, length);
        offset += length;
    }

    // Unlike asio::transfer_all, which hands the socket at most 64 KiB per call.
    const auto everything = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    };
    asio::async_write(static_cast<Transport&>(*this), gather, everything,
                      then(std::move(message.handler), [this, size](boost::system::error_code& ec, std::size_t& written) {
                          if (!ec) written = size;
                          message_writing_ = false;
                          auto& waiting = messages_->parked_layer_write;
                          if (!waiting) return;
                          auto parked = std::move(*waiting);
                          waiting.reset();
                          write_for_layer(parked.buffers, std::move(parked.handler));
                      }));
}

void teardown(boost::beast::role_type, PeerSocket& socket, boost::system::error_code& ec) {
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ec);
}

}  // namespace ostrivo::relay
