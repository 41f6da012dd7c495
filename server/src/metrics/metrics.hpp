#pragma once
// The server's metrics in the Prometheus text format: build information, HTTP requests
// by route, what the relay carries (from the per-thread counts), the registries'
// sizes and the process's resources, all read when scraped.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::metrics {

// The registries' sizes at the moment of a scrape.
struct RegistryGauges {
    std::size_t sessions_online = 0;
    std::size_t sessions_offline = 0;
    std::size_t viewers = 0;  // viewers joined to a session
    // pending, connected, completed, cancelled
    std::array<std::size_t, 4> support_codes{};
    std::optional<std::size_t> cluster_nodes;  // the live nodes this one sees; only in cluster mode
};
using GaugeSource = std::function<RegistryGauges()>;

class Metrics {
public:
    Metrics(std::string_view version, GaugeSource gauges);

    // One answered request; `route` is a route pattern, "static" or "none".
    void record_request(std::string_view method, std::string_view route, unsigned status,
                        std::chrono::steady_clock::duration duration);

    // Every metric in the text format, version 0.0.4.
    std::string scrape() const;

private:
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Family<prometheus::Histogram>& durations_;
    std::shared_ptr<prometheus::Collectable> live_;  // relay, registries and process
};

}  // namespace ostrivo::metrics
