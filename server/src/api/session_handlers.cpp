// The session handlers: list, read and disconnect.

#include "api/handlers.hpp"
#include "api/sliced_list.hpp"
#include "api/session_info.hpp"
#include "cluster/sessions_elsewhere.hpp"
#include "log.hpp"

#include <map>

namespace ostrivo::api {
namespace {

constexpr std::string_view disconnect_reason = "Disconnected by administrator";
// Sessions per slice of a list: a few microseconds each, so a slice holds
// its worker for a millisecond or two even on a busy machine.
constexpr std::size_t sessions_per_slice = 250;

http::Reply invalid_session_id() { return http::text(http::Status::bad_request, "Invalid session ID"); }
http::Reply session_not_found() { return http::text(http::Status::not_found, "Session not found"); }

// In a cluster, a request that another node makes is its own; any other is asked of
// the node that holds the session too.
bool asks_the_cluster(const AppState& state, const http::Exchange& exchange) {
    return state.cluster && !cluster::from_peer_node(*state.cluster, exchange);
}

}  // namespace

awaitable<http::Reply> list_sessions(AppState state, http::Exchange& exchange) {
    // The other nodes' records, merged in id order into this node's pages; this node's
    // own record of a session wins while its agent is here.
    auto others = std::make_shared<std::map<util::Uuid, std::string>>();
    if (asks_the_cluster(state, exchange)) {
        *others = co_await cluster::sessions_elsewhere(*state.cluster);
        // The offline persistent sessions of nodes that are gone, unless a live node
        // holds them after all: then that node's record is the one listed.
        const auto unheld = co_await state.cluster->unheld_sessions();
        for (const auto& session : unheld) {
            if (others->contains(session.id) || state.sessions.get_session(session.id)) continue;
            append_json((*others)[session.id], SessionInfo::from(session));
        }
    }
    std::shared_ptr<const std::map<util::Uuid, std::string>> elsewhere = std::move(others);
    // Named, not written in the co_await expression: GCC 12 destroys such a temporary twice.
    PageWriter<util::Uuid> write_page = [sessions = state.sessions, elsewhere](const util::Uuid& from,
                                                                               JsonArrayText& out) {
        auto page = sessions.list_sessions(from, sessions_per_slice);
        auto other = elsewhere->lower_bound(from);
        const auto others_end = page.next ? elsewhere->lower_bound(*page.next) : elsewhere->end();
        for (const auto& session : page.sessions) {
            for (; other != others_end && other->first < session.id; ++other) out.next_item() += other->second;
            // An offline record here and an online one elsewhere: the agent came back there.
            if (other != others_end && other->first == session.id) {
                if (!session.is_online) out.next_item() += other->second;
                ++other;
                if (!session.is_online) continue;
            }
            append_json(out.next_item(), SessionInfo::from(session));
        }
        for (; other != others_end; ++other) out.next_item() += other->second;
        return page.next;
    };
    co_return co_await json_list<util::Uuid>(util::Uuid(), std::move(write_page));
}

awaitable<http::Reply> get_session(AppState state, http::Exchange& exchange) {
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return invalid_session_id();
    const auto session = state.sessions.get_session(*id);
    if ((!session || !session->is_online) && asks_the_cluster(state, exchange)) {
        auto answer = co_await cluster::ask_owner(*state.cluster, exchange, *id);
        if (answer) co_return std::move(*answer);
        if (!session) {
            const auto unheld = co_await state.cluster->unheld_sessions(*id);
            if (unheld.empty()) co_return session_not_found();
            std::string body;
            append_json(body, SessionInfo::from(unheld.front()));
            co_return http::json(std::move(body));
        }
    }
    if (!session) co_return session_not_found();
    std::string body;
    append_json(body, SessionInfo::from(*session));
    co_return http::json(std::move(body));
}

awaitable<http::Reply> disconnect_session(AppState state, http::Exchange& exchange) {
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return invalid_session_id();
    // Waits while the session's input channel is full. False as well for an
    // offline session, whose channel has no receiver.
    if (!co_await state.sessions.disconnect_session(*id, disconnect_reason)) {
        if (asks_the_cluster(state, exchange)) {
            auto answer = co_await cluster::ask_owner(*state.cluster, exchange, *id);
            if (answer) co_return std::move(*answer);
        }
        co_return session_not_found();
    }
    log_action(exchange, fmt::format("Session {} disconnected by admin", *id));
    co_return http::text(http::Status::ok, "Session disconnected");
}

}  // namespace ostrivo::api
