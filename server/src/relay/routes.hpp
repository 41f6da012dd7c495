#pragma once

#include "app_state.hpp"
#include "http/router.hpp"
#include "relay/lifecycle.hpp"
#include "workers.hpp"

namespace ostrivo::relay {

// GET /ws/agent and GET /ws/viewer. An agent's connection and its viewers' run on the
// agent's worker; `workers` outlives the routes.
void add_routes(http::Router& router, const AppState& state, Workers& workers, const Lifecycle& lifecycle);

}  // namespace ostrivo::relay
