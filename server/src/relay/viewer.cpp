#include "relay/viewer.hpp"

#include "log.hpp"
#include "metrics/relay_counters.hpp"
#include "proto/message.hpp"
#include "relay/upgrade.hpp"
#include "relay/viewer_placement.hpp"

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

// Writes the session's frames to the viewer as the agent sent them, each from the
// shared buffer and only once the one before is written, so that a slow viewer falls
// behind in the frame channel rather than in memory. Ends for good when the viewer
// falls more than a channel's worth behind, when the channel closes or when a write
// fails (a Close frame queued included); the viewer's input keeps flowing either way.
// `stop` is the signal its cancellation slot is bound to, kept alive as long as it runs.
asio::awaitable<void> forward_frames(std::shared_ptr<WebSocket> socket, session::FrameReceiver frames,
                                     std::shared_ptr<asio::cancellation_signal>, ViewerOrigin origin) {
    for (;;) {
        auto event = co_await frames.recv();
        if (event.kind == session::FrameEvent::Kind::lagged) metrics::viewer_feed_lost();
        if (event.kind != session::FrameEvent::Kind::frame) co_return;
        auto [ec, n] = co_await async_send(*socket, OutMessage::shared(std::move(event.frame)), use_tuple);
        if (ec) co_return;
        metrics::message_sent(metrics::Endpoint::viewer, n);
        if (origin == ViewerOrigin::forwarded) metrics::forwarded_bytes(metrics::Direction::in, n);
    }
}

// Keeps the viewer's seat for as long as its connection lasts.
asio::awaitable<void> seated(std::shared_ptr<ViewerPlacement::Seat>, asio::awaitable<void> connection) {
    co_await std::move(connection);
}

}  // namespace

void log_joined(std::string_view viewer_id, util::Uuid session_id, const std::optional<std::string>& technician) {
    const auto line = fmt::format("Viewer {} joined session: {}", viewer_id, session_id);
    if (technician) log::write(log::Level::info, target::relay, line, {{"technician", *technician}});
    else log::write(log::Level::info, target::relay, line);
}

bool is_input_for_agent(const Bytes& message) {
    const auto inspected = proto::inspect(message);
    if (!inspected) {
        metrics::decode_error(metrics::Endpoint::viewer);
        log::warn(target::relay, "Failed to decode viewer message: {}", inspected.error().text());
        return false;
    }
    const auto kind = inspected->kind;
    if (kind == proto::PayloadKind::chat_message)
        log::info(target::relay, "Chat from technician: {}", inspected->chat_content);
    return kind == proto::PayloadKind::mouse_event || kind == proto::PayloadKind::key_event ||
           kind == proto::PayloadKind::special_key_event || kind == proto::PayloadKind::chat_message;
}

http::InputHandler<ViewerParams> viewer_ws_handler(AppState state, Workers& workers, Lifecycle lifecycle,
                                                   FirstViewer first_viewer,
                                                   std::shared_ptr<ViewerForwarding> forwarding) {
    return [state, &workers, lifecycle, placement = ViewerPlacement::create(first_viewer, workers.size()),
            forwarding = std::move(forwarding)](http::Exchange& exchange,
                                                ViewerParams& params) -> asio::awaitable<http::Reply> {
        auto session_id = std::move(params.session_id);
        // Without such a session any worker will do: the connection is refused there.
        const auto id = util::Uuid::parse(session_id);
        const auto session = id ? state.sessions.get_session(*id) : std::nullopt;
        const auto origin =
            forwarding && forwarding->forwarded_here(exchange) ? ViewerOrigin::forwarded : ViewerOrigin::local;
        if (id && !session && forwarding && origin == ViewerOrigin::forwarded) {
            // Refused before the upgrade, so that the forwarding server can tell a session
            // that has gone from a server that has.
            co_return http::text(http::Status::not_found, "Session not found");
        }
        // A session kept offline here may be held by another server that its agent
        // went to.
        if (id && (!session || !session->is_online) && forwarding && origin == ViewerOrigin::local) {
            if (auto elsewhere = co_await forwarding->forward(exchange, *id, session.has_value()))
                co_return std::move(*elsewhere);
        }
        auto seat = session ? placement->take(*id) : nullptr;
        auto worker = seat ? placement->worker(workers, session->agent_id, *seat) : workers.next();
        auto link = session && origin == ViewerOrigin::forwarded ? forwarding->node_link(exchange, *id) : std::nullopt;
        co_return http::upgrade(accept_then(
            std::move(worker), lifecycle,
            [sessions = state.sessions, session_id = std::move(session_id), technician = exchange.user(),
             seat = std::move(seat), origin,
             link = std::move(link)](std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment) {
                const auto executor = socket->get_executor();
                auto connection = link ? (*link)(std::move(socket), std::move(enrolment))
                                       : handle_viewer_connection(std::move(socket), std::move(enrolment), sessions,
                                                                  session_id, technician, origin);
                asio::co_spawn(executor, seated(seat, std::move(connection)), asio::detached);
            }));
    };
}

asio::awaitable<void> handle_viewer_connection(std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment,
                                               session::SessionManager sessions, std::string session_id_text,
                                               std::optional<std::string> technician, ViewerOrigin origin) {
    const metrics::OpenConnection counted(metrics::Endpoint::viewer);
    std::optional<metrics::ForwardedViewer> forwarded;
    if (origin == ViewerOrigin::forwarded) forwarded.emplace(metrics::Direction::in);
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
    log_joined(viewer_id, *session_id, technician);

    const auto executor = co_await asio::this_coro::executor;
    auto stop_forwarding = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, forward_frames(socket, std::move(joined->frames), stop_forwarding, origin),
                   asio::bind_cancellation_slot(stop_forwarding->slot(), asio::detached));
    // The Close frame follows the frame being written, if any; frames after it fail.
    enrolment.on_shutdown([weak = std::weak_ptr<WebSocket>(socket)] {
        if (const auto socket = weak.lock()) close(*socket, going_away());
    });

    const auto& input = joined->input;
    for (;;) {
        Bytes message;
        const auto received = co_await read_message(*socket, message);
        if (socket->next_layer().cut()) break;  // cut: the viewer never finished the closing handshake
        if (received.kind == Received::Kind::closed) {
            log::info(target::relay, "Viewer {} disconnected from session: {}", viewer_id, *session_id);
            break;
        }
        if (received.kind == Received::Kind::failed) {
            log::error(target::relay, "WebSocket error from viewer {}: {}", viewer_id, received.error.message());
            break;
        }
        if (received.kind == Received::Kind::timed_out) {
            log::warn(target::relay, "Viewer {} timed out: nothing received within {}s", viewer_id,
                      idle_timeout(*socket).count());
            break;
        }
        if (received.kind == Received::Kind::ended) break;
        if (received.kind != Received::Kind::binary) continue;
        metrics::message_received(metrics::Endpoint::viewer, message.size());
        if (origin == ViewerOrigin::forwarded) metrics::forwarded_bytes(metrics::Direction::in, message.size());
        if (!is_input_for_agent(message)) continue;
        // Waits while the agent's input channel is full; a gone agent is no error.
        co_await input.send(std::move(message));
    }

    stop_forwarding->emit(asio::cancellation_type::terminal);
    // A frame still being written fails now, and the forwarder with it.
    socket->next_layer().end_now();
    co_await sessions.leave_session(*session_id, viewer_id);
    log::info(target::relay, "Viewer {} left session: {}", viewer_id, *session_id);
}

}  // namespace ostrivo::relay
