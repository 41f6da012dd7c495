#include "metrics/metrics.hpp"

#include "metrics/process.hpp"
#include "metrics/relay_counters.hpp"

#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include <utility>

namespace ostrivo::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Upper bounds in seconds, in ascending order as the histogram requires. An answer after 3 ms is
// observed as 0.003 and falls in the bucket up to 0.005; anything above 10 s lands in the +Inf
// bucket that the library adds itself.
const prometheus::Histogram::BucketBoundaries duration_buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                               0.1,    0.25,  0.5,    1,     2.5,  5,    10};

const char* endpoint_name(Endpoint endpoint) { return endpoint == Endpoint::agent ? "agent" : "viewer"; }

// The value goes into the member that matches the type, because the serializer picks the member to
// print by the family's type. Any type other than Counter is stored as a gauge, so histograms
// cannot be built this way.
ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter) metric.counter.value = value;
    else metric.gauge.value = value;
    return metric;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

// One sample per endpoint, from a member of the endpoint totals.
template <class Member>
MetricFamily per_endpoint(std::string name, std::string help, MetricType type, const RelayTotals& totals,
                          Member member) {
    // `member` is a pointer to a data member, applied to the totals of each endpoint in turn. As a
    // template parameter it lets counts of different integer types share this code; the cast to
    // double makes them uniform.
    auto result = family(std::move(name), std::move(help), type);
    for (const auto endpoint : endpoints)
        result.metric.push_back(
            sample(static_cast<double>(totals[endpoint].*member), type, {{"endpoint", endpoint_name(endpoint)}}));
    return result;
}

// What changes by itself between scrapes: read from its sources each time.
class LiveMetrics final : public prometheus::Collectable {
public:
    explicit LiveMetrics(GaugeSource gauges) : gauges_(std::move(gauges)) {}

    std::vector<MetricFamily> Collect() const override {
        const auto relay = relay_totals();
        const auto registries = gauges_();
        constexpr auto gauge = MetricType::Gauge;
        constexpr auto counter = MetricType::Counter;
        std::vector<MetricFamily> families;
        families.push_back(per_endpoint("ostrivo_websocket_connections", "Open WebSocket connections", gauge, relay,
                                        &EndpointTotals::connections));

        auto sessions = family("ostrivo_sessions", "Sessions by state", gauge);
        sessions.metric.push_back(sample(double(registries.sessions_online), gauge, {{"state", "online"}}));
        sessions.metric.push_back(sample(double(registries.sessions_offline), gauge, {{"state", "offline"}}));
        families.push_back(std::move(sessions));

        auto viewers = family("ostrivo_viewers", "Viewers joined to a session", gauge);
        viewers.metric.push_back(sample(double(registries.viewers), gauge));
        families.push_back(std::move(viewers));

        auto codes = family("ostrivo_support_codes", "Support codes by status", gauge);
        const char* statuses[] = {"pending", "connected", "completed", "cancelled"};
        for (std::size_t i = 0; i < registries.support_codes.size(); ++i)
            codes.metric.push_back(sample(double(registries.support_codes[i]), gauge, {{"status", statuses[i]}}));
        families.push_back(std::move(codes));

        families.push_back(per_endpoint("ostrivo_websocket_messages_received_total", "Binary messages received",
                                        counter, relay, &EndpointTotals::messages_received));
        families.push_back(per_endpoint("ostrivo_websocket_received_bytes_total",
                                        "Payload bytes of the binary messages received", counter, relay,
                                        &EndpointTotals::bytes_received));
        families.push_back(per_endpoint("ostrivo_websocket_messages_sent_total",
                                        "Binary messages sent, once per receiving peer", counter, relay,
                                        &EndpointTotals::messages_sent));
        families.push_back(per_endpoint("ostrivo_websocket_sent_bytes_total",
                                        "Payload bytes of the binary messages sent", counter, relay,
                                        &EndpointTotals::bytes_sent));
        families.push_back(per_endpoint("ostrivo_decode_errors_total", "Binary messages that did not decode",
                                        counter, relay, &EndpointTotals::decode_errors));
        auto lost = family("ostrivo_viewer_feeds_lost_total", "Viewers that fell too far behind and lost their feed",
                           counter);
        lost.metric.push_back(sample(double(relay.viewer_feeds_lost), counter));
        families.push_back(std::move(lost));

        if (registries.cluster_nodes) {
            auto nodes = family("ostrivo_cluster_nodes", "Live cluster nodes that this node sees, itself included",
                                gauge);
            nodes.metric.push_back(sample(double(*registries.cluster_nodes), gauge));
            families.push_back(std::move(nodes));
            add_forwarded(families, relay);
        }

        const auto process = read_process_usage();
        const auto single = [&](std::string name, std::string help, MetricType type, double value) {
            auto result = family(std::move(name), std::move(help), type);
            result.metric.push_back(sample(value, type));
            families.push_back(std::move(result));
        };
        single("process_resident_memory_bytes", "Resident memory size in bytes", gauge, process.resident_bytes);
        single("process_cpu_seconds_total", "User and system CPU time spent in seconds", counter,
               process.cpu_seconds);
        single("process_open_fds", "Number of open file descriptors", gauge, process.open_fds);
        single("process_max_fds", "Maximum number of open file descriptors", gauge, process.max_fds);
        single("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds", gauge,
               process.start_time_seconds);
        return families;
    }

private:
    static void add_forwarded(std::vector<MetricFamily>& families, const RelayTotals& relay) {
        constexpr auto gauge = MetricType::Gauge;
        constexpr auto counter = MetricType::Counter;
        auto viewers = family("ostrivo_cluster_forwarded_viewers",
                              "Viewers forwarded to this node by another (in) or by this node to another (out)", gauge);
        auto bytes = family("ostrivo_cluster_forwarded_bytes_total",
                            "Payload bytes of the messages relayed for forwarded viewers, both ways", counter);
        for (const auto direction : directions) {
            const char* name = direction == Direction::in ? "in" : "out";
            viewers.metric.push_back(sample(double(relay[direction].viewers), gauge, {{"direction", name}}));
            bytes.metric.push_back(sample(double(relay[direction].bytes), counter, {{"direction", name}}));
        }
        families.push_back(std::move(viewers));
        families.push_back(std::move(bytes));
    }

    GaugeSource gauges_;
};

}  // namespace

// registry_ has to stay declared before requests_ and durations_: members are initialised in
// declaration order, and both families are registered in it and kept as references to objects it
// owns. The live source is not registered, which is why scrape() collects it separately.
Metrics::Metrics(std::string_view version, GaugeSource gauges)
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("ostrivo_http_requests_total")
                    .Help("HTTP requests answered, by method, route and status")
                    .Register(*registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("ostrivo_http_request_duration_seconds")
                     .Help("Time from a request's header to its answer, by route")
                     .Register(*registry_)),
      live_(std::make_shared<LiveMetrics>(std::move(gauges))) {
    // The information is in the label, and the value is a constant 1. Nothing updates this gauge
    // later, so no reference to it is kept.
    prometheus::BuildGauge()
        .Name("ostrivo_build_info")
        .Help("The server's version")
        .Register(*registry_)
        .Add({{"version", std::string(version)}})
        .Set(1);
}

// Add() returns the existing metric when the labels are already known and creates it otherwise, so
// calls with equal labels add up in one series. Each new combination of method, route and status
// stays in the registry, so callers must pass a route pattern and not the raw path, or the series
// grow with the paths requested.
void Metrics::record_request(std::string_view method, std::string_view route, unsigned status,
                             std::chrono::steady_clock::duration duration) {
    const std::string route_label(route);
    requests_.Add({{"method", std::string(method)}, {"route", route_label}, {"status", std::to_string(status)}})
        .Increment();
    // Durations are split by route alone, which keeps the fourteen bounds from being repeated for
    // each method and status. The conversion yields fractional seconds, the unit of the bounds:
    // 250 ms becomes 0.25.
    durations_.Add({{"route", route_label}}, duration_buckets)
        .Observe(std::chrono::duration<double>(duration).count());
}

std::string Metrics::scrape() const {
    auto families = registry_->Collect();
    auto live = live_->Collect();
    // The families are moved over because `live` is not used again. Names in the two lists must
    // not overlap, since nothing here merges families of the same name.
    families.insert(families.end(), std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace ostrivo::metrics
