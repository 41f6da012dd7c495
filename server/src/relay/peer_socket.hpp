#pragma once
// The connection under a relay WebSocket. It adds what the WebSocket layer lacks:
// a limit on the size of each incoming frame, enforced from the frame's header before
// any of its payload is read, a message written with one system call rather than one
// per 64 KiB, a server-side close that does not wait for the peer, and the idle watch,
// which its reads keep informed.

#include "relay/idle_watch.hpp"
#include "tls/stream.hpp"

#include <boost/asio/any_completion_handler.hpp>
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
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrivo::relay {

namespace asio = boost::asio;

// What the peer's bytes violated.
enum class PeerError { frame_too_big = 1 };
const boost::system::error_category& peer_error_category();
inline boost::system::error_code make_error_code(PeerError error) {
    return {static_cast<int>(error), peer_error_category()};
}

// Follows the frame headers in a WebSocket byte stream, skipping payloads: on the way
// in, so that a frame announced above the limit is refused from its header alone; on
// the way out, to know where a frame ends and whether a Close frame went out.
class FrameHeaderWatch {
public:
    explicit FrameHeaderWatch(std::uint64_t max_payload) : max_payload_(max_payload) {}

    // Follows `size` more bytes of the stream; false once a header announced too much.
    bool follow(const std::uint8_t* bytes, std::size_t size);

    // Follows the first `size` bytes of `buffers`.
    template <class Buffers>
    bool follow_buffers(const Buffers& buffers, std::size_t size) {
        for (auto it = asio::buffer_sequence_begin(buffers); size > 0 && it != asio::buffer_sequence_end(buffers);
             ++it) {
            const asio::const_buffer piece(*it);
            const auto take = std::min(size, piece.size());
            if (!follow(static_cast<const std::uint8_t*>(piece.data()), take)) return false;
            size -= take;
        }
        return true;
    }

    // Every frame begun has ended.
    bool between_frames() const { return header_size_ == 0 && payload_left_ == 0; }
    bool saw_close() const { return saw_close_; }

private:
    std::uint64_t max_payload_;
    std::uint64_t payload_left_ = 0;
    std::array<std::uint8_t, 14> header_{};  // the longest header: 2 + 8 length + 4 mask
    std::size_t header_size_ = 0;
    bool saw_close_ = false;
};

// Runs `after` on the outcome of an operation (it may turn success into an error),
// then completes the waiting handler. Whatever is associated with that handler
// (executor, allocator, cancellation) stays associated: this adds no work of its own.
template <class Handler, class After>
struct Then {
    Handler handler;
    After after;

    void operator()(boost::system::error_code ec, std::size_t size) {
        after(ec, size);
        std::move(handler)(ec, size);
    }
};

template <class Handler, class After>
Then<std::decay_t<Handler>, After> then(Handler&& handler, After after) {
    return {std::forward<Handler>(handler), std::move(after)};
}

// Plain TCP or TLS, as the connection was accepted.
using Transport = tls::SocketStream;

// The connection under a relay WebSocket. Reads fail with PeerError::frame_too_big as
// soon as the bytes read hold the header of an oversized frame.
//
// Two writers share it: the WebSocket layer (its pongs, pings and Close frames, and
// every message on an agent's connection) and async_write_message, which writes a whole
// binary message with one gathered write where the WebSocket layer would make a system
// call per 64 KiB. Each waits for the other to finish: a frame of one never lands
// inside a frame of the other, and no message follows a Close frame. Both run on the
// connection's worker.
class PeerSocket : public Transport {
public:
    using WriteHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    PeerSocket(Transport transport, std::uint64_t max_frame_payload)
        : Transport(std::move(transport)), watch_(max_frame_payload), sent_(UINT64_MAX), max_frame_(max_frame_payload) {}

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                Transport::async_read_some(buffers, then(std::move(handler), [this, buffers](auto& ec, std::size_t size) {
                                            if (size > 0 && idle_watch_.watching()) idle_watch_.heard();
                                            if (!ec && !watch_.follow_buffers(buffers, size)) ec = PeerError::frame_too_big;
                                        }));
            },
            token, buffers);
    }

    // Whether the peer has gone silent; every read that brings bytes counts.
    IdleWatch& idle_watch() { return idle_watch_; }
    const IdleWatch& idle_watch() const { return idle_watch_; }

    // From now on the WebSocket layer writes frames: its answer to the upgrade request
    // has gone out.
    void frames_begin() { framing_ = true; }

    // The WebSocket layer's writes.
    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                if (message_writing_) {
                    // Emplaced, never assigned: Boost 1.81's move assignment of the handler recurses.
                    messages_->parked_layer_write.emplace(
                        std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                                        asio::buffer_sequence_end(buffers)),
                        WriteHandler(std::move(handler)));
                    return;
                }
                write_for_layer(buffers, std::move(handler));
            },
            token, buffers);
    }

    // Writes `payload` as one binary message, in frames of at most the frame limit;
    // completes with the payload's size. Fails with websocket::error::closed once a
    // Close frame has gone out. One message at a time.
    template <class WriteToken>
    auto async_write_message(asio::const_buffer payload, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer payload) {
                if (!messages_) messages_ = std::make_unique<MessageWrites>();
                messages_->parked_message.emplace(payload, WriteHandler(std::move(handler)));
                start_parked_message();
            },
            token, payload);
    }

private:
    struct LayerWrite {
        LayerWrite(std::vector<asio::const_buffer> buffers, WriteHandler handler)
            : buffers(std::move(buffers)), handler(std::move(handler)) {}
        std::vector<asio::const_buffer> buffers;
        WriteHandler handler;
    };
    struct Message {
        Message(asio::const_buffer payload, WriteHandler handler) : payload(payload), handler(std::move(handler)) {}
        asio::const_buffer payload;
        WriteHandler handler;
    };

    template <class ConstBuffers, class Handler>
    void write_for_layer(const ConstBuffers& buffers, Handler&& handler) {
        layer_writing_ = true;
        Transport::async_write_some(buffers, then(std::forward<Handler>(handler), [this, buffers](auto&, std::size_t size) {
                                     if (framing_) sent_.follow_buffers(buffers, size);
                                     layer_writing_ = false;
                                     start_parked_message();
                                 }));
    }

    // Starts the waiting message, if any, unless the WebSocket layer is in the middle
    // of a frame.
    void start_parked_message();

    IdleWatch idle_watch_;
    FrameHeaderWatch watch_;  // what the peer sends
    FrameHeaderWatch sent_;   // what the WebSocket layer wrote
    std::uint64_t max_frame_;
    bool framing_ = false;
    bool layer_writing_ = false;
    bool message_writing_ = false;
    // What whole-message writes need, made with the first: an agent's connection,
    // where only the WebSocket layer writes, never has one.
    struct MessageWrites {
        std::optional<LayerWrite> parked_layer_write;
        std::optional<Message> parked_message;
        std::vector<std::uint8_t> headers;       // of the message being written
        std::vector<asio::const_buffer> gather;  // its headers and payload pieces
    };
    std::unique_ptr<MessageWrites> messages_;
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

template <template <class, class> class Associator, class Handler, class After, class DefaultCandidate>
struct boost::asio::associator<Associator, ostrivo::relay::Then<Handler, After>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static auto get(const ostrivo::relay::Then<Handler, After>& then) noexcept {
        return Associator<Handler, DefaultCandidate>::get(then.handler);
    }
    static auto get(const ostrivo::relay::Then<Handler, After>& then, const DefaultCandidate& candidate) noexcept {
        return Associator<Handler, DefaultCandidate>::get(then.handler, candidate);
    }
};
