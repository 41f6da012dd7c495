#pragma once
// The connection under a relay WebSocket. It adds what the WebSocket layer lacks:
// a limit on the size of each incoming frame, enforced from the frame's header before
// any of its payload is read, and a server-side close that does not wait for the peer.

#include "tls/stream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ostrivo::relay {

namespace asio = boost::asio;

// What the peer's bytes violated.
enum class PeerError { frame_too_big = 1 };
const boost::system::error_category& peer_error_category();
inline boost::system::error_code make_error_code(PeerError error) {
    return {static_cast<int>(error), peer_error_category()};
}

// Follows the frame headers in the byte stream a peer sends, skipping payloads, so that
// a frame announced above the limit is refused from its header alone.
class FrameHeaderWatch {
public:
    explicit FrameHeaderWatch(std::uint64_t max_payload) : max_payload_(max_payload) {}

    // Follows `size` more bytes of the stream; false once a header announced too much.
    bool follow(const std::uint8_t* bytes, std::size_t size);

private:
    std::uint64_t max_payload_;
    std::uint64_t payload_left_ = 0;
    std::array<std::uint8_t, 14> header_{};  // the longest header: 2 + 8 length + 4 mask
    std::size_t header_size_ = 0;
};

// Plain TCP or TLS, as the connection was accepted.
using Transport = tls::SocketStream;

class PeerSocket : public Transport {
public:
    PeerSocket(Transport transport, std::uint64_t max_frame_payload)
        : Transport(std::move(transport)), watch_(max_frame_payload) {}

    // Reads like the transport, but fails with PeerError::frame_too_big as soon as
    // the bytes read hold the header of an oversized frame.
    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t size = 0) mutable {
                if (!started) {
                    started = true;
                    Transport::async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && !follow(buffers, size)) ec = PeerError::frame_too_big;
                self.complete(ec, size);
            },
            token, *this);
    }

private:
    template <class MutableBuffers>
    bool follow(const MutableBuffers& buffers, std::size_t size) {
        for (auto it = asio::buffer_sequence_begin(buffers); size > 0 && it != asio::buffer_sequence_end(buffers);
             ++it) {
            const asio::const_buffer piece(*it);
            const auto take = std::min(size, piece.size());
            if (!watch_.follow(static_cast<const std::uint8_t*>(piece.data()), take)) return false;
            size -= take;
        }
        return true;
    }

    FrameHeaderWatch watch_;
};

// The end of the closing handshake, found by the WebSocket layer through argument-
// dependent lookup. Once the Close frames are exchanged nothing more is owed to the
// peer, so the connection closes at once instead of waiting for the peer to close
// its side first: a peer that keeps its socket open cannot hold the connection.
void teardown(boost::beast::role_type role, PeerSocket& socket, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, PeerSocket& socket, TeardownHandler&& handler) {
    boost::system::error_code ec;
    teardown(role, socket, ec);
    asio::post(socket.get_executor(), boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), ec));
}

}  // namespace ostrivo::relay

template <>
struct boost::system::is_error_code_enum<ostrivo::relay::PeerError> : std::true_type {};
