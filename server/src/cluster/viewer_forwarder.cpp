#include "cluster/viewer_forwarder.hpp"

#include "cluster/forwarded_viewer.hpp"
#include "cluster/link_messages.hpp"
#include "cluster/node_link.hpp"
#include "cluster/peer_gate.hpp"
#include "http/form.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ostrivo::cluster {
namespace {

constexpr int directory_lookups_again = 4;
constexpr auto directory_lookup_pause = std::chrono::milliseconds(100);

}  // namespace

ViewerForwarder::ViewerForwarder(std::shared_ptr<Node> node, session::SessionManager sessions, Workers& workers,
                                 relay::Lifecycle lifecycle, std::shared_ptr<boost::asio::ssl::context> tls)
    : node_(std::move(node)),
      sessions_(std::move(sessions)),
      workers_(workers),
      lifecycle_(std::move(lifecycle)),
      tls_(std::move(tls)) {}

bool ViewerForwarder::forwarded_here(const http::Exchange& exchange) const { return from_peer(exchange); }

boost::asio::awaitable<std::optional<http::Reply>> ViewerForwarder::forward(const http::Exchange& exchange,
                                                                            util::Uuid session, bool offline_here) {
    // The owner writes a session into the directory just after its agent registers, so
    // a viewer that comes at once (the session already listed from the owner's memory)
    // may find no entry yet: looked up again for a moment before it is turned away. A
    // session kept offline here is looked up once: its agent is more likely away than
    // just arrived elsewhere, and its viewer waits here for it.
    auto owner = co_await node_->owner_elsewhere(session);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int again = 0; !owner && !offline_here && again < directory_lookups_again; ++again) {
        pause.expires_after(directory_lookup_pause);
        co_await pause.async_wait(boost::asio::use_awaitable);
        owner = co_await node_->owner_elsewhere(session);
    }
    if (!owner) co_return std::nullopt;
    const auto session_id = session.to_string();
    // The token opens this node's link for the session, should the viewer be the one to
    // open it; each viewer's identity goes along on the link itself.
    const PeerClaims claims{.node = node_->name(), .request = peer_request("GET", link_target(session_id))};
    ForwardedTo to{.node = owner->name,
                   .node_url = owner->url,
                   .session_id = session_id,
                   .technician = exchange.user(),
                   .header = std::string(peer_header),
                   .token = node_->tokens().mint(claims)};
    // All the session's viewers, and its link, on one worker.
    co_return http::upgrade(relay::accept_then(
        workers_.for_key(session_id), lifecycle_,
        [to = std::move(to), tls = tls_, links = links_](std::shared_ptr<relay::WebSocket> viewer,
                                                         Shutdown::Enrolment enrolment) {
            const auto executor = viewer->get_executor();
            boost::asio::co_spawn(executor,
                                  relay_forwarded_viewer(std::move(viewer), std::move(enrolment), to, tls, links),
                                  boost::asio::detached);
        }));
}

std::optional<relay::ConnectionWork> ViewerForwarder::node_link(const http::Exchange& exchange,
                                                                util::Uuid session) const {
    if (!from_peer(exchange)) return std::nullopt;
    const auto query = http::parse_form(exchange.query());
    const bool link =
        std::any_of(query.begin(), query.end(), [](const auto& pair) { return pair.first == link_parameter; });
    if (!link) return std::nullopt;
    return [sessions = sessions_, session](std::shared_ptr<relay::WebSocket> socket, Shutdown::Enrolment enrolment) {
        return serve_node_link(std::move(socket), std::move(enrolment), sessions, session);
    };
}

}  // namespace ostrivo::cluster
