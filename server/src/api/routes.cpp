#include "api/routes.hpp"

#include "api/handlers.hpp"
#include "log.hpp"

namespace ostrivo::api {

void log_action(const http::Exchange& exchange, std::string_view message) {
    if (exchange.user())
        log::write(log::Level::info, log::target::server, message, {{"technician", *exchange.user()}});
    else
        log::write(log::Level::info, log::target::server, message);
}

namespace {

// GET /api/auth/mode, open, so that the console knows whether to ask for a sign-in
// without being refused first; the auth guard answers it when authentication is on.
awaitable<http::Reply> authentication_mode(http::Exchange&) {
    co_return http::json(R"({"authentication":false})");
}

}  // namespace

void add_routes(http::Router& router, const AppState& state, std::shared_ptr<SessionsElsewhere> elsewhere) {
    using http::bhttp::verb;
    using Endpoint = awaitable<http::Reply> (*)(AppState, http::Exchange&);
    const auto with_state = [&state](Endpoint endpoint) -> http::Handler {
        return [state, endpoint](http::Exchange& exchange) { return endpoint(state, exchange); };
    };
    using SessionEndpoint = awaitable<http::Reply> (*)(AppState, std::shared_ptr<SessionsElsewhere>, http::Exchange&);
    const auto with_sessions = [&state, &elsewhere](SessionEndpoint endpoint) -> http::Handler {
        return [state, elsewhere, endpoint](http::Exchange& exchange) { return endpoint(state, elsewhere, exchange); };
    };
    using http::Access;
    router.route("/api/codes", verb::post, Access::staff, with_state(create_code))
        .route("/api/codes", verb::get, Access::staff, with_state(list_codes))
        .route("/api/codes/:code/validate", verb::get, Access::code_lookup, with_state(validate_code))
        .route("/api/codes/:code/cancel", verb::post, Access::staff, with_state(cancel_code))
        .route("/api/sessions", verb::get, Access::staff, with_sessions(list_sessions))
        .route("/api/sessions/:id", verb::get, Access::staff, with_sessions(get_session))
        .route("/api/sessions/:id", verb::delete_, Access::staff, with_sessions(disconnect_session))
        .route("/api/auth/mode", verb::get, Access::anyone, authentication_mode);
}

}  // namespace ostrivo::api
