#pragma once
// The REST handlers. Each is a thin layer over one registry operation: it takes
// the request's inputs, calls the registry and turns the result into an answer.
// Data goes out as compact JSON, errors and confirmations as short plain texts.

#include "api/sessions_elsewhere.hpp"
#include "app_state.hpp"
#include "http/exchange.hpp"

#include <memory>

namespace ostrivo::api {

using http::asio::awaitable;

// An INFO line of the REST handlers; when the server knows who is asking, the field
// "technician" names them, so that the log tells who did what.
void log_action(const http::Exchange& exchange, std::string_view message);

// POST /api/codes: the new code as JSON; 503 once no code can be issued any more.
awaitable<http::Reply> create_code(AppState state, http::Exchange& exchange);
// GET /api/codes: the pending and connected codes.
awaitable<http::Reply> list_codes(AppState state, http::Exchange& exchange);
// GET /api/codes/:code/validate: 200 whether the code is valid or not.
awaitable<http::Reply> validate_code(AppState state, http::Exchange& exchange);
// POST /api/codes/:code/cancel: "Code cancelled", or 400 "Cannot cancel code".
awaitable<http::Reply> cancel_code(AppState state, http::Exchange& exchange);

// The session handlers reach the sessions that other servers hold through `elsewhere`,
// when there is one.
// GET /api/sessions: every session, online or not.
awaitable<http::Reply> list_sessions(AppState state, std::shared_ptr<SessionsElsewhere> elsewhere,
                                     http::Exchange& exchange);
// GET /api/sessions/:id
awaitable<http::Reply> get_session(AppState state, std::shared_ptr<SessionsElsewhere> elsewhere,
                                   http::Exchange& exchange);
// DELETE /api/sessions/:id: asks the session's agent to disconnect; the session
// itself ends only when the agent's connection does.
awaitable<http::Reply> disconnect_session(AppState state, std::shared_ptr<SessionsElsewhere> elsewhere,
                                          http::Exchange& exchange);

}  // namespace ostrivo::api
