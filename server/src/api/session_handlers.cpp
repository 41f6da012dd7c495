// The session handlers: list, read and disconnect.

#include "api/handlers.hpp"
#include "api/session_info.hpp"
#include "log.hpp"

namespace ostrivo::api {
namespace {

constexpr std::string_view disconnect_reason = "Disconnected by administrator";
// Room for one session's JSON with names of ordinary length, so that a long list
// is written into one buffer.
constexpr std::size_t session_json_size = 384;

http::Reply invalid_session_id() { return http::text(http::Status::bad_request, "Invalid session ID"); }
http::Reply session_not_found() { return http::text(http::Status::not_found, "Session not found"); }

}  // namespace

awaitable<http::Reply> list_sessions(AppState state, http::Exchange&) {
    const auto sessions = state.sessions.list_sessions();
    std::string body;
    body.reserve(2 + sessions.size() * (session_json_size + 1));
    body += '[';
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (i > 0) body += ',';
        append_json(body, SessionInfo::from(sessions[i]));
    }
    body += ']';
    co_return http::json(std::move(body));
}

awaitable<http::Reply> get_session(AppState state, http::Exchange& exchange) {
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return invalid_session_id();
    const auto session = state.sessions.get_session(*id);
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
    if (!co_await state.sessions.disconnect_session(*id, disconnect_reason)) co_return session_not_found();
    log_action(exchange, fmt::format("Session {} disconnected by admin", *id));
    co_return http::text(http::Status::ok, "Session disconnected");
}

}  // namespace ostrivo::api
