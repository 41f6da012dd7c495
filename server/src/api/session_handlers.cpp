// The session handlers: list, read and disconnect.

#include "api/handlers.hpp"
#include "api/json_answer.hpp"
#include "api/session_info.hpp"
#include "log.hpp"

#include <boost/json/array.hpp>

namespace ostrivo::api {
namespace {

constexpr std::string_view disconnect_reason = "Disconnected by administrator";

http::Reply invalid_session_id() { return http::text(http::Status::bad_request, "Invalid session ID"); }
http::Reply session_not_found() { return http::text(http::Status::not_found, "Session not found"); }

}  // namespace

awaitable<http::Reply> list_sessions(AppState state, http::Exchange&) {
    const auto sessions = state.sessions.list_sessions();
    boost::json::array list;
    list.reserve(sessions.size());
    for (const auto& session : sessions) list.push_back(to_json(SessionInfo::from(session)));
    co_return json_answer(list);
}

awaitable<http::Reply> get_session(AppState state, http::Exchange& exchange) {
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return invalid_session_id();
    const auto session = state.sessions.get_session(*id);
    if (!session) co_return session_not_found();
    co_return json_answer(to_json(SessionInfo::from(*session)));
}

awaitable<http::Reply> disconnect_session(AppState state, http::Exchange& exchange) {
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return invalid_session_id();
    // Waits while the session's input channel is full. False as well for an
    // offline session, whose channel has no receiver.
    if (!co_await state.sessions.disconnect_session(*id, disconnect_reason)) co_return session_not_found();
    log::info(log::target::server, "Session {} disconnected by admin", *id);
    co_return http::text(http::Status::ok, "Session disconnected");
}

}  // namespace ostrivo::api
