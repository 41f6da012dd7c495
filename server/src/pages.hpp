#pragma once
// The liveness probe and the two HTML pages, read fresh from "static" on every request.

#include "http/router.hpp"

namespace ostrivo::pages {

boost::asio::awaitable<http::Reply> health(http::Exchange& exchange);
boost::asio::awaitable<http::Reply> serve_login(http::Exchange& exchange);
boost::asio::awaitable<http::Reply> serve_dashboard(http::Exchange& exchange);

}  // namespace ostrivo::pages
