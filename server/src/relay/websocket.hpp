#pragma once
// What both WebSocket endpoints share: the stream type and its limits, the hand-over
// from the HTTP layer, and reading one message.

#include "http/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ostrivo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using WebSocket = websocket::stream<beast::tcp_stream>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
// Outgoing messages are split into frames of at most this size.
inline constexpr std::size_t max_frame_bytes = 16 * 1024 * 1024;

// Runs for the whole life of one upgraded connection, on the connection's own strand.
using ConnectionTask = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

// Moves the connection onto a strand of its own, answers 101 and runs `task`. When
// the switch never completes, nothing further happens.
http::UpgradeHandler accept_then(ConnectionTask task);

struct Received {
    enum class Kind {
        binary,  // `message` holds the payload
        other,   // a text message: nothing to do
        closed,  // the peer sent a Close frame
        ended,   // the connection ended without a Close frame
        failed,  // the WebSocket layer reported `error`
    };
    Kind kind;
    beast::error_code error;
};

// Reads the next message into `message` (replacing what it held).
asio::awaitable<Received> read_message(WebSocket& socket, Bytes& message);

}  // namespace ostrivo::relay
