#pragma once
// The door through which the other nodes come in. A request from another node carries
// a peer token in its own header and is judged by that token alone, whatever else the
// route asks and whether or not authentication is on: a bad, foreign or expired token
// is refused like any unauthenticated request, a good one passes, with the technician
// it vouches for as the request's user. Requests without the header meet the route's
// usual rule.

#include "cluster/peer_token.hpp"
#include "http/router.hpp"

#include <memory>

namespace ostrivo::cluster {

// Puts the peer check in front of the access check in force; call it after that one
// is set. `tokens` outlives the router.
void admit_peers(http::Router& router, std::shared_ptr<const PeerTokens> tokens);

// Whether the request came from another node. Behind admit_peers, its token was good.
bool from_peer(const http::Exchange& exchange);

}  // namespace ostrivo::cluster
