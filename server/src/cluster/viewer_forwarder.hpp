#pragma once
// Viewers across the cluster, as the viewer endpoint sees them: a viewer of a session
// that another live node holds is forwarded there, on this node's one link to that node
// for the session; a viewer that another node forwarded here, alone or on a link, is one
// of this node's own.

#include "cluster/node.hpp"
#include "cluster/owner_link.hpp"
#include "relay/lifecycle.hpp"
#include "relay/viewer_forwarding.hpp"
#include "workers.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace ostrivo::cluster {

class ViewerForwarder final : public relay::ViewerForwarding {
public:
    // `tls` is what connections to nodes with https:// URLs are made with (client_context);
    // `workers` outlives the forwarder.
    ViewerForwarder(std::shared_ptr<Node> node, session::SessionManager sessions, Workers& workers,
                    relay::Lifecycle lifecycle, std::shared_ptr<boost::asio::ssl::context> tls);

    bool forwarded_here(const http::Exchange& exchange) const override;
    // Throws store::Unavailable while the directory cannot be read.
    boost::asio::awaitable<std::optional<http::Reply>> forward(const http::Exchange& exchange,
                                                               util::Uuid session, bool offline_here) override;
    std::optional<relay::ConnectionWork> node_link(const http::Exchange& exchange, util::Uuid session) const override;

private:
    std::shared_ptr<Node> node_;
    session::SessionManager sessions_;
    Workers& workers_;
    relay::Lifecycle lifecycle_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::shared_ptr<OwnerLinks> links_ = std::make_shared<OwnerLinks>();
};

}  // namespace ostrivo::cluster
