#pragma once
// The session registry: every live session of the server, with its two
// channels and its viewers, and the decision when an agent is told to start
// and stop streaming.
//
// A support session (its agent connected with a support code) is removed when
// its agent disconnects. A persistent session is kept offline instead and
// re-attached when an agent with the same agent id registers again.
//
// Copies are cheap and share the registry. Operations that never wait are
// plain member functions holding the registry's lock for a lookup and a few
// field writes. The three that put a control message into a session's input
// channel are coroutines: they take the message's place in line under the
// lock, so a session's StartStream and StopStream follow the order of its
// joins and leaves, and wait for room only after releasing it, so a full
// input channel holds up no other session. A caller cancelled during that
// wait still has its join or leave in effect, and its message stays in line.

#include "session/channels.hpp"
#include "util/notice.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ostrivo::session {

// The public record of one session; lists and lookups hand out copies.
struct Session {
    util::Uuid id;
    std::string agent_id;
    std::string agent_name;
    util::UtcTime started_at;
    std::uint64_t viewer_count = 0;
    bool is_streaming = false;
    bool is_online = true;
    bool is_persistent = false;
    util::UtcTime last_heartbeat;
    std::optional<std::string> os_version;
    bool is_elevated = false;
    std::int64_t uptime_secs = 0;
    std::int32_t display_count = 1;

    bool operator==(const Session&) const = default;
};

// The registry's own entry for one session; never handed out.
struct SessionData {
    Session session;
    FrameSender frame_tx;  // subscribes joining viewers
    InputSender input_tx;  // copied to viewers; carries the registry's control messages
    std::unordered_set<std::string> viewers;
    util::Notice end_agent;  // ends the agent connection that holds the session
};

// What an agent connection gets from register_agent.
struct Registration {
    util::Uuid session_id;
    FrameSender frame_tx;
    InputReceiver input_rx;
};

// What a viewer connection gets from join_session.
struct Joined {
    FrameReceiver frames;
    InputSender input;
};

// Sessions from one stretch of ids, and the id the next stretch starts at.
struct SessionPage {
    std::vector<Session> sessions;
    std::optional<util::Uuid> next;  // absent after the last page
};

// Told of a session's edges, after the registry's lock is released: an agent has
// registered (a new session or a re-attach), or its connection has ended. Both are
// called on the agent connection's thread and must not wait.
struct SessionEdges {
    std::function<void(const Session&)> registered;
    std::function<void(util::Uuid id, bool is_persistent)> disconnected;
    // The id of the persistent session of this agent id kept elsewhere (by other
    // servers), for the agent's new connection here to hold; nothing when it cannot be
    // told.
    std::function<boost::asio::awaitable<std::optional<util::Uuid>>(const std::string& agent_id,
                                                                    const std::string& agent_name)>
        kept_elsewhere;
};

class SessionManager {
public:
    SessionManager();  // an empty registry

    // Every copy of this registry tells `edges` from now on: at start-up, before serving.
    void watch_edges(SessionEdges edges);

    // Re-attaches the agent id's offline persistent session with new channels,
    // or creates a new session: with the id `kept` when it is given and free.
    // `end_agent` ends the registering connection when end_agent_connection() asks.
    Registration register_agent(std::string agent_id, std::string agent_name, bool is_persistent,
                                std::optional<util::Uuid> kept = std::nullopt, util::Notice end_agent = {});

    // Whether persistent sessions may be kept elsewhere: then an agent's registration
    // asks kept_session() first.
    bool keeps_sessions_elsewhere() const { return static_cast<bool>(edges_->kept_elsewhere); }
    // The id of the agent id's persistent session kept elsewhere, unless an agent
    // connection here holds one for it: then a further connection gets a session of its own.
    boost::asio::awaitable<std::optional<util::Uuid>> kept_session(std::string agent_id, std::string agent_name) const;

    // Absent for an unknown session. The first viewer of a session puts a
    // StartStream into its input channel before this returns.
    boost::asio::awaitable<std::optional<Joined>> join_session(util::Uuid id, std::string viewer_id);

    // The viewer that leaves the viewer set empty puts a StopStream into the
    // input channel before this returns.
    boost::asio::awaitable<void> leave_session(util::Uuid id, std::string_view viewer_id);

    void update_heartbeat(util::Uuid id);
    void update_agent_status(util::Uuid id, std::optional<std::string> os_version, bool is_elevated,
                             std::int64_t uptime_secs, std::int32_t display_count, bool is_streaming);

    // Marks a persistent session offline; removes a support session.
    void mark_agent_disconnected(util::Uuid id);

    // Up to `limit` sessions whose ids are `from` or above, in ascending order. A
    // long list is read page by page, so the lock is never held for the whole of it.
    SessionPage list_sessions(util::Uuid from, std::size_t limit) const;

    struct Counts {
        std::size_t online = 0;
        std::size_t offline = 0;
        std::size_t viewers = 0;
    };
    Counts counts() const;
    std::optional<Session> get_session(util::Uuid id) const;

    // Ends the agent connection that holds the session, without a message to the agent:
    // its agent holds the session through another server now. False when no agent
    // connection here holds it. The session goes offline once the connection has ended.
    bool end_agent_connection(util::Uuid id) const;

    // Puts a Disconnect into the session's input channel; true once it is in,
    // false for an unknown session or one whose agent connection is gone.
    boost::asio::awaitable<bool> disconnect_session(util::Uuid id, std::string_view reason);

private:
    // register_agent under the registry's lock; the session as registered goes to
    // `registered` when it is given.
    Registration register_locked(std::string agent_id, std::string agent_name, bool is_persistent,
                                 std::optional<util::Uuid> kept, util::Notice end_agent,
                                 std::optional<Session>* registered);
    // mark_agent_disconnected under the lock; whether the session was known and persistent.
    std::optional<bool> disconnect_locked(util::Uuid id);

    struct SessionMap;
    struct AgentIndex;

    std::shared_ptr<SessionMap> sessions_;
    std::shared_ptr<AgentIndex> agents_;
    std::shared_ptr<SessionEdges> edges_;
};

}  // namespace ostrivo::session
