#include "cluster/viewer_forwarder.hpp"

#include "cluster/forwarded_viewer.hpp"
#include "cluster/peer_gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace ostrivo::cluster {

ViewerForwarder::ViewerForwarder(std::shared_ptr<Node> node, Workers& workers, relay::Lifecycle lifecycle,
                                 std::shared_ptr<boost::asio::ssl::context> tls)
    : node_(std::move(node)), workers_(workers), lifecycle_(std::move(lifecycle)), tls_(std::move(tls)) {}

bool ViewerForwarder::forwarded_here(const http::Exchange& exchange) const { return from_peer(exchange); }

boost::asio::awaitable<std::optional<http::Reply>> ViewerForwarder::forward(const http::Exchange& exchange,
                                                                            util::Uuid session) {
    const auto owner = co_await node_->owner_elsewhere(session);
    if (!owner) co_return std::nullopt;
    ForwardedTo to{.node = owner->name,
                   .node_url = owner->url,
                   .session_id = session.to_string(),
                   .header = std::string(peer_header),
                   .token = node_->tokens().mint(PeerClaims{.node = node_->name(), .technician = exchange.user()})};
    co_return http::upgrade(relay::accept_then(
        workers_.next(), lifecycle_,
        [to = std::move(to), tls = tls_](std::shared_ptr<relay::WebSocket> viewer, Shutdown::Enrolment enrolment) {
            const auto executor = viewer->get_executor();
            boost::asio::co_spawn(executor, relay_forwarded_viewer(std::move(viewer), std::move(enrolment), to, tls),
                                  boost::asio::detached);
        }));
}

}  // namespace ostrivo::cluster
