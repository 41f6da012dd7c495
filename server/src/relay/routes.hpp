#pragma once

#include "app_state.hpp"
#include "http/router.hpp"

namespace ostrivo::relay {

// GET /ws/agent and GET /ws/viewer.
void add_routes(http::Router& router, const AppState& state);

}  // namespace ostrivo::relay
