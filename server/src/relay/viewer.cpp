#include "relay/viewer.hpp"

#include "log.hpp"
#include "proto/message.hpp"
#include "relay/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrivo::relay {
namespace {

namespace target = log::target;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Writes the session's frames to the viewer as the agent sent them. Ends for good
// when the viewer falls more than a channel's worth behind, when the channel closes
// or when a write fails; the viewer's input keeps flowing either way. It holds the
// signal that stops it, which must outlive the slot it is bound to.
asio::awaitable<void> forward_frames(std::shared_ptr<WebSocket> socket, session::FrameReceiver frames,
                                     [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> stop_signal) {
    for (;;) {
        auto event = co_await frames.recv();
        if (event.kind != session::FrameEvent::Kind::frame) co_return;
        auto [ec, n] = co_await socket->async_write(asio::buffer(*event.frame), use_tuple);
        if (ec) co_return;
    }
}

bool is_input_for_agent(proto::PayloadKind kind) {
    return kind == proto::PayloadKind::mouse_event || kind == proto::PayloadKind::key_event ||
           kind == proto::PayloadKind::special_key_event || kind == proto::PayloadKind::chat_message;
}

// The worker of the session's agent; any worker when there is no such session (the
// connection will be refused there).
asio::any_io_executor worker_of_session(const session::SessionManager& sessions, Workers& workers,
                                        std::string_view session_id_text) {
    const auto session_id = util::Uuid::parse(session_id_text);
    const auto session = session_id ? sessions.get_session(*session_id) : std::nullopt;
    return session ? workers.for_key(session->agent_id) : workers.next();
}

}  // namespace

http::Handler viewer_ws_handler(AppState state, Workers& workers) {
    return [state, &workers](http::Exchange& exchange) -> asio::awaitable<http::Reply> {
        if (auto rejection = check_upgrade(exchange)) co_return std::move(*rejection);
        auto parsed = parse_viewer_params(exchange.query());
        if (auto* rejection = std::get_if<http::Reply>(&parsed)) co_return std::move(*rejection);
        auto session_id = std::get<ViewerParams>(std::move(parsed)).session_id;
        auto worker = worker_of_session(state.sessions, workers, session_id);
        co_return http::upgrade(accept_then(
            std::move(worker), [sessions = state.sessions, session_id = std::move(session_id),
                                technician = exchange.user()](std::shared_ptr<WebSocket> socket) {
                return handle_viewer_connection(std::move(socket), sessions, session_id, technician);
            }));
    };
}

asio::awaitable<void> handle_viewer_connection(std::shared_ptr<WebSocket> socket, session::SessionManager sessions,
                                               std::string session_id_text, std::optional<std::string> technician) {
    // A refused viewer gets neither a message nor a Close frame: the socket is released.
    const auto session_id = util::Uuid::parse(session_id_text);
    if (!session_id) {
        log::warn(target::relay, "Invalid session ID: {}", session_id_text);
        co_return;
    }
    const auto viewer_id = util::Uuid::random_v4().to_string();
    auto joined = co_await sessions.join_session(*session_id, viewer_id);
    if (!joined) {
        log::warn(target::relay, "Session not found: {}", *session_id);
        co_return;
    }
    const auto joined_line = fmt::format("Viewer {} joined session: {}", viewer_id, *session_id);
    if (technician) log::write(log::Level::info, target::relay, joined_line, {{"technician", *technician}});
    else log::write(log::Level::info, target::relay, joined_line);

    auto stop_forwarding = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   forward_frames(socket, std::move(joined->frames), stop_forwarding),
                   asio::bind_cancellation_slot(stop_forwarding->slot(), asio::detached));

    const auto& input = joined->input;
    for (;;) {
        Bytes message;
        const auto received = co_await read_message(*socket, message);
        if (received.kind == Received::Kind::closed) {
            log::info(target::relay, "Viewer {} disconnected from session: {}", viewer_id, *session_id);
            break;
        }
        if (received.kind == Received::Kind::failed) {
            log::error(target::relay, "WebSocket error from viewer {}: {}", viewer_id, received.error.message());
            break;
        }
        if (received.kind == Received::Kind::ended) break;
        if (received.kind != Received::Kind::binary) continue;

        const auto inspected = proto::inspect(message);
        if (!inspected) {
            log::warn(target::relay, "Failed to decode viewer message: {}", inspected.error().text());
            continue;
        }
        if (!is_input_for_agent(inspected->kind)) continue;
        if (inspected->kind == proto::PayloadKind::chat_message)
            log::info(target::relay, "Chat from technician: {}", inspected->chat_content);
        // Waits while the agent's input channel is full; a gone agent is no error.
        co_await input.send(std::move(message));
    }

    stop_forwarding->emit(asio::cancellation_type::terminal);
    co_await sessions.leave_session(*session_id, viewer_id);
    log::info(target::relay, "Viewer {} left session: {}", viewer_id, *session_id);
}

}  // namespace ostrivo::relay
