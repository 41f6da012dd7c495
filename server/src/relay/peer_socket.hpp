#pragma once
// The connection under a relay WebSocket, and its one writer.
//
// Reading: the WebSocket layer reads through it. It refuses an incoming frame above
// the frame limit from the frame's header, before any of its payload is read, and
// keeps the idle watch informed.
//
// Writing: everything that goes to the peer is an item in the connection's outbox,
// written whole and in order by one writer: messages (a shared frame buffer, written
// without a copy, or bytes of their own), pings, the WebSocket layer's own control
// frames (its pongs, its answer to the peer's Close) and the Close frame, always the
// last item. A message is written with one gathered write rather than one system call
// per 64 KiB. Nothing else writes to the transport.

#include "relay/idle_watch.hpp"
#include "tls/stream.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Follows the frame headers in the peer's WebSocket byte stream, skipping payloads, so
// that a frame announced above the limit is refused from its header alone.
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

private:
    std::uint64_t max_payload_;
    std::uint64_t payload_left_ = 0;
    std::array<std::uint8_t, 14> header_{};  // the longest header: 2 + 8 length + 4 mask
    std::size_t header_size_ = 0;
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

// A message's bytes: a buffer shared with other receivers, or its own. Binary unless
// made as text.
struct OutMessage {
    std::shared_ptr<const void> keep;  // holds `payload` until it is written
    asio::const_buffer payload;
    bool text = false;

    template <class Buffer>
    static OutMessage shared(std::shared_ptr<const Buffer> bytes) {
        const asio::const_buffer payload(bytes->data(), bytes->size());
        return {std::move(bytes), payload};
    }
    template <class Buffer>
    static OutMessage owned(Buffer bytes) {
        auto held = std::make_shared<const Buffer>(std::move(bytes));
        return shared(std::move(held));
    }
    // UTF-8 text, such as JSON.
    static OutMessage text_of(std::string text) {
        auto message = owned(std::move(text));
        message.text = true;
        return message;
    }
};

// A WebSocket Close frame's status; none sends a Close frame without one.
struct CloseStatus {
    std::optional<std::uint16_t> code;
    std::string reason;
};

class PeerSocket : public Transport {
public:
    using WriteHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Clock = std::chrono::steady_clock;

    PeerSocket(Transport transport, std::uint64_t max_frame_payload)
        : Transport(std::move(transport)), watch_(max_frame_payload), max_frame_(max_frame_payload) {}
    ~PeerSocket();

    // Who keeps the connection alive: a write under way holds it, so that the writer
    // never outlives the socket. Set once, right after the connection is made.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // How the writer learns that a write of the WebSocket layer is its Close frame:
    // the layer says it is closing before it writes one. Set with the owner.
    using ClosingProbe = bool (*)(const void* layer);
    void set_layer(const void* layer, ClosingProbe closing) {
        layer_ = layer;
        layer_closing_ = closing;
    }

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

    // The WebSocket layer's writes: the answer to the upgrade request, then its pongs
    // and its Close frame. Each is one item, completed when all of it is written.
    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                const bool closing = layer_closing_ && layer_closing_(layer_);
                enqueue(Item{.kind = closing ? Item::Kind::layer_close : Item::Kind::layer,
                             .layer = std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                                                      asio::buffer_sequence_end(buffers)),
                             .handler = WriteHandler(std::move(handler))});
            },
            token, buffers);
    }

    // Writes `message` as one message, in frames of at most the frame limit,
    // after everything queued before it; completes with the payload's size once it is
    // written. Fails with websocket::error::closed once a Close frame is queued.
    template <class WriteToken>
    auto async_send(OutMessage message, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, OutMessage message) {
                enqueue(Item{.kind = Item::Kind::message, .message = std::move(message),
                             .handler = WriteHandler(std::move(handler))});
            },
            token, std::move(message));
    }

    // Queues a ping, unless the connection is closing.
    void ping();

    // Queues the Close frame, the last item, and starts the close deadline: from now on
    // the connection ends at most `within` later, whatever the peer does. Later items
    // fail; a second close does nothing.
    void send_close(CloseStatus status, Clock::duration within);
    bool closing() const { return close_queued_; }
    // The close deadline cut the connection: whatever a read reports now, the peer is gone.
    bool cut() const { return cut_; }

    // Ends the connection now: TLS's close_notify where it can go out at once, then the
    // TCP connection. Pending reads and writes complete with errors.
    void end_now();

private:
    struct Item {
        enum class Kind : std::uint8_t { message, ping, close, layer, layer_close };
        Kind kind;
        OutMessage message;                     // message
        std::vector<asio::const_buffer> layer;  // layer, layer_close
        std::string close_payload;              // close
        WriteHandler handler;                   // may be empty
    };

    void enqueue(Item item);
    void write_next();
    void written(boost::system::error_code ec);
    // Completes `item` later, with `ec` and `size`.
    void complete_later(Item& item, boost::system::error_code ec, std::size_t size);
    void fail_queued(boost::system::error_code ec);
    void gather_message(const OutMessage& message);

    IdleWatch idle_watch_;
    FrameHeaderWatch watch_;  // what the peer sends
    std::uint64_t max_frame_;
    std::weak_ptr<void> owner_;
    const void* layer_ = nullptr;
    ClosingProbe layer_closing_ = nullptr;

    // The outbox: items from `head` on are still to be written; the one at `head` is
    // being written while `writing`. Made with the first item: an idle connection that
    // has sent nothing yet does not carry it.
    struct Outbox {
        std::vector<Item> queue;
        std::size_t head = 0;
        bool writing = false;
        boost::system::error_code broken;       // a write failed: so will every later one
        std::vector<std::uint8_t> headers;      // frame headers of the item being written
        std::vector<asio::const_buffer> gather;  // its headers and payload pieces
    };
    std::unique_ptr<Outbox> out_;
    bool close_queued_ = false;  // nothing may follow the Close frame
    bool cut_ = false;
    std::unique_ptr<asio::steady_timer> close_timer_;  // only once a close has started
};

// The end of the closing handshake, found by the WebSocket layer through argument-
// dependent lookup. Once the Close frames are exchanged nothing more is owed to the
// peer, so the connection ends at once instead of waiting for the peer to close its
// side first: a peer that keeps its socket open cannot hold the connection.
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
