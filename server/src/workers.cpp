#include "workers.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <functional>
#include <string>

namespace ostrivo {

Workers::Workers(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        // A timer brings up the worker's reactor (three descriptors) now, while
        // descriptors are plentiful. Made at the worker's first connection instead, it
        // fails once they have run out, where no connection can answer for it, and the
        // process ends.
        boost::asio::steady_timer reactor_now(*contexts_.back());
    }
}

boost::asio::io_context::executor_type Workers::next() {
    return contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

boost::asio::io_context::executor_type Workers::for_key(std::string_view key, std::size_t offset) const {
    return contexts_[(std::hash<std::string_view>{}(key) + offset) % contexts_.size()]->get_executor();
}

void Workers::start() {
    // A worker waiting for its first connection has no work yet, but must not stop.
    const auto serve = [](boost::asio::io_context& context) {
        const auto keep_running = boost::asio::make_work_guard(context);
        context.run();
    };
    for (auto& context : contexts_) threads_.emplace_back(serve, std::ref(*context));
}

void Workers::stop() {
    // Stop comes first: clearing the jthreads joins them, and the work guard keeps run() from
    // returning by itself.
    for (auto& context : contexts_) context->stop();
    threads_.clear();
}

}  // namespace ostrivo
