#pragma once
// The routes that show the cluster's directory, and the one through which a node that
// takes a persistent session over has the node that held it end its agent connection.

#include "cluster/node.hpp"
#include "http/router.hpp"

#include <memory>

namespace ostrivo::cluster {

// GET /api/cluster: the live nodes, for administrators; POST
// /api/cluster/sessions/:id/release, for the other nodes only.
void add_directory_routes(http::Router& router, std::shared_ptr<Node> node);

}  // namespace ostrivo::cluster
