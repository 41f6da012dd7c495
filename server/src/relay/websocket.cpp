#include "relay/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace ostrivo::relay {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using websocket::stream_base;

void configure(WebSocket& socket) {
    socket.read_message_max(max_message_bytes);
    socket.set_option(stream_base::timeout{std::chrono::seconds(30), stream_base::none(), false});
    socket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::bhttp::field::access_control_allow_origin, "*");
        response.set(http::bhttp::field::vary,
                     "origin, access-control-request-method, access-control-request-headers");
    }));
}

// Runs the connection's idle watch: each time its timer wakes, pings the peer or ends
// the connection as the watch decides. Holds the connection only while it acts.
void watch_idle(const std::shared_ptr<WebSocket>& socket) {
    auto& watch = socket->next_layer().idle_watch();
    watch.timer().expires_at(watch.next_check());
    watch.timer().async_wait([weak = std::weak_ptr<WebSocket>(socket)](boost::system::error_code ec) {
        const auto socket = weak.lock();
        if (ec || !socket) return;
        auto& watch = socket->next_layer().idle_watch();
        if (!watch.watching()) return;
        switch (watch.check(IdleWatch::Clock::now())) {
            case IdleWatch::Verdict::time_out: {
                // The pending read ends; it reports the timeout.
                boost::system::error_code ignored;
                beast::get_lowest_layer(*socket).close(ignored);
                return;
            }
            case IdleWatch::Verdict::ping:
                socket->next_layer().ping();
                break;
            case IdleWatch::Verdict::wait:
                break;
        }
        watch_idle(socket);
    });
}

asio::awaitable<bool> handshake(std::shared_ptr<WebSocket> socket, http::UpgradeRequest request,
                                std::chrono::seconds idle) {
    configure(*socket);
    auto [ec] = co_await socket->async_accept(request, use_tuple);
    // From now on the layer's own writes are its pongs and its Close frame; it tells
    // which is which by its state.
    socket->next_layer().set_layer(socket.get(), [](const void* layer) {
        return !static_cast<const WebSocket*>(layer)->is_open();
    });
    // The idle watch, not the WebSocket layer, notices a silent peer: the layer's own
    // idle timer is restarted by every read. Its handshake timeout now bounds a closing
    // handshake that the peer starts.
    socket->set_option(stream_base::timeout{close_timeout, stream_base::none(), false});
    if (!ec && idle.count() > 0) {
        socket->next_layer().idle_watch().start(socket->get_executor(), idle);
        watch_idle(socket);
    }
    co_return !ec;
}

}  // namespace

http::UpgradeHandler accept_then(asio::io_context::executor_type worker, const Lifecycle& lifecycle,
                                 ConnectionTask task) {
    return [worker = std::move(worker), lifecycle, task = std::move(task)](tls::HttpStream stream,
                                                                           http::UpgradeRequest request) {
        boost::system::error_code ec;
        auto moved = tls::move_to(std::move(stream), worker, ec);
        if (ec) return;
        auto socket = std::make_shared<WebSocket>(std::move(moved), max_frame_bytes);
        socket->next_layer().set_owner(socket);
        // Enrolled before the HTTP connection ends, so that a shutdown never finds the
        // connection on neither side.
        auto enrolment = std::make_shared<Shutdown::Enrolment>(lifecycle.shutdown.enrol(worker));
        // The handshake runs as a task of its own, so that neither it nor the request
        // stays in memory for the life of the connection: an idle connection holds only
        // what it needs.
        asio::co_spawn(worker, handshake(socket, std::move(request), lifecycle.idle_timeout),
                       [socket, enrolment, task, trim = lifecycle.heap_trim](std::exception_ptr failure,
                                                                             bool accepted) mutable {
                           if (failure || !accepted) return;
                           // Plain connections leave too little behind to be worth a trim.
                           if (trim && socket->next_layer().secure()) trim->settled();
                           try {
                               task(std::move(socket), std::move(*enrolment));
                           } catch (const std::exception&) {
                               // Only running out of memory gets here: this connection ends, the worker goes on.
                           }
                       });
    };
}

std::chrono::seconds idle_timeout(WebSocket& socket) { return socket.next_layer().idle_watch().idle(); }

void close(WebSocket& socket, CloseStatus status) {
    socket.next_layer().send_close(std::move(status), close_timeout);
}

CloseStatus going_away() {
    return {static_cast<std::uint16_t>(websocket::close_code::going_away), "Server shutting down"};
}

asio::mutable_buffer never_null(asio::mutable_buffer into) {
    static std::uint8_t nowhere;
    return into.size() == 0 ? asio::mutable_buffer(&nowhere, 0) : into;
}

Piece piece_read(const WebSocket& socket, beast::error_code ec, std::size_t bytes) {
    if (ec && socket.next_layer().idle_watch().timed_out()) return Piece{{Received::Kind::timed_out, {}}};
    // When this side sent the Close frame (a cancelled support code), the peer's answer
    // completes the close and ends the pending read with operation_aborted.
    if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && !socket.is_open()))
        return Piece{{Received::Kind::closed, {}}};
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return Piece{{Received::Kind::ended, {}}};
    if (ec == beast::error::timeout) return Piece{{Received::Kind::timed_out, {}}};
    if (ec) return Piece{{Received::Kind::failed, ec}};
    const auto kind = socket.got_binary() ? Received::Kind::binary : Received::Kind::other;
    return Piece{{kind, {}}, bytes, socket.is_message_done()};
}

}  // namespace ostrivo::relay
