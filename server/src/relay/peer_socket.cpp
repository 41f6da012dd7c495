#include "relay/peer_socket.hpp"

#include <algorithm>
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
        if (length > max_payload_) return false;
        payload_left_ = length;
    }
    return true;
}

void teardown(boost::beast::role_type, PeerSocket& socket, boost::system::error_code& ec) {
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ec);
}

}  // namespace ostrivo::relay
