#include "cluster/viewer_forwarder.hpp"

#include "cluster/forwarded_viewer.hpp"
#include "cluster/peer_gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrivo::cluster {
namespace {

constexpr int directory_lookups_again = 4;
constexpr auto directory_lookup_pause = std::chrono::milliseconds(100);

}  // namespace

ViewerForwarder::ViewerForwarder(std::shared_ptr<Node> node, Workers& workers, relay::Lifecycle lifecycle,
                                 std::shared_ptr<boost::asio::ssl::context> tls)
    : node_(std::move(node)), workers_(workers), lifecycle_(std::move(lifecycle)), tls_(std::move(tls)) {}

bool ViewerForwarder::forwarded_here(const http::Exchange& exchange) const { return from_peer(exchange); }

boost::asio::awaitable<std::optional<http::Reply>> ViewerForwarder::forward(const http::Exchange& exchange,
                                                                            util::Uuid session) {
    // The owner writes a session into the directory just after its agent registers, so
    // a viewer that comes at once (the session already listed from the owner's memory)
    // may find no entry yet: looked up again for a moment before it is turned away.
    auto owner = co_await node_->owner_elsewhere(session);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int again = 0; !owner && again < directory_lookups_again; ++again) {
        pause.expires_after(directory_lookup_pause);
        co_await pause.async_wait(boost::asio::use_awaitable);
        owner = co_await node_->owner_elsewhere(session);
    }
    if (!owner) co_return std::nullopt;
    const auto session_id = session.to_string();
    const PeerClaims claims{.node = node_->name(),
                            .request = peer_request("GET", owner_viewer_target(session_id)),
                            .technician = exchange.user()};
    ForwardedTo to{.node = owner->name,
                   .node_url = owner->url,
                   .session_id = session_id,
                   .header = std::string(peer_header),
                   .token = node_->tokens().mint(claims)};
    co_return http::upgrade(relay::accept_then(
        workers_.next(), lifecycle_,
        [to = std::move(to), tls = tls_](std::shared_ptr<relay::WebSocket> viewer, Shutdown::Enrolment enrolment) {
            const auto executor = viewer->get_executor();
            boost::asio::co_spawn(executor, relay_forwarded_viewer(std::move(viewer), std::move(enrolment), to, tls),
                                  boost::asio::detached);
        }));
}

}  // namespace ostrivo::cluster
