#include "relay/routes.hpp"

#include "relay/agent.hpp"
#include "relay/viewer.hpp"

namespace ostrivo::relay {

void add_routes(http::Router& router, const AppState& state, Workers& workers, const Lifecycle& lifecycle,
                FirstViewer first_viewer) {
    router.route("/ws/agent", http::bhttp::verb::get, agent_ws_handler(state, workers, lifecycle))
        .route("/ws/viewer", http::bhttp::verb::get, viewer_ws_handler(state, workers, lifecycle, first_viewer));
}

}  // namespace ostrivo::relay
