#pragma once
// The TCP socket under a relay WebSocket. It adds what the WebSocket layer lacks:
// a limit on the size of each incoming frame, enforced from the frame's header before
// any of its payload is read, and a server-side close that does not wait for the peer.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/associator.hpp>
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

// Completes a read of the peer's socket once the watch has followed the bytes read.
// Whatever is associated with the waiting handler (executor, allocator, cancellation)
// stays associated: this adds no work of its own to the read.
template <class MutableBuffers, class Handler>
struct WatchedRead {
    Handler handler;
    FrameHeaderWatch* watch;
    MutableBuffers buffers;

    void operator()(boost::system::error_code ec, std::size_t size) {
        if (!ec && !follow(size)) ec = PeerError::frame_too_big;
        std::move(handler)(ec, size);
    }

    bool follow(std::size_t size) const {
        for (auto it = asio::buffer_sequence_begin(buffers); size > 0 && it != asio::buffer_sequence_end(buffers);
             ++it) {
            const asio::const_buffer piece(*it);
            const auto take = std::min(size, piece.size());
            if (!watch->follow(static_cast<const std::uint8_t*>(piece.data()), take)) return false;
            size -= take;
        }
        return true;
    }
};

class PeerSocket : public asio::ip::tcp::socket {
public:
    PeerSocket(asio::ip::tcp::socket socket, std::uint64_t max_frame_payload)
        : asio::ip::tcp::socket(std::move(socket)), watch_(max_frame_payload) {}

    // Reads like the plain socket, but fails with PeerError::frame_too_big as soon as
    // the bytes read hold the header of an oversized frame.
    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                using Handler = std::decay_t<decltype(handler)>;
                asio::ip::tcp::socket::async_read_some(
                    buffers, WatchedRead<MutableBuffers, Handler>{std::move(handler), &watch_, buffers});
            },
            token, buffers);
    }

private:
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

template <template <class, class> class Associator, class MutableBuffers, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, ostrivo::relay::WatchedRead<MutableBuffers, Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static auto get(const ostrivo::relay::WatchedRead<MutableBuffers, Handler>& read) noexcept {
        return Associator<Handler, DefaultCandidate>::get(read.handler);
    }
    static auto get(const ostrivo::relay::WatchedRead<MutableBuffers, Handler>& read,
                    const DefaultCandidate& candidate) noexcept {
        return Associator<Handler, DefaultCandidate>::get(read.handler, candidate);
    }
};
