#include "cluster/sessions_elsewhere.hpp"

#include "cluster/peer_client.hpp"
#include "log.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace ostrivo::cluster {
namespace {

namespace bhttp = boost::beast::http;

}  // namespace

bool from_peer_node(const Node& node, const http::Exchange& exchange) {
    const auto token = exchange.header()[std::string(peer_header)];
    return !token.empty() && node.tokens().verify(std::string_view(token.data(), token.size())).has_value();
}

boost::asio::awaitable<std::map<util::Uuid, std::string>> sessions_elsewhere(Node& node) {
    std::map<util::Uuid, std::string> sessions;
    // Every argument of a call in a co_await expression is a named object: GCC 12
    // destroys temporaries there twice.
    const auto nodes = co_await node.live_nodes();
    const std::string target = "/api/sessions";
    for (const auto& other : nodes) {
        if (other.name == node.name()) continue;
        const Peer peer{other.name, other.url};
        const auto token = node.tokens().mint(PeerClaims{.node = node.name(), .request = peer_request("GET", target)});
        PeerAnswer answer;
        try {
            answer = co_await node.peers().ask(peer, bhttp::verb::get, target, token);
        } catch (const PeerUnreachable& problem) {
            log::warn(log::target::server, "Sessions of {} left out of the list: {}", other.name, problem.what());
            continue;
        }
        boost::json::error_code ec;
        const auto list = boost::json::parse(answer.body, ec);
        if (answer.status != 200 || ec || !list.is_array()) {
            log::warn(log::target::server, "Sessions of {} left out of the list: it answered {}", other.name,
                      answer.status);
            continue;
        }
        for (const auto& item : list.as_array()) {
            const auto* record = item.if_object();
            const auto* id = record ? record->if_contains("id") : nullptr;
            const auto parsed = id && id->is_string() ? util::Uuid::parse(id->get_string()) : std::nullopt;
            if (!parsed) continue;
            // A node that last held a persistent session lists it offline, the one its
            // agent went to online: that one wins.
            const auto* online = record->if_contains("is_online");
            const auto [at, added] = sessions.emplace(*parsed, boost::json::serialize(item));
            if (!added && online && *online == true) at->second = boost::json::serialize(item);
        }
    }
    co_return sessions;
}

boost::asio::awaitable<std::optional<http::Reply>> ask_owner(Node& node, const http::Exchange& exchange,
                                                             util::Uuid id) {
    const auto owner = co_await node.owner_elsewhere(id);
    if (!owner) co_return std::nullopt;
    // The owner logs the action in the name of whoever asked here.
    const auto target = "/api/sessions/" + id.to_string();
    const auto method = bhttp::to_string(exchange.method());
    const auto token = node.tokens().mint(
        PeerClaims{.node = node.name(),
                   .request = peer_request(std::string_view(method.data(), method.size()), target),
                   .technician = exchange.user()});
    PeerAnswer answer;
    try {
        answer = co_await node.peers().ask(*owner, exchange.method(), target, token);
    } catch (const PeerUnreachable& problem) {
        log::warn(log::target::server, "Session {} on {} out of reach: {}", id, owner->name, problem.what());
        co_return http::text(http::Status::bad_gateway, "Cluster node unreachable");
    }
    auto reply = http::text(static_cast<http::Status>(answer.status), std::move(answer.body));
    if (!answer.content_type.empty())
        reply.message.set(bhttp::field::content_type, answer.content_type);
    co_return reply;
}

}  // namespace ostrivo::cluster
