#include "session/session_manager.hpp"

#include "log.hpp"
#include "proto/message.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace ostrivo::session {

// Lock order: the session map's lock before the agent index's, never the
// other way round.
// Ordered by id, so that a long list can be read page by page.
struct SessionManager::SessionMap {
    mutable std::shared_mutex mutex;
    std::map<util::Uuid, SessionData> entries;
};

// For each agent id, the session most recently created for it. Used only to
// find an offline persistent session to re-attach; it may name a session
// that has left the map.
struct SessionManager::AgentIndex {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, util::Uuid> sessions;
};

namespace {

Bytes encode_start_stream(const std::string& viewer_id) {
    return proto::encode(proto::Message{.payload = proto::StartStream{.viewer_id = viewer_id, .display_id = 0}});
}

Bytes encode_stop_stream(std::string_view viewer_id) {
    return proto::encode(proto::Message{.payload = proto::StopStream{.viewer_id = std::string(viewer_id)}});
}

Bytes encode_disconnect(std::string_view reason) {
    return proto::encode(proto::Message{.payload = proto::Disconnect{.reason = std::string(reason)}});
}

}  // namespace

SessionManager::SessionManager()
    : sessions_(std::make_shared<SessionMap>()),
      agents_(std::make_shared<AgentIndex>()),
      edges_(std::make_shared<SessionEdges>()) {}

void SessionManager::watch_edges(SessionEdges edges) { *edges_ = std::move(edges); }

Registration SessionManager::register_agent(std::string agent_id, std::string agent_name, bool is_persistent,
                                            std::optional<util::Uuid> kept, util::Notice end_agent) {
    std::optional<Session> registered;
    auto registration = register_locked(std::move(agent_id), std::move(agent_name), is_persistent, kept,
                                        std::move(end_agent), edges_->registered ? &registered : nullptr);
    if (registered) edges_->registered(*registered);
    return registration;
}

boost::asio::awaitable<std::optional<util::Uuid>> SessionManager::kept_session(std::string agent_id,
                                                                               std::string agent_name) const {
    if (!edges_->kept_elsewhere) co_return std::nullopt;
    {
        // Lock order: the session map's, then the index's.
        std::shared_lock lock(sessions_->mutex);
        std::shared_lock index(agents_->mutex);
        const auto named = agents_->sessions.find(agent_id);
        const auto held = named == agents_->sessions.end() ? sessions_->entries.end()
                                                            : sessions_->entries.find(named->second);
        if (held != sessions_->entries.end() && held->second.session.is_online) co_return std::nullopt;
    }
    const auto kept = co_await edges_->kept_elsewhere(agent_id, agent_name);
    co_return kept;
}

Registration SessionManager::register_locked(std::string agent_id, std::string agent_name, bool is_persistent,
                                             std::optional<util::Uuid> kept, util::Notice end_agent,
                                             std::optional<Session>* registered) {
    FrameSender frame_tx = make_frame_channel();
    auto [input_tx, input_rx] = make_input_channel();
    const auto now = util::now_utc();
    util::Uuid id = util::Uuid::random_v4();
    // The channels a re-attach replaces are released after unlocking.
    FrameSender replaced_frame_tx;
    InputSender replaced_input_tx;

    std::unique_lock lock(sessions_->mutex);
    std::optional<util::Uuid> earlier;
    {
        std::shared_lock index(agents_->mutex);
        if (auto it = agents_->sessions.find(agent_id); it != agents_->sessions.end()) earlier = it->second;
    }

    if (earlier) {
        auto it = sessions_->entries.find(*earlier);
        if (it != sessions_->entries.end() && !it->second.session.is_online) {
            log::info(log::target::session, "Agent {} reconnecting to existing session {}", agent_id, *earlier);
            SessionData& data = it->second;
            data.session.is_online = true;
            data.session.last_heartbeat = now;
            data.session.agent_name = std::move(agent_name);
            replaced_frame_tx = std::exchange(data.frame_tx, frame_tx);
            replaced_input_tx = std::exchange(data.input_tx, std::move(input_tx));
            data.end_agent = std::move(end_agent);
            if (registered) *registered = data.session;
            return {*earlier, std::move(frame_tx), std::move(input_rx)};
        }
    }

    if (kept && !sessions_->entries.contains(*kept)) id = *kept;
    while (sessions_->entries.contains(id)) id = util::Uuid::random_v4();
    Session session{.id = id,
                    .agent_id = agent_id,
                    .agent_name = std::move(agent_name),
                    .started_at = now,
                    .is_persistent = is_persistent,
                    .last_heartbeat = now};
    if (registered) *registered = session;
    sessions_->entries.emplace(
        id, SessionData{.session = std::move(session),
                        .frame_tx = frame_tx,
                        .input_tx = std::move(input_tx),
                        .end_agent = std::move(end_agent)});
    {
        std::unique_lock index(agents_->mutex);
        agents_->sessions.insert_or_assign(std::move(agent_id), id);
    }
    return {id, std::move(frame_tx), std::move(input_rx)};
}

boost::asio::awaitable<std::optional<Joined>> SessionManager::join_session(util::Uuid id,
                                                                           std::string viewer_id) {
    std::optional<Joined> joined;
    std::optional<SendTicket> start_stream;
    {
        // This block must end before any co_await: the coroutine may resume on another thread, and
        // a mutex has to be unlocked by the thread that locked it.
        std::unique_lock lock(sessions_->mutex);
        auto it = sessions_->entries.find(id);
        if (it == sessions_->entries.end()) co_return std::nullopt;
        SessionData& data = it->second;
        // Read before the insert, after which the set is never empty. Viewers a and b joining in
        // turn give true for a and false for b, so one StartStream is sent, naming a.
        const bool first = data.viewers.empty();
        // A viewer id that joins twice counts once, and a single leave removes it.
        data.viewers.insert(viewer_id);
        data.session.viewer_count = data.viewers.size();
        // Subscribed before StartStream goes out, so no frame sent in answer is missed.
        joined = Joined{.frames = data.frame_tx.subscribe(), .input = data.input_tx};
        if (first) {
            log::info(log::target::session, "First viewer {} joined session {}, sending StartStream",
                      viewer_id, id);
            start_stream = data.input_tx.enqueue(encode_start_stream(viewer_id));
        }
    }
    // Without an agent connection to take it the message is dropped, and the join stands.
    if (start_stream) co_await start_stream->accepted();
    co_return std::move(joined);
}

// The awaitable runs when awaited, not when called, so the text behind viewer_id must stay alive
// until then.
boost::asio::awaitable<void> SessionManager::leave_session(util::Uuid id, std::string_view viewer_id) {
    std::optional<SendTicket> stop_stream;
    {
        std::unique_lock lock(sessions_->mutex);
        auto it = sessions_->entries.find(id);
        if (it == sessions_->entries.end()) co_return;
        SessionData& data = it->second;
        data.viewers.erase(std::string(viewer_id));
        data.session.viewer_count = data.viewers.size();
        // Also when the viewer was not in the set: leaving an empty session says stop again.
        if (data.viewers.empty()) {
            log::info(log::target::session, "Last viewer {} left session {}, sending StopStream",
                      viewer_id, id);
            stop_stream = data.input_tx.enqueue(encode_stop_stream(viewer_id));
        }
    }
    if (stop_stream) co_await stop_stream->accepted();
}

void SessionManager::update_heartbeat(util::Uuid id) {
    const auto now = util::now_utc();
    std::unique_lock lock(sessions_->mutex);
    if (auto it = sessions_->entries.find(id); it != sessions_->entries.end()) {
        it->second.session.last_heartbeat = now;
    }
}

void SessionManager::update_agent_status(util::Uuid id, std::optional<std::string> os_version,
                                         bool is_elevated, std::int64_t uptime_secs,
                                         std::int32_t display_count, bool is_streaming) {
    const auto now = util::now_utc();
    std::unique_lock lock(sessions_->mutex);
    auto it = sessions_->entries.find(id);
    if (it == sessions_->entries.end()) return;
    Session& session = it->second.session;
    session.last_heartbeat = now;
    session.is_streaming = is_streaming;
    // An absent version keeps the one reported earlier; the other status fields are overwritten
    // each time.
    if (os_version) session.os_version = std::move(os_version);
    session.is_elevated = is_elevated;
    session.uptime_secs = uptime_secs;
    session.display_count = display_count;
}

void SessionManager::mark_agent_disconnected(util::Uuid id) {
    const auto persistent = disconnect_locked(id);
    if (persistent && edges_->disconnected) edges_->disconnected(id, *persistent);
}

std::optional<bool> SessionManager::disconnect_locked(util::Uuid id) {
    // A removed entry, with the registry's senders, is released after unlocking.
    std::optional<SessionData> removed;
    {
        std::unique_lock lock(sessions_->mutex);
        auto it = sessions_->entries.find(id);
        if (it == sessions_->entries.end()) return std::nullopt;
        SessionData& data = it->second;
        if (data.session.is_persistent) {
            log::info(log::target::session, "Persistent agent {} marked offline (session {} preserved)",
                      data.session.agent_id, id);
            data.session.is_streaming = false;
            data.session.is_online = false;
            data.session.viewer_count = 0;
            data.viewers.clear();
            return true;
        }
        removed = std::move(data);
        sessions_->entries.erase(it);
    }
    std::unique_lock index(agents_->mutex);
    // Only when the entry names this session: a newer session of the same agent
    // keeps its entry, or it could never be re-attached once it went offline.
    if (auto it = agents_->sessions.find(removed->session.agent_id);
        it != agents_->sessions.end() && it->second == id) {
        agents_->sessions.erase(it);
    }
    log::info(log::target::session, "Support session {} removed", id);
    return false;
}

SessionPage SessionManager::list_sessions(util::Uuid from, std::size_t limit) const {
    SessionPage page;
    std::shared_lock lock(sessions_->mutex);
    // Starts at the first id not below `from`, so paging continues even if the session named by
    // `next` has been removed meanwhile. With ids 1 to 5 and a limit of 2, the pages hold 1-2, 3-4
    // and 5, with `next` at 3, 5 and absent. A limit of 0 returns no sessions and does not
    // advance.
    auto it = sessions_->entries.lower_bound(from);
    for (; it != sessions_->entries.end() && page.sessions.size() < limit; ++it) page.sessions.push_back(it->second.session);
    if (it != sessions_->entries.end()) page.next = it->first;
    return page;
}

SessionManager::Counts SessionManager::counts() const {
    std::shared_lock lock(sessions_->mutex);
    Counts counts;
    for (const auto& [id, data] : sessions_->entries) {
        ++(data.session.is_online ? counts.online : counts.offline);
        // Summed per session, so a viewer id present in two sessions counts twice.
        counts.viewers += data.viewers.size();
    }
    return counts;
}

std::optional<Session> SessionManager::get_session(util::Uuid id) const {
    std::shared_lock lock(sessions_->mutex);
    auto it = sessions_->entries.find(id);
    if (it == sessions_->entries.end()) return std::nullopt;
    return it->second.session;
}

bool SessionManager::end_agent_connection(util::Uuid id) const {
    util::Notice end;
    {
        std::shared_lock lock(sessions_->mutex);
        auto it = sessions_->entries.find(id);
        if (it == sessions_->entries.end() || !it->second.session.is_online) return false;
        end = it->second.end_agent;
    }
    if (end.expired()) return false;
    end.give();
    return true;
}

boost::asio::awaitable<bool> SessionManager::disconnect_session(util::Uuid id, std::string_view reason) {
    std::optional<SendTicket> disconnect;
    {
        // A shared lock is enough, as no field of the entry is written. The session stays in the
        // registry; removing it or marking it offline is left to mark_agent_disconnected.
        std::shared_lock lock(sessions_->mutex);
        auto it = sessions_->entries.find(id);
        if (it == sessions_->entries.end()) co_return false;
        disconnect = it->second.input_tx.enqueue(encode_disconnect(reason));
    }
    co_return co_await disconnect->accepted();
}

}  // namespace ostrivo::session
