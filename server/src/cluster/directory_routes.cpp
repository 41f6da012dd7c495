#include "cluster/directory_routes.hpp"

#include "cluster/peer_gate.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace ostrivo::cluster {
namespace {

boost::asio::awaitable<http::Reply> list_nodes(std::shared_ptr<Node> node) {
    boost::json::array out;
    const auto nodes = co_await node->live_nodes();
    for (const auto& live : nodes)
        out.push_back(boost::json::object{
            {"name", live.name},
            {"url", live.url},
            // As session records write their times.
            {"started_at", util::format_rfc3339_offset(live.started_at)},
            {"last_seen", util::format_rfc3339_offset(live.last_seen)},
            {"sessions", live.sessions},
            {"viewers", live.viewers},
        });
    co_return http::json(boost::json::serialize(out));
}

// Another node asks this one to end its agent connection of a session that the other
// has taken over (Node::release); no one else may.
boost::asio::awaitable<http::Reply> release_session(std::shared_ptr<Node> node, http::Exchange& exchange) {
    if (!from_peer(exchange)) co_return http::text(http::Status::forbidden, "Cluster nodes only");
    const auto id = util::Uuid::parse(exchange.param("id"));
    if (!id) co_return http::text(http::Status::bad_request, "Invalid session ID");
    if (!co_await node->release(*id)) co_return http::text(http::Status::not_found, "No agent connection to end");
    co_return http::text(http::Status::ok, "Agent connection ended");
}

}  // namespace

void add_directory_routes(http::Router& router, std::shared_ptr<Node> node) {
    router.route("/api/cluster", http::bhttp::verb::get, http::Access::admins,
                 [node](http::Exchange&) { return list_nodes(node); });
    router.route("/api/cluster/sessions/:id/release", http::bhttp::verb::post, http::Access::admins,
                 [node](http::Exchange& exchange) { return release_session(node, exchange); });
}

}  // namespace ostrivo::cluster
