#include "util/heap_trim.hpp"

#include "util/allocator.hpp"

#include <boost/asio/post.hpp>

namespace ostrivo::util {

HeapTrim::HeapTrim(boost::asio::io_context::executor_type executor, Settings settings)
    : settings_(settings), timer_(std::move(executor)) {}

void HeapTrim::settled() {
    last_settled_ = Clock::now().time_since_epoch().count();
    if (++since_trim_ < settings_.burst || armed_.exchange(true)) return;
    boost::asio::post(timer_.get_executor(), [this] {
        burst_seen_ = Clock::now();
        wait_for_quiet();
    });
}

void HeapTrim::wait_for_quiet() {
    const auto last = Clock::time_point(Clock::duration(last_settled_.load()));
    const auto now = Clock::now();
    if (now - last < settings_.quiet && now - burst_seen_ < settings_.longest) {
        timer_.expires_at(last + settings_.quiet);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) wait_for_quiet();
        });
        return;
    }
    since_trim_ = 0;
    armed_ = false;
    // About a millisecond for 5,000 connections.
    release_free_memory(settings_.keep_at_top);
    ++trims_;
}

}  // namespace ostrivo::util
