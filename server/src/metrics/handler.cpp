/*
 * Answers each request with a fresh Metrics::scrape(); the handler shares ownership of the
 * metrics, which therefore live as long as it does.
 */
#include "metrics/handler.hpp"

namespace ostrivo::metrics {

http::Handler handler(std::shared_ptr<const Metrics> metrics) {
    return [metrics = std::move(metrics)](http::Exchange&) -> boost::asio::awaitable<http::Reply> {
        auto reply = http::text(http::Status::ok, metrics->scrape());
        reply.message.set(http::bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        co_return reply;
    };
}

}  // namespace ostrivo::metrics
