#pragma once
// How the viewer endpoint reaches sessions that another server holds. Several servers
// serving as one give it; a lone server has none, and its viewers of sessions it does
// not hold are refused as always.

#include "http/exchange.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace ostrivo::relay {

class ViewerForwarding {
public:
    virtual ~ViewerForwarding() = default;

    // Whether the request is a viewer that another server forwarded here: it is served
    // here or refused, never forwarded on, so that no viewer goes round in circles.
    virtual bool forwarded_here(const http::Exchange& exchange) const = 0;

    // The answer that serves a viewer of `session`, which this server does not hold,
    // from the server that does; nothing when none does.
    virtual boost::asio::awaitable<std::optional<http::Reply>> forward(const http::Exchange& exchange,
                                                                       util::Uuid session) = 0;
};

}  // namespace ostrivo::relay
