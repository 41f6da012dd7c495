#pragma once
// The link from this node to the node that holds a session: one connection to the
// owner's viewer endpoint that carries all this node's viewers of the session (see
// cluster/link_messages.hpp). The first viewer opens it, a viewer that comes while it
// opens waits for it, and the last one to leave closes it; a viewer that comes after
// that opens a fresh one. Each frame from the owner is read once, into one shared
// buffer, and queued in every viewer's outbox without waiting for any: a viewer that
// falls more than a frame channel's worth behind loses its feed, as it would on the
// owner, and the others keep theirs. The link and all its viewers live on the worker
// chosen by the session's id, so that none of this crosses threads or takes a lock. The
// owner closing, or its connection failing or going silent, closes every viewer on the
// link with 1001.

#include "cluster/upstream.hpp"
#include "relay/idle_watch.hpp"
#include "relay/websocket.hpp"
#include "session/channels.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrivo::cluster {

struct ForwardedTo {
    std::string node;      // the owner's name, for the log
    std::string node_url;  // where it is reached
    std::string session_id;
    std::optional<std::string> technician;  // the viewer's verified identity on this node
    std::string header;  // the peer header and the token that opens a link to the owner
    std::string token;
};

class OwnerLink;

// The links that are open or opening, by session and owner.
class OwnerLinks : public std::enable_shared_from_this<OwnerLinks> {
public:
    // The link that a viewer of `to.session_id` takes, on the session's worker
    // (`worker`): the one open or opening, else a new one. `tls` is for https:// owners.
    std::shared_ptr<OwnerLink> link_for(asio::io_context::executor_type worker, const ForwardedTo& to,
                                        std::shared_ptr<ssl::context> tls);

private:
    friend class OwnerLink;
    // The link is done with: a viewer that comes later opens another.
    void forget(const std::string& key, const OwnerLink* link);

    std::mutex mutex_;  // only while the map is looked at: links of other sessions live on other workers
    std::unordered_map<std::string, std::weak_ptr<OwnerLink>> links_;
};

// One viewer's place on a link.
struct LinkedViewer {
    // The owner's messages that the viewer's outbox holds. A viewer falls as far behind
    // as a viewer of a local session may, a frame channel's worth, besides the message
    // being written; one more and it loses its feed.
    struct Feed {
        static constexpr std::size_t most_queued = session::frame_channel_capacity + 1;
        std::size_t queued = 0;
        bool ended = false;  // lost, or a write failed: no more messages go out
    };

    std::shared_ptr<relay::WebSocket> socket;
    std::string id;            // this node's name for the viewer, in its log
    std::uint32_t number = 0;  // the owner's name for it on the link
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    // The owner could not be reached or refused the viewer: it was let go as a viewer of
    // an unknown session is, neither a message nor a Close frame.
    bool turned_away = false;
};

class OwnerLink : public std::enable_shared_from_this<OwnerLink> {
public:
    OwnerLink(asio::io_context::executor_type worker, std::shared_ptr<OwnerLinks> links, std::string key,
              ForwardedTo to, std::shared_ptr<ssl::context> tls);

    // Seats the viewer, with its verified identity if any: the owner is told once the
    // link is open, and the viewer gets the owner's frames from then on.
    std::shared_ptr<LinkedViewer> join(std::shared_ptr<relay::WebSocket> viewer,
                                       const std::optional<std::string>& technician);
    // Passes one of the viewer's messages on to the owner, as it came; completes once it
    // is written: false when the owner is out of reach.
    asio::awaitable<bool> send(relay::Bytes message);
    // The viewer has gone: the owner is told, and the last viewer's leaving closes the
    // link. Completes once the owner has been told, or cannot be.
    asio::awaitable<void> leave(const LinkedViewer& viewer);

private:
    friend class OwnerLinks;
    using Done = asio::any_completion_handler<void(bool)>;

    // What goes to the owner, in order, one at a time.
    struct Outgoing {
        enum class Kind { message, text, close };
        Kind kind;
        relay::Bytes bytes;
        Done done;  // may be empty
    };

    static asio::awaitable<void> open(std::shared_ptr<OwnerLink> link);
    template <class Stream>
    static void start(const std::shared_ptr<OwnerLink>& link, const std::shared_ptr<Stream>& upstream);
    template <class Stream>
    static asio::awaitable<void> read_owner(std::shared_ptr<OwnerLink> link, std::shared_ptr<Stream> upstream);
    template <class Stream>
    static asio::awaitable<void> write_owner(std::shared_ptr<OwnerLink> link, std::shared_ptr<Stream> upstream);
    template <class Stream>
    static void watch_owner(const std::shared_ptr<OwnerLink>& link);

    template <class Token>
    auto async_queue(Outgoing::Kind kind, relay::Bytes bytes, Token&& token);
    void enqueue(Outgoing item);
    void start_writing();
    void complete(Outgoing& item, bool written);
    void fail_outbox();
    // The owner's text message: a viewer it refused.
    void told(const session::FrameBytes& text);
    void turn_away(LinkedViewer& viewer);
    void close_when_empty();
    void end();

    enum class Phase { opening, open, ended };

    const asio::io_context::executor_type worker_;
    const std::shared_ptr<OwnerLinks> links_;
    const std::string key_;
    const ForwardedTo to_;
    const std::shared_ptr<ssl::context> tls_;
    Phase phase_ = Phase::opening;
    bool closing_ = false;  // the last viewer went: the owner's end is no news
    std::optional<Upstream> upstream_;
    relay::IdleWatch owner_watch_;  // what came from the owner, for as long as the link is open
    std::map<std::uint32_t, std::shared_ptr<LinkedViewer>> viewers_;
    std::uint32_t next_number_ = 0;
    std::deque<Outgoing> outbox_;
    bool writing_ = false;
    bool close_queued_ = false;
};

}  // namespace ostrivo::cluster
