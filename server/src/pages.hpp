#pragma once
// The liveness and readiness probes and the two HTML pages, read fresh from "static" on
// every request.

#include "http/router.hpp"

#include <functional>

namespace ostrivo::pages {

// True when the server can do its whole job: every part it depends on can be reached.
using Readiness = std::function<bool()>;

boost::asio::awaitable<http::Reply> health(http::Exchange& exchange);
// GET /ready: 200 "OK", or 503 "Not ready" while `ready` says no.
http::Handler ready(Readiness ready);
boost::asio::awaitable<http::Reply> serve_login(http::Exchange& exchange);
boost::asio::awaitable<http::Reply> serve_dashboard(http::Exchange& exchange);

}  // namespace ostrivo::pages
