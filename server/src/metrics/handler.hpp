#pragma once
// GET /metrics: the Prometheus scrape.

#include "http/router.hpp"
#include "metrics/metrics.hpp"

#include <functional>
#include <memory>

namespace ostrivo::metrics {

// `refresh` brings gauges that are read from elsewhere (a database) up to date first.
using Refresh = std::function<boost::asio::awaitable<void>()>;
http::Handler handler(std::shared_ptr<const Metrics> metrics, Refresh refresh = {});

}  // namespace ostrivo::metrics
