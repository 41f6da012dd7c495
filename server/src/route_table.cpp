#include "route_table.hpp"

#include "api/routes.hpp"
#include "cluster/directory_routes.hpp"
#include "http/static_files.hpp"
#include "metrics/handler.hpp"
#include "pages.hpp"
#include "relay/routes.hpp"

namespace ostrivo {

http::Router build_routes(const AppState& state, Workers& workers, const relay::Lifecycle& lifecycle,
                          relay::FirstViewer first_viewer, std::shared_ptr<metrics::Metrics> metrics,
                          pages::Readiness ready, std::shared_ptr<relay::ViewerForwarding> forwarding,
                          std::shared_ptr<api::SessionsElsewhere> elsewhere) {
    using http::Access;
    using http::bhttp::verb;
    http::Router router;
    router.route("/health", verb::get, Access::anyone, pages::health);
    router.route("/ready", verb::get, Access::anyone, pages::ready(std::move(ready)));
    router.route("/metrics", verb::get, Access::metrics_readers,
                 metrics::handler(std::move(metrics), [codes = state.support_codes] { return codes->refresh_counts(); }));
    api::add_routes(router, state, std::move(elsewhere));
    if (state.cluster) cluster::add_directory_routes(router, state.cluster);
    relay::add_routes(router, state, workers, lifecycle, first_viewer, std::move(forwarding));
    router.route("/login", verb::get, Access::anyone, pages::serve_login)
        .route("/dashboard", verb::get, Access::anyone, pages::serve_dashboard)
        .fallback(http::static_files("static"));
    return router;
}

}  // namespace ostrivo
