#include "cluster/node_link.hpp"

#include "cluster/link_messages.hpp"
#include "log.hpp"
#include "metrics/relay_counters.hpp"
#include "relay/viewer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ostrivo::cluster {
namespace {

namespace asio = boost::asio;
namespace target = log::target;
using metrics::Direction;
using metrics::Endpoint;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One of the other node's viewers, seated in the session.
struct Seated {
    explicit Seated(std::string id) : id(std::move(id)) {}
    std::string id;
    metrics::ForwardedViewer counted{Direction::in};
};

struct Link {
    std::shared_ptr<relay::WebSocket> socket;
    session::SessionManager sessions;
    util::Uuid session_id;
    std::map<std::uint32_t, Seated> seated;  // by the number the other node gave each
    session::InputSender input;              // the session's, as the latest join found it
    // The frames going out, while they do; a feed ends with the session's frame channel.
    std::shared_ptr<asio::cancellation_signal> feeding;
};

// Writes the session's frames on the link, each once for all its viewers and only once
// the one before is written. The other node reads them as they come and judges each
// viewer's lag itself, so a link that falls behind here skips what it missed and goes
// on: its viewers, not one of them, would lose their feed otherwise.
asio::awaitable<void> feed_link(std::shared_ptr<Link> link, session::FrameReceiver frames,
                                std::shared_ptr<asio::cancellation_signal> signal) {
    for (;;) {
        auto event = co_await frames.recv();
        if (event.kind == session::FrameEvent::Kind::lagged) {
            log::warn(target::cluster, "A node's link fell {} frames behind in session: {}", event.skipped,
                      link->session_id);
            continue;
        }
        if (event.kind != session::FrameEvent::Kind::frame) break;
        auto [ec, n] =
            co_await relay::async_send(*link->socket, relay::OutMessage::shared(std::move(event.frame)), use_tuple);
        if (ec) break;
        metrics::message_sent(Endpoint::viewer, n);
        metrics::forwarded_bytes(Direction::in, n);
    }
    if (link->feeding == signal) link->feeding.reset();
}

void start_feed(const std::shared_ptr<Link>& link, session::FrameReceiver frames) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    link->feeding = signal;
    asio::co_spawn(link->socket->get_executor(), feed_link(link, std::move(frames), signal),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
}

asio::awaitable<void> join(const std::shared_ptr<Link>& link, const LinkMessage& message) {
    if (link->seated.contains(message.viewer)) {
        log::warn(target::cluster, "A node's link seated viewer {} twice in session: {}", message.viewer,
                  link->session_id);
        co_return;
    }
    const auto viewer_id = util::Uuid::random_v4().to_string();
    auto joined = co_await link->sessions.join_session(link->session_id, viewer_id);
    if (!joined) {
        log::warn(target::relay, "Session not found: {}", link->session_id);
        relay::async_send(*link->socket,
                          relay::OutMessage::text_of(to_text({.kind = LinkMessage::Kind::refused,
                                                              .viewer = message.viewer})),
                          [](boost::system::error_code, std::size_t) {});
        co_return;
    }
    relay::log_joined(viewer_id, link->session_id, message.technician);
    link->seated.try_emplace(message.viewer, viewer_id);
    link->input = std::move(joined->input);
    // One feed serves the link; a session whose agent came back starts another.
    if (!link->feeding) start_feed(link, std::move(joined->frames));
}

asio::awaitable<void> leave(const std::shared_ptr<Link>& link, std::uint32_t viewer) {
    const auto seated = link->seated.find(viewer);
    if (seated == link->seated.end()) co_return;
    const auto viewer_id = seated->second.id;
    link->seated.erase(seated);
    co_await link->sessions.leave_session(link->session_id, viewer_id);
    log::info(target::relay, "Viewer {} left session: {}", viewer_id, link->session_id);
}

}  // namespace

asio::awaitable<void> serve_node_link(std::shared_ptr<relay::WebSocket> socket, Shutdown::Enrolment enrolment,
                                      session::SessionManager sessions, util::Uuid session_id) {
    const metrics::OpenConnection counted(Endpoint::viewer);
    auto link =
        std::make_shared<Link>(Link{.socket = socket, .sessions = std::move(sessions), .session_id = session_id});
    // The Close frame follows the frame being written, if any; the other node closes
    // every viewer on the link.
    enrolment.on_shutdown([weak = std::weak_ptr<relay::WebSocket>(socket)] {
        if (const auto socket = weak.lock()) relay::close(*socket, relay::going_away());
    });

    for (;;) {
        relay::Bytes message;
        const auto received = co_await relay::read_message(*socket, message);
        if (socket->next_layer().cut()) break;
        using Kind = relay::Received::Kind;
        if (received.kind == Kind::closed) break;
        if (received.kind == Kind::failed) {
            log::error(target::cluster, "WebSocket error from a node's link in session {}: {}", session_id,
                       received.error.message());
            break;
        }
        if (received.kind == Kind::timed_out) {
            log::warn(target::cluster, "A node's link in session {} timed out: nothing received within {}s",
                      session_id, relay::idle_timeout(*socket).count());
            break;
        }
        if (received.kind == Kind::ended) break;
        if (received.kind == Kind::other) {
            const auto told = parse_link_message(
                std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
            if (!told || told->kind == LinkMessage::Kind::refused) {
                log::warn(target::cluster, "A node's link in session {} sent what it may not", session_id);
                continue;
            }
            if (told->kind == LinkMessage::Kind::join) co_await join(link, *told);
            else co_await leave(link, told->viewer);
            continue;
        }
        metrics::message_received(Endpoint::viewer, message.size());
        metrics::forwarded_bytes(Direction::in, message.size());
        if (!relay::is_input_for_agent(message)) continue;
        // Waits while the agent's input channel is full; a gone agent is no error.
        co_await link->input.send(std::move(message));
    }

    if (link->feeding) link->feeding->emit(asio::cancellation_type::terminal);
    // A frame still being written fails now, and the feed with it.
    socket->next_layer().end_now();
    while (!link->seated.empty()) co_await leave(link, link->seated.begin()->first);
}

}  // namespace ostrivo::cluster
