#include "cluster/forwarded_viewer.hpp"

#include "cluster/upstream.hpp"
#include "log.hpp"
#include "metrics/relay_counters.hpp"
#include "relay/idle_watch.hpp"
#include "session/channels.hpp"
#include "util/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace ostrivo::cluster {
namespace {

namespace beast = boost::beast;
using metrics::Direction;
using metrics::Endpoint;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view cluster_target = "ostrivo_server::cluster";
// A node silent this long is taken for gone; it is pinged after half of it.
constexpr auto owner_silence = std::chrono::seconds(10);

relay::CloseStatus owner_gone() {
    return {static_cast<std::uint16_t>(websocket::close_code::going_away), "Session's node went away"};
}

// What the viewer's half and the owner's half of one forwarded viewer share.
template <class Stream>
struct Crossing {
    std::shared_ptr<relay::WebSocket> viewer;
    std::shared_ptr<Stream> upstream;
    std::string viewer_id;
    ForwardedTo to;
    bool leaving = false;  // the viewer went first: the owner's end is no news
    relay::IdleWatch owner_watch;  // what came from the owner, for as long as both are there
};

// Pings the owner once it has been silent for half of owner_silence, and ends the
// connection at the full time unless something came meanwhile: the pending read then
// fails. Each read only notes the time; this one timer decides.
template <class Stream>
void watch_owner(const std::shared_ptr<Crossing<Stream>>& crossing) {
    auto& watch = crossing->owner_watch;
    watch.timer().expires_at(watch.next_check());
    watch.timer().async_wait([weak = std::weak_ptr<Crossing<Stream>>(crossing)](boost::system::error_code ec) {
        const auto crossing = weak.lock();
        if (ec || !crossing) return;
        auto& watch = crossing->owner_watch;
        if (!watch.watching()) return;
        switch (watch.check(relay::IdleWatch::Clock::now())) {
            case relay::IdleWatch::Verdict::time_out: {
                boost::system::error_code ignored;
                beast::get_lowest_layer(*crossing->upstream).close(ignored);
                return;
            }
            case relay::IdleWatch::Verdict::ping:
                crossing->upstream->async_ping({}, [crossing](beast::error_code) { crossing->owner_watch.ping_done(); });
                break;
            case relay::IdleWatch::Verdict::wait:
                break;
        }
        watch_owner(crossing);
    });
}

struct OwnerMessage {
    beast::error_code ec;
    bool binary = false;
};

// Reads the owner's next message into `message`, replacing what it held: the buffer is
// sized to what each frame header announces and the frame read straight into place.
template <class Stream>
asio::awaitable<OwnerMessage> read_from_owner(Stream& upstream, relay::IdleWatch& watch, session::FrameBytes& message) {
    message.clear();
    bool header_read = false;  // the first read, into an empty buffer, waits for a frame header
    for (;;) {
        const auto filled = message.size();
        std::size_t want = 0;
        if (header_read) {
            want = upstream.read_size_hint();
            if (message.capacity() - filled < want)
                message.reserve(
                    std::max(filled + want, std::min(2 * message.capacity(), relay::max_message_bytes)));
            message.resize(filled + want);
        }
        auto [ec, bytes] = co_await upstream.async_read_some(
            relay::never_null(asio::buffer(message.data() + filled, want)), use_tuple);
        message.resize(filled + bytes);
        if (bytes > 0) watch.heard();
        if (ec) co_return OwnerMessage{ec};
        if (upstream.is_message_done()) co_return OwnerMessage{{}, upstream.got_binary()};
        header_read = true;
    }
}

// The owner's messages that the viewer's outbox holds. A viewer falls as far behind as a
// viewer of a local session may, a frame channel's worth, besides the message being
// written; one more and it loses its feed.
struct Feed {
    static constexpr std::size_t most_queued = session::frame_channel_capacity + 1;
    std::size_t queued = 0;
    bool ended = false;  // lost, or a write failed: no more messages go out
};

// Queues `message` in the viewer's outbox without waiting for it to be written: each
// message costs one item there, and no hand-off to another task.
void feed_viewer(relay::WebSocket& viewer, const std::shared_ptr<Feed>& feed, session::FrameBytes message) {
    if (feed->ended) return;
    if (feed->queued == Feed::most_queued) {
        feed->ended = true;
        metrics::viewer_feed_lost();
        return;
    }
    ++feed->queued;
    relay::async_send(viewer, relay::OutMessage::owned(std::move(message)),
                      [feed](beast::error_code ec, std::size_t size) {
                          --feed->queued;
                          if (ec) feed->ended = true;
                          else metrics::message_sent(Endpoint::viewer, size);
                      });
}

// Passes the owner's messages on to the viewer as they arrive, never waiting for the
// viewer, until the connection to the owner ends. The reads and the viewer's writes run
// on the viewer's worker, as the connection to the owner does.
template <class Stream>
asio::awaitable<void> read_owner(std::shared_ptr<Crossing<Stream>> crossing) {
    const auto feed = std::make_shared<Feed>();
    session::FrameBytes message;
    OwnerMessage read;
    for (;;) {
        read = co_await read_from_owner(*crossing->upstream, crossing->owner_watch, message);
        if (read.ec) break;
        if (!read.binary) continue;
        metrics::forwarded_bytes(Direction::out, message.size());
        feed_viewer(*crossing->viewer, feed, std::move(message));
        message = session::FrameBytes();
    }
    crossing->owner_watch.stop();
    if (crossing->leaving) co_return;
    const auto& to = crossing->to;
    if (read.ec == websocket::error::closed)
        log::info(cluster_target, "Node {} closed forwarded viewer {} of session: {}", to.node, crossing->viewer_id,
                  to.session_id);
    else
        log::warn(cluster_target, "Lost node {} under forwarded viewer {} of session: {}: {}", to.node,
                  crossing->viewer_id, to.session_id,
                  crossing->owner_watch.timed_out() ? fmt::format("no answer within {}s", owner_silence.count())
                                                    : read.ec.message());
    relay::close(*crossing->viewer, owner_gone());
}

template <class Stream>
asio::awaitable<void> relay_both_ways(std::shared_ptr<relay::WebSocket> viewer, std::shared_ptr<Stream> upstream,
                                      ForwardedTo to) {
    namespace target = log::target;
    const auto executor = viewer->get_executor();
    auto crossing = std::make_shared<Crossing<Stream>>(
        Crossing<Stream>{viewer, upstream, util::Uuid::random_v4().to_string(), std::move(to)});
    const auto& viewer_id = crossing->viewer_id;
    const auto& session_id = crossing->to.session_id;
    log::info(cluster_target, "Viewer {} forwarded to node {} for session: {}", viewer_id, crossing->to.node,
              session_id);
    crossing->owner_watch.start(upstream->get_executor(), owner_silence);
    // Pings, pongs and the Close frame count as much as messages.
    upstream->control_callback(
        [weak = std::weak_ptr<Crossing<Stream>>(crossing)](websocket::frame_type, beast::string_view) {
            if (const auto crossing = weak.lock()) crossing->owner_watch.heard();
        });
    watch_owner(crossing);

    asio::co_spawn(executor, read_owner(crossing), asio::detached);

    // The owner decodes the viewer's messages and keeps what is meant for the agent, as
    // it does for its own viewers: here they pass as they came.
    bool owner_reachable = true;
    for (;;) {
        relay::Bytes message;
        const auto received = co_await relay::read_message(*viewer, message);
        if (viewer->next_layer().cut()) break;
        using Kind = relay::Received::Kind;
        if (received.kind == Kind::closed) {
            log::info(target::relay, "Viewer {} disconnected from session: {}", viewer_id, session_id);
            break;
        }
        if (received.kind == Kind::failed) {
            log::error(target::relay, "WebSocket error from viewer {}: {}", viewer_id, received.error.message());
            break;
        }
        if (received.kind == Kind::timed_out) {
            log::warn(target::relay, "Viewer {} timed out: nothing received within {}s", viewer_id,
                      relay::idle_timeout(*viewer).count());
            break;
        }
        if (received.kind == Kind::ended) break;
        if (received.kind != Kind::binary) continue;
        metrics::message_received(Endpoint::viewer, message.size());
        metrics::forwarded_bytes(Direction::out, message.size());
        // Once the owner is out of reach the viewer is being closed; what it still sends goes nowhere.
        if (!owner_reachable) continue;
        auto [ec, n] = co_await upstream->async_write(asio::buffer(message), use_tuple);
        owner_reachable = !ec;
    }

    crossing->leaving = true;
    crossing->owner_watch.stop();
    // What the outbox still holds fails now.
    viewer->next_layer().end_now();
    // The owner's answer ends the pending read of the owner's half too.
    co_await upstream->async_close(websocket::close_code::normal, use_tuple);
    log::info(cluster_target, "Forwarded viewer {} left session: {}", viewer_id, session_id);
}

}  // namespace

std::string owner_viewer_target(const std::string& session_id) { return "/ws/viewer?session_id=" + session_id; }

asio::awaitable<void> relay_forwarded_viewer(std::shared_ptr<relay::WebSocket> viewer, Shutdown::Enrolment enrolment,
                                             ForwardedTo to, std::shared_ptr<ssl::context> tls) {
    const metrics::OpenConnection counted(Endpoint::viewer);
    const metrics::ForwardedViewer forwarded(Direction::out);
    // The Close frame follows the message being written, if any; later ones fail.
    enrolment.on_shutdown([weak = std::weak_ptr<relay::WebSocket>(viewer)] {
        if (const auto socket = weak.lock()) relay::close(*socket, relay::going_away());
    });

    const UpstreamRequest request{.node_url = to.node_url,
                                  .target = owner_viewer_target(to.session_id),
                                  .header = to.header,
                                  .value = to.token};
    auto opened = co_await open_upstream(viewer->get_executor(), request, std::move(tls));
    if (!opened.upstream) {
        if (opened.status == static_cast<unsigned>(http::Status::not_found))
            log::warn(log::target::relay, "Session not found: {}", to.session_id);
        else
            log::error(cluster_target, "Cannot forward a viewer of session {} to node {}: {}", to.session_id, to.node,
                       opened.problem);
        viewer->next_layer().end_now();
        co_return;
    }
    co_await std::visit(
        [&](auto upstream) { return relay_both_ways(std::move(viewer), std::move(upstream), std::move(to)); },
        std::move(*opened.upstream));
}

}  // namespace ostrivo::cluster
