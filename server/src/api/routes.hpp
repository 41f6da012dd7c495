#pragma once
// The REST API under /api/: support codes and sessions.

#include "api/sessions_elsewhere.hpp"
#include "app_state.hpp"
#include "http/router.hpp"

#include <memory>

namespace ostrivo::api {

// Adds the support-code and session routes; every handler holds its own copy of `state`.
// With `elsewhere`, the session routes reach the sessions that other servers hold too.
void add_routes(http::Router& router, const AppState& state, std::shared_ptr<SessionsElsewhere> elsewhere = nullptr);

}  // namespace ostrivo::api
