#pragma once
// A viewer whose session another node holds, relayed through this node: the viewer's
// connection here, seated on this node's link to the owner (cluster/owner_link.hpp),
// where the owner treats it as one of its own viewers. The viewer's messages go to the
// owner as they came, which judges them as it judges its own viewers'; the viewer
// leaving tells the owner so.

#include "cluster/owner_link.hpp"
#include "relay/websocket.hpp"
#include "shutdown.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace ostrivo::cluster {

// Runs on the session's worker for as long as the viewer stays.
boost::asio::awaitable<void> relay_forwarded_viewer(std::shared_ptr<relay::WebSocket> viewer,
                                                    Shutdown::Enrolment enrolment, ForwardedTo to,
                                                    std::shared_ptr<boost::asio::ssl::context> tls,
                                                    std::shared_ptr<OwnerLinks> links);

}  // namespace ostrivo::cluster
