// The session handlers: list, read and disconnect.

#include "api/handlers.hpp"
#include "api/sliced_list.hpp"
#include "api/session_info.hpp"
#include "log.hpp"

namespace ostrivo::api {
namespace {

constexpr std::string_view disconnect_reason = "Disconnected by administrator";

http::Reply invalid_session_id() { return http::text(http::Status::bad_request, "Invalid session ID"); }
http::Reply session_not_found() { return http::text(http::Status::not_found, "Session not found"); }

// Several servers as one: a request that another server makes is its own; any other is
// asked of the server that holds the session too.
bool asks_elsewhere(const std::shared_ptr<SessionsElsewhere>& elsewhere, const http::Exchange& exchange) {
    return elsewhere && !elsewhere->asked_by_peer(exchange);
}

// The pages of this server's own sessions.
PageWriter<util::Uuid> own_pages(session::SessionManager sessions) {
    return [sessions = std::move(sessions)](const util::Uuid& from, JsonArrayText& out) {
        auto page = sessions.list_sessions(from, sessions_per_slice);
        for (const auto& session : page.sessions) append_json(out.next_item(), SessionInfo::from(session));
        return page.next;
    };
}

}  // namespace

awaitable<http::Reply> list_sessions(AppState state, std::shared_ptr<SessionsElsewhere> elsewhere,
                                     http::Exchange& exchange) {
    // Named, not written in the co_await expression: GCC 12 destroys such a temporary twice.
    PageWriter<util::Uuid> write_page;
    if (asks_elsewhere(elsewhere, exchange)) write_page = co_await elsewhere->merged_pages(state.sessions);
    else write_page = own_pages(state.sessions);
    co_return co_await json_list<util::Uuid>(util::Uuid(), std::move(write_page));
}

awaitable<http::Reply> get_session(AppState state, std::shared_ptr<SessionsElsewhere> elsewhere,
                                   http::Exchange& exchange) {
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return invalid_session_id();
    auto session = state.sessions.get_session(*id);
    if ((!session || !session->is_online) && asks_elsewhere(elsewhere, exchange)) {
        auto answer = co_await elsewhere->ask_owner(exchange, *id);
        if (answer) co_return std::move(*answer);
        if (!session) session = co_await elsewhere->unheld_session(*id);
    }
    if (!session) co_return session_not_found();
    std::string body;
    append_json(body, SessionInfo::from(*session));
    co_return http::json(std::move(body));
}

awaitable<http::Reply> disconnect_session(AppState state, std::shared_ptr<SessionsElsewhere> elsewhere,
                                          http::Exchange& exchange) {
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return invalid_session_id();
    // Waits while the session's input channel is full. False as well for an
    // offline session, whose channel has no receiver.
    if (!co_await state.sessions.disconnect_session(*id, disconnect_reason)) {
        if (asks_elsewhere(elsewhere, exchange)) {
            auto answer = co_await elsewhere->ask_owner(exchange, *id);
            if (answer) co_return std::move(*answer);
        }
        co_return session_not_found();
    }
    log_action(exchange, fmt::format("Session {} disconnected by admin", *id));
    co_return http::text(http::Status::ok, "Session disconnected");
}

}  // namespace ostrivo::api
