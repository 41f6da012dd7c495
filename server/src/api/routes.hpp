#pragma once
// The REST API under /api/: support codes and sessions.

#include "app_state.hpp"
#include "http/router.hpp"

namespace ostrivo::api {

// Adds the support-code and session routes; every handler holds its own copy of `state`.
void add_routes(http::Router& router, const AppState& state);

}  // namespace ostrivo::api
