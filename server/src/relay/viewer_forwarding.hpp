#pragma once
// How the viewer endpoint reaches sessions that another server holds. Several servers
// serving as one give it; a lone server has none, and its viewers of sessions it does
// not hold are refused as always.

#include "http/exchange.hpp"
#include "relay/websocket.hpp"
#include "shutdown.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace ostrivo::relay {

// Serves one upgraded connection, on its worker, for as long as it lasts.
using ConnectionWork = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>, Shutdown::Enrolment)>;

class ViewerForwarding {
public:
    virtual ~ViewerForwarding() = default;

    // Whether the request is a viewer that another server forwarded here: it is served
    // here or refused, never forwarded on, so that no viewer goes round in circles.
    virtual bool forwarded_here(const http::Exchange& exchange) const = 0;

    // The answer that serves a viewer of `session`, which this server does not hold or
    // keeps only offline (`offline_here`), from the server whose agent holds it;
    // nothing when none does.
    virtual boost::asio::awaitable<std::optional<http::Reply>> forward(const http::Exchange& exchange,
                                                                       util::Uuid session, bool offline_here) = 0;

    // For a request that forwarded_here() admits, of `session`, which this server holds:
    // when another server asks for one connection that carries all its viewers of the
    // session, what serves it in place of a viewer's; nothing for a single viewer.
    virtual std::optional<ConnectionWork> node_link(const http::Exchange& exchange, util::Uuid session) const = 0;
};

}  // namespace ostrivo::relay
