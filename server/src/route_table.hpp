#pragma once
// The server's route table: every route with the rule of who may call it, and the
// static files for paths the table does not know.

#include "api/sessions_elsewhere.hpp"
#include "app_state.hpp"
#include "http/router.hpp"
#include "metrics/metrics.hpp"
#include "pages.hpp"
#include "relay/lifecycle.hpp"
#include "relay/viewer_forwarding.hpp"
#include "relay/viewer_placement.hpp"
#include "workers.hpp"

#include <memory>

namespace ostrivo {

// `workers` outlives the table. Without `ready`, the server is always ready. With
// `forwarding`, viewers of sessions that other servers hold are served from there; with
// `elsewhere`, the session API lists, reads and disconnects those sessions too.
http::Router build_routes(const AppState& state, Workers& workers, const relay::Lifecycle& lifecycle,
                          relay::FirstViewer first_viewer, std::shared_ptr<metrics::Metrics> metrics,
                          pages::Readiness ready = {},
                          std::shared_ptr<relay::ViewerForwarding> forwarding = nullptr,
                          std::shared_ptr<api::SessionsElsewhere> elsewhere = nullptr);

}  // namespace ostrivo
