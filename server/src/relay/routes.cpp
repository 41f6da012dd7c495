#include "relay/routes.hpp"

#include "relay/agent.hpp"
#include "relay/upgrade.hpp"
#include "relay/viewer.hpp"

namespace ostrivo::relay {

void add_routes(http::Router& router, const AppState& state, Workers& workers, const Lifecycle& lifecycle,
                FirstViewer first_viewer, std::shared_ptr<ViewerForwarding> forwarding) {
    using http::Access;
    using http::bhttp::verb;
    router.route("/ws/agent", verb::get, Access::agent, read_agent_request, agent_ws_handler(state, workers, lifecycle))
        .route("/ws/viewer", verb::get, Access::staff, read_viewer_request,
               viewer_ws_handler(state, workers, lifecycle, first_viewer, std::move(forwarding)));
}

}  // namespace ostrivo::relay
