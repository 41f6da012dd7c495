#include "metrics/handler.hpp"

namespace ostrivo::metrics {

http::Handler handler(std::shared_ptr<const Metrics> metrics, Refresh refresh) {
    return [metrics = std::move(metrics), refresh = std::move(refresh)](
               http::Exchange&) -> boost::asio::awaitable<http::Reply> {
        if (refresh) co_await refresh();
        auto reply = http::text(http::Status::ok, metrics->scrape());
        reply.message.set(http::bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        co_return reply;
    };
}

}  // namespace ostrivo::metrics
