#pragma once
// The routes that show the cluster's directory.

#include "cluster/node.hpp"
#include "http/router.hpp"

#include <memory>

namespace ostrivo::cluster {

// GET /api/cluster: the live nodes, for administrators.
void add_directory_routes(http::Router& router, std::shared_ptr<Node> node);

}  // namespace ostrivo::cluster
