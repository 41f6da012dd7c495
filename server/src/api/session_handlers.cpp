// The session handlers: list, read and disconnect.

#include "api/handlers.hpp"
#include "api/sliced_list.hpp"
#include "api/session_info.hpp"
#include "log.hpp"

namespace ostrivo::api {
namespace {

constexpr std::string_view disconnect_reason = "Disconnected by administrator";
// Sessions per slice of a list: a few microseconds each, so a slice holds
// its worker for a millisecond or two even on a busy machine.
constexpr std::size_t sessions_per_slice = 250;

http::Reply invalid_session_id() { return http::text(http::Status::bad_request, "Invalid session ID"); }
http::Reply session_not_found() { return http::text(http::Status::not_found, "Session not found"); }

}  // namespace

awaitable<http::Reply> list_sessions(AppState state, http::Exchange&) {
    // Named, not written in the co_await expression: GCC 12 destroys such a temporary twice.
    PageWriter<util::Uuid> write_page = [sessions = state.sessions](const util::Uuid& from, JsonArrayText& out) {
        auto page = sessions.list_sessions(from, sessions_per_slice);
        for (const auto& session : page.sessions) append_json(out.next_item(), SessionInfo::from(session));
        return page.next;
    };
    co_return co_await json_list<util::Uuid>(util::Uuid(), std::move(write_page));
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
