#pragma once
// A viewer whose session another node holds, relayed through this node: the viewer's
// connection here, and a connection to the owner's viewer endpoint, where the owner
// treats it as one of its own viewers. The owner's messages reach the viewer as the
// bytes the owner sent, one shared buffer each, behind a frame channel of their own, so
// that a viewer that falls more than a channel's worth behind loses its feed as it
// would on the owner; the viewer's messages go to the owner, which judges them as it
// judges its own viewers'. The owner closing, or its connection failing, closes the
// viewer with 1001; the viewer leaving closes the connection to the owner.

#include "relay/websocket.hpp"
#include "shutdown.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace ostrivo::cluster {

// The owner's viewer endpoint for the session, as the forwarded viewer asks for it.
std::string owner_viewer_target(const std::string& session_id);

struct ForwardedTo {
    std::string node;      // the owner's name, for the log
    std::string node_url;  // where it is reached
    std::string session_id;
    std::string header;  // the peer header and the token that vouches for the viewer
    std::string token;
};

// Runs on the viewer connection's worker for as long as the viewer stays. When the
// owner cannot be reached or refuses, the viewer is let go as a viewer of an unknown
// session is: neither a message nor a Close frame.
boost::asio::awaitable<void> relay_forwarded_viewer(std::shared_ptr<relay::WebSocket> viewer,
                                                    Shutdown::Enrolment enrolment, ForwardedTo to,
                                                    std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace ostrivo::cluster
