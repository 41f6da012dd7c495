#include "relay/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrivo::relay {
namespace {

using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void configure(WebSocket& socket) {
    socket.read_message_max(max_message_bytes);
    socket.auto_fragment(true);
    socket.write_buffer_bytes(max_frame_bytes);
    socket.binary(true);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    socket.set_option(timeout);
    socket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::bhttp::field::access_control_allow_origin, "*");
        response.set(http::bhttp::field::vary,
                     "origin, access-control-request-method, access-control-request-headers");
    }));
}

asio::awaitable<bool> handshake(std::shared_ptr<WebSocket> socket, http::UpgradeRequest request) {
    configure(*socket);
    auto [ec] = co_await socket->async_accept(request, use_tuple);
    co_return !ec;
}

}  // namespace

http::UpgradeHandler accept_then(asio::any_io_executor worker, ConnectionTask task) {
    return [worker = std::move(worker), task = std::move(task)](beast::tcp_stream stream,
                                                                http::UpgradeRequest request) {
        tcp::socket plain = stream.release_socket();
        boost::system::error_code ec;
        const auto protocol = plain.local_endpoint(ec).protocol();
        if (ec) return;
        const auto native = plain.release(ec);
        if (ec) return;
        auto socket = std::make_shared<WebSocket>(tcp::socket(worker, protocol, native), max_frame_bytes);
        // The handshake runs as a task of its own, so that neither it nor the request
        // stays in memory for the life of the connection: an idle connection holds only
        // what it needs.
        asio::co_spawn(worker, handshake(socket, std::move(request)),
                       [worker, socket, task](std::exception_ptr failure, bool accepted) mutable {
                           if (failure || !accepted) return;
                           asio::co_spawn(worker, task(std::move(socket)), asio::detached);
                       });
    };
}

asio::awaitable<Piece> read_piece(WebSocket& socket, asio::mutable_buffer into) {
    // The UTF-8 check of a text frame does pointer arithmetic on the buffer's address
    // even when nothing is to be read into it: an empty buffer must not be null.
    static std::uint8_t nowhere;
    if (into.size() == 0) into = asio::mutable_buffer(&nowhere, 0);
    auto [ec, n] = co_await socket.async_read_some(into, use_tuple);
    // When this side sent the Close frame (a cancelled support code), the peer's answer
    // completes the close and ends the pending read with operation_aborted.
    if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && !socket.is_open()))
        co_return Piece{{Received::Kind::closed, {}}};
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream)
        co_return Piece{{Received::Kind::ended, {}}};
    if (ec) co_return Piece{{Received::Kind::failed, ec}};
    const auto kind = socket.got_binary() ? Received::Kind::binary : Received::Kind::other;
    co_return Piece{{kind, {}}, n, socket.is_message_done()};
}

}  // namespace ostrivo::relay
