#include "cluster/owner_link.hpp"

#include "cluster/link_messages.hpp"
#include "log.hpp"
#include "metrics/relay_counters.hpp"
#include "util/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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
// A node silent this long is taken for gone; it is pinged after half of it.
constexpr auto owner_silence = std::chrono::seconds(10);

relay::CloseStatus owner_gone() {
    return {static_cast<std::uint16_t>(websocket::close_code::going_away), "Session's node went away"};
}

relay::Bytes text_bytes(const LinkMessage& message) {
    const auto text = to_text(message);
    return relay::Bytes(text.begin(), text.end());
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

// Queues the frame in the viewer's outbox without waiting for it to be written: each
// frame costs the viewer one item there, and no copy and no hand-off to another task.
void feed_viewer(LinkedViewer& viewer, const session::FrameBuffer& frame) {
    const auto& feed = viewer.feed;
    if (feed->ended) return;
    if (feed->queued == LinkedViewer::Feed::most_queued) {
        feed->ended = true;
        metrics::viewer_feed_lost();
        return;
    }
    ++feed->queued;
    relay::async_send(*viewer.socket, relay::OutMessage::shared(frame), [feed](beast::error_code ec, std::size_t size) {
        --feed->queued;
        if (ec) feed->ended = true;
        else metrics::message_sent(Endpoint::viewer, size);
    });
}

}  // namespace

std::shared_ptr<OwnerLink> OwnerLinks::link_for(asio::io_context::executor_type worker, const ForwardedTo& to,
                                                std::shared_ptr<ssl::context> tls) {
    auto key = to.session_id + " " + to.node_url;
    std::shared_ptr<OwnerLink> link;
    {
        std::lock_guard lock(mutex_);
        auto& held = links_[key];
        link = held.lock();
        if (link) return link;
        link = std::make_shared<OwnerLink>(worker, shared_from_this(), std::move(key), to, std::move(tls));
        held = link;
    }
    asio::co_spawn(worker, OwnerLink::open(link), asio::detached);
    return link;
}

void OwnerLinks::forget(const std::string& key, const OwnerLink* link) {
    std::lock_guard lock(mutex_);
    const auto found = links_.find(key);
    if (found == links_.end()) return;
    const auto held = found->second.lock();
    if (!held || held.get() == link) links_.erase(found);
}

OwnerLink::OwnerLink(asio::io_context::executor_type worker, std::shared_ptr<OwnerLinks> links, std::string key,
                     ForwardedTo to, std::shared_ptr<ssl::context> tls)
    : worker_(std::move(worker)),
      links_(std::move(links)),
      key_(std::move(key)),
      to_(std::move(to)),
      tls_(std::move(tls)) {}

std::shared_ptr<LinkedViewer> OwnerLink::join(std::shared_ptr<relay::WebSocket> viewer,
                                              const std::optional<std::string>& technician) {
    auto seat = std::make_shared<LinkedViewer>(
        LinkedViewer{.socket = std::move(viewer), .id = util::Uuid::random_v4().to_string(), .number = next_number_++});
    viewers_.emplace(seat->number, seat);
    enqueue({.kind = Outgoing::Kind::text,
             .bytes = text_bytes({.kind = LinkMessage::Kind::join, .viewer = seat->number, .technician = technician})});
    if (phase_ == Phase::open)
        log::info(log::target::cluster, "Viewer {} forwarded to node {} for session: {}", seat->id, to_.node,
                  to_.session_id);
    return seat;
}

template <class Token>
auto OwnerLink::async_queue(Outgoing::Kind kind, relay::Bytes bytes, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler, Outgoing::Kind kind, relay::Bytes bytes) {
            enqueue({.kind = kind, .bytes = std::move(bytes), .done = Done(std::move(handler))});
        },
        token, kind, std::move(bytes));
}

asio::awaitable<bool> OwnerLink::send(relay::Bytes message) {
    co_return co_await async_queue(Outgoing::Kind::message, std::move(message), asio::use_awaitable);
}

asio::awaitable<void> OwnerLink::leave(const LinkedViewer& viewer) {
    if (viewers_.erase(viewer.number) == 0) co_return;  // let go by the link already
    const auto leaving = text_bytes({.kind = LinkMessage::Kind::leave, .viewer = viewer.number});
    if (!viewers_.empty()) {
        co_await async_queue(Outgoing::Kind::text, leaving, asio::use_awaitable);
        co_return;
    }
    enqueue({.kind = Outgoing::Kind::text, .bytes = leaving});
    // The owner's answer to the Close frame ends the pending read too.
    closing_ = true;
    links_->forget(key_, this);
    co_await async_queue(Outgoing::Kind::close, {}, asio::use_awaitable);
}

void OwnerLink::enqueue(Outgoing item) {
    // Nothing follows the Close frame, and nothing goes out once the link has ended.
    if (phase_ == Phase::ended || close_queued_) {
        complete(item, false);
        return;
    }
    close_queued_ = item.kind == Outgoing::Kind::close;
    outbox_.push_back(std::move(item));
    start_writing();
}

void OwnerLink::start_writing() {
    if (writing_ || outbox_.empty() || phase_ != Phase::open) return;
    writing_ = true;
    std::visit(
        [this](const auto& upstream) {
            asio::co_spawn(worker_, write_owner(shared_from_this(), upstream), asio::detached);
        },
        *upstream_);
}

void OwnerLink::complete(Outgoing& item, bool written) {
    if (!item.done) return;
    asio::post(worker_, [done = std::move(item.done), written]() mutable { std::move(done)(written); });
}

void OwnerLink::fail_outbox() {
    for (auto& item : outbox_) complete(item, false);
    outbox_.clear();
}

asio::awaitable<void> OwnerLink::open(std::shared_ptr<OwnerLink> link) {
    const auto& to = link->to_;
    const UpstreamRequest request{
        .node_url = to.node_url, .target = link_target(to.session_id), .header = to.header, .value = to.token};
    auto opened = co_await open_upstream(link->worker_, request, link->tls_);
    if (!opened.upstream) {
        for (auto& [number, viewer] : link->viewers_) {
            if (opened.status == static_cast<unsigned>(http::Status::not_found))
                log::warn(log::target::relay, "Session not found: {}", to.session_id);
            else
                log::error(log::target::cluster, "Cannot forward a viewer of session {} to node {}: {}", to.session_id,
                           to.node, opened.problem);
            link->turn_away(*viewer);
        }
        link->viewers_.clear();
        link->end();
        co_return;
    }
    link->upstream_ = std::move(*opened.upstream);
    link->phase_ = Phase::open;
    for (const auto& [number, viewer] : link->viewers_)
        log::info(log::target::cluster, "Viewer {} forwarded to node {} for session: {}", viewer->id, to.node,
                  to.session_id);
    std::visit([&](const auto& upstream) { start(link, upstream); }, *link->upstream_);
}

template <class Stream>
void OwnerLink::start(const std::shared_ptr<OwnerLink>& link, const std::shared_ptr<Stream>& upstream) {
    link->owner_watch_.start(link->worker_, owner_silence);
    // Pings, pongs and the Close frame count as much as messages.
    upstream->control_callback([weak = std::weak_ptr<OwnerLink>(link)](websocket::frame_type, beast::string_view) {
        if (const auto link = weak.lock()) link->owner_watch_.heard();
    });
    watch_owner<Stream>(link);
    asio::co_spawn(link->worker_, read_owner(link, upstream), asio::detached);
    link->start_writing();
}

// Pings the owner once it has been silent for half of owner_silence, and ends the
// connection at the full time unless something came meanwhile: the pending read then
// fails. Each read only notes the time; this one timer decides.
template <class Stream>
void OwnerLink::watch_owner(const std::shared_ptr<OwnerLink>& link) {
    auto& watch = link->owner_watch_;
    watch.timer().expires_at(watch.next_check());
    watch.timer().async_wait([weak = std::weak_ptr<OwnerLink>(link)](boost::system::error_code ec) {
        const auto link = weak.lock();
        if (ec || !link) return;
        auto& watch = link->owner_watch_;
        if (!watch.watching()) return;
        const auto& upstream = std::get<std::shared_ptr<Stream>>(*link->upstream_);
        switch (watch.check(relay::IdleWatch::Clock::now())) {
            case relay::IdleWatch::Verdict::time_out: {
                boost::system::error_code ignored;
                beast::get_lowest_layer(*upstream).close(ignored);
                return;
            }
            case relay::IdleWatch::Verdict::ping:
                upstream->async_ping({}, [link](beast::error_code) { link->owner_watch_.ping_done(); });
                break;
            case relay::IdleWatch::Verdict::wait:
                break;
        }
        watch_owner<Stream>(link);
    });
}

// Hands each of the owner's frames to every viewer on the link as it arrives, never
// waiting for one, until the connection to the owner ends.
template <class Stream>
asio::awaitable<void> OwnerLink::read_owner(std::shared_ptr<OwnerLink> link, std::shared_ptr<Stream> upstream) {
    session::FrameBytes message;
    OwnerMessage read;
    for (;;) {
        read = co_await read_from_owner(*upstream, link->owner_watch_, message);
        if (read.ec) break;
        if (!read.binary) {
            link->told(message);
            continue;
        }
        metrics::forwarded_bytes(Direction::out, message.size());
        const auto frame = std::make_shared<const session::FrameBytes>(std::move(message));
        message = session::FrameBytes();
        for (const auto& [number, viewer] : link->viewers_) feed_viewer(*viewer, frame);
    }
    link->owner_watch_.stop();
    if (!link->closing_) {
        const auto& to = link->to_;
        const auto why = read.ec == websocket::error::closed ? std::string()
                         : link->owner_watch_.timed_out()
                             ? fmt::format("no answer within {}s", owner_silence.count())
                             : read.ec.message();
        for (const auto& [number, viewer] : link->viewers_) {
            if (read.ec == websocket::error::closed)
                log::info(log::target::cluster, "Node {} closed forwarded viewer {} of session: {}", to.node,
                          viewer->id, to.session_id);
            else
                log::warn(log::target::cluster, "Lost node {} under forwarded viewer {} of session: {}: {}", to.node,
                          viewer->id, to.session_id, why);
            relay::close(*viewer->socket, owner_gone());
        }
    }
    link->viewers_.clear();
    link->end();
}

// Writes what is queued for the owner, one item after the other, until none is left.
template <class Stream>
asio::awaitable<void> OwnerLink::write_owner(std::shared_ptr<OwnerLink> link, std::shared_ptr<Stream> upstream) {
    while (!link->outbox_.empty()) {
        auto item = std::move(link->outbox_.front());
        link->outbox_.pop_front();
        bool written = false;
        if (item.kind == Outgoing::Kind::close) {
            auto [ec] = co_await upstream->async_close(websocket::close_code::normal, use_tuple);
            written = !ec;
        } else {
            upstream->text(item.kind == Outgoing::Kind::text);
            auto [ec, n] = co_await upstream->async_write(asio::buffer(item.bytes), use_tuple);
            written = !ec;
            if (written && item.kind == Outgoing::Kind::message) metrics::forwarded_bytes(Direction::out, n);
        }
        link->complete(item, written);
        if (!written) {
            link->fail_outbox();
            break;
        }
    }
    link->writing_ = false;
}

void OwnerLink::told(const session::FrameBytes& text) {
    const auto message =
        parse_link_message(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!message || message->kind != LinkMessage::Kind::refused) {
        log::warn(log::target::cluster, "Node {} sent what it may not on the link of session: {}", to_.node,
                  to_.session_id);
        return;
    }
    const auto found = viewers_.find(message->viewer);
    if (found == viewers_.end()) return;
    const auto viewer = found->second;
    viewers_.erase(found);
    log::warn(log::target::relay, "Session not found: {}", to_.session_id);
    turn_away(*viewer);
    close_when_empty();
}

void OwnerLink::turn_away(LinkedViewer& viewer) {
    viewer.turned_away = true;
    viewer.socket->next_layer().end_now();
}

void OwnerLink::close_when_empty() {
    if (!viewers_.empty() || closing_ || phase_ == Phase::ended) return;
    closing_ = true;
    links_->forget(key_, this);
    enqueue({.kind = Outgoing::Kind::close});
}

void OwnerLink::end() {
    phase_ = Phase::ended;
    links_->forget(key_, this);
    if (!writing_) fail_outbox();
}

}  // namespace ostrivo::cluster
