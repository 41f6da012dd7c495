#pragma once

#include "app_state.hpp"
#include "http/router.hpp"
#include "relay/lifecycle.hpp"
#include "relay/viewer_forwarding.hpp"
#include "relay/viewer_placement.hpp"
#include "workers.hpp"

namespace ostrivo::relay {

// GET /ws/agent, for agents that their support code or own token vouches for, and
// GET /ws/viewer, for staff; both read the upgrade request before access is checked,
// so that a malformed one keeps its own answer. An agent's connection runs on the
// worker its id picks, its viewers on that worker and the ones after it (see
// ViewerPlacement); `workers` outlives the routes. With `forwarding`, viewers of
// sessions that other servers hold are served from there.
void add_routes(http::Router& router, const AppState& state, Workers& workers, const Lifecycle& lifecycle,
                FirstViewer first_viewer, std::shared_ptr<ViewerForwarding> forwarding = nullptr);

}  // namespace ostrivo::relay
