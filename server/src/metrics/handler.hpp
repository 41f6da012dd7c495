#pragma once
// GET /metrics: the Prometheus scrape.

#include "http/router.hpp"
#include "metrics/metrics.hpp"

#include <memory>

namespace ostrivo::metrics {

http::Handler handler(std::shared_ptr<const Metrics> metrics);

}  // namespace ostrivo::metrics
