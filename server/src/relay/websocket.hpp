#pragma once
// What both WebSocket endpoints share: the stream type and its limits, the hand-over
// from the HTTP layer, and reading one message.

#include "http/reply.hpp"
#include "relay/lifecycle.hpp"
#include "relay/peer_socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ostrivo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Over a plain socket: the WebSocket layer keeps its own handshake timer, and an idle
// connection needs none of the per-operation timers of beast::tcp_stream.
using WebSocket = websocket::stream<PeerSocket>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
// A larger incoming frame ends the connection with an error; outgoing messages are
// split into frames of at most this size.
inline constexpr std::size_t max_frame_bytes = 16 * 1024 * 1024;

// Starts the work of one upgraded connection, on the connection's worker; the
// connection is enrolled for shutdown from the hand-over on.
using ConnectionTask = std::function<void(std::shared_ptr<WebSocket>, Shutdown::Enrolment)>;

// Moves the connection onto `worker`, answers 101 and runs `task` there, with the
// lifecycle's idle timeout in force. When the switch never completes, nothing further
// happens.
http::UpgradeHandler accept_then(asio::io_context::executor_type worker, const Lifecycle& lifecycle,
                                 ConnectionTask task);

// The idle timeout in force on a connection; zero for none.
std::chrono::seconds idle_timeout(WebSocket& socket);

// Queues the Close frame, the last thing the connection sends; from then on the
// connection ends at most close_timeout later, whatever the peer does.
void close(WebSocket& socket, CloseStatus status);

// What every WebSocket gets when the server shuts down.
CloseStatus going_away();

// Queues `message` behind whatever the connection sends already.
template <class Token>
auto async_send(WebSocket& socket, OutMessage message, Token&& token) {
    return socket.next_layer().async_send(std::move(message), std::forward<Token>(token));
}

struct Received {
    enum class Kind {
        binary,     // `message` holds the payload
        other,      // a text message: nothing to do
        closed,     // the peer sent a Close frame
        ended,      // the connection ended without a Close frame
        timed_out,  // nothing arrived within the idle timeout; the connection is closed
        failed,     // the WebSocket layer reported `error`
    };
    Kind kind;
    beast::error_code error;
};

// What one read of the current message came to. A read into an empty buffer waits for
// the next frame header and takes none of the frame's bytes.
struct Piece {
    Received status;  // Kind::binary or Kind::other while the message is read
    std::size_t bytes = 0;
    bool message_done = false;
};
Piece piece_read(const WebSocket& socket, beast::error_code ec, std::size_t bytes);

// The UTF-8 check of a text frame does pointer arithmetic on the buffer's address
// even when nothing is to be read into it: an empty buffer must not be null.
asio::mutable_buffer never_null(asio::mutable_buffer into);

// Reads the next message into `message` (replacing what it held). Until the message's
// first frame header arrives no buffer is held, so an idle connection costs none; then
// the buffer is sized to what the frame header announces and the frame's bytes are read
// straight into place (with session::FrameBytes, nothing is zeroed beforehand).
//
// An operation rather than a coroutine: its state rides along with the pending read,
// so a connection waiting for its next message keeps no coroutine frame for it, and the
// reads of one message resume the caller only once, at the end.
template <class Allocator>
class ReadMessage {
public:
    ReadMessage(WebSocket& socket, std::vector<std::uint8_t, Allocator>& message)
        : socket_(&socket), message_(&message) {}

    template <class Self>
    void operator()(Self& self) {
        message_->clear();
        read(self);
    }

    template <class Self>
    void operator()(Self& self, beast::error_code ec, std::size_t bytes) {
        const auto piece = piece_read(*socket_, ec, bytes);
        message_->resize(filled_ + piece.bytes);
        const bool reading = piece.status.kind == Received::Kind::binary || piece.status.kind == Received::Kind::other;
        if (!reading || piece.message_done) return self.complete(piece.status);
        header_read_ = true;
        read(self);
    }

private:
    template <class Self>
    void read(Self& self) {
        auto& message = *message_;
        filled_ = message.size();
        std::size_t want = 0;
        if (header_read_) {  // the first read, into an empty buffer, waits for a frame header
            want = socket_->read_size_hint();  // the rest of the current frame
            if (message.capacity() - filled_ < want)
                message.reserve(std::max(filled_ + want, std::min(2 * message.capacity(), max_message_bytes)));
            message.resize(filled_ + want);
        }
        socket_->async_read_some(never_null(asio::buffer(message.data() + filled_, want)), std::move(self));
    }

    WebSocket* socket_;
    std::vector<std::uint8_t, Allocator>* message_;
    std::size_t filled_ = 0;
    bool header_read_ = false;
};

// Completes with what the reads came to, on the connection's worker; a coroutine awaits
// it unless another completion token is given.
template <class Allocator, class ReadToken = const asio::use_awaitable_t<>&>
auto read_message(WebSocket& socket, std::vector<std::uint8_t, Allocator>& message,
                  ReadToken&& token = asio::use_awaitable) {
    return asio::async_compose<ReadToken, void(Received)>(ReadMessage<Allocator>(socket, message), token, socket);
}

}  // namespace ostrivo::relay
