#pragma once
// The sessions that the other nodes hold, asked of those nodes: their live fields are
// as fresh as on the node itself, and nothing of them is written per heartbeat.

#include "cluster/node.hpp"
#include "http/exchange.hpp"
#include "http/reply.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>

namespace ostrivo::cluster {

// Whether another node made the request: it carries a good peer token. Such a request
// is answered from this node's own sessions alone.
bool from_peer_node(const Node& node, const http::Exchange& exchange);

// Every session that the other live nodes hold, by id, as the JSON object each node
// wrote for it. A node out of reach is left out. Throws store::Unavailable while the
// database is away.
boost::asio::awaitable<std::map<util::Uuid, std::string>> sessions_elsewhere(Node& node);

// The answer of the live node that holds session `id` to this request, made by this
// node in the caller's name; nothing when no other live node holds it.
boost::asio::awaitable<std::optional<http::Reply>> ask_owner(Node& node, const http::Exchange& exchange,
                                                             util::Uuid id);

}  // namespace ostrivo::cluster
