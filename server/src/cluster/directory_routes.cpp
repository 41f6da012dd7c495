#include "cluster/directory_routes.hpp"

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

}  // namespace

void add_directory_routes(http::Router& router, std::shared_ptr<Node> node) {
    router.route("/api/cluster", http::bhttp::verb::get, http::Access::admins,
                 [node](http::Exchange&) { return list_nodes(node); });
}

}  // namespace ostrivo::cluster
