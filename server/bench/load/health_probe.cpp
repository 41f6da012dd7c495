#include "health_probe.hpp"

#include <chrono>
#include <stdexcept>

namespace ostrivo::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

asio::awaitable<HealthProbes> HealthProbes::open(const tcp::endpoint& server, std::size_t connections) {
    HealthProbes probes;
    for (std::size_t i = 0; i < connections; ++i) probes.connections_.push_back(co_await HttpConnection::open(server));
    co_return probes;
}

asio::awaitable<LatencySummary> HealthProbes::run(std::function<bool()> go_on) {
    LatencySamples samples;
    std::exception_ptr failure;
    const auto executor = co_await asio::this_coro::executor;
    std::size_t running = connections_.size();
    // Never expires by itself: the last coroutine to end cancels it, and that wakes the wait at
    // the end of the function.
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    for (auto& connection : connections_) {
        asio::co_spawn(
            executor,
            [&, &connection = *connection]() -> asio::awaitable<void> {
                const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                asio::steady_timer pause(co_await asio::this_coro::executor);
                while (go_on()) {
                    const auto started = Clock::now();
                    if (co_await connection.exchange(request, 1) != 1) throw std::runtime_error("/health failed");
                    samples.add((Clock::now() - started).count());
                    pause.expires_after(2ms);
                    co_await pause.async_wait(use_tuple);
                }
            },
            [&](std::exception_ptr error) {
                // The first error is kept; the other coroutines go on until they end by
                // themselves.
                if (error && !failure) failure = error;
                if (--running == 0) all_done.cancel();
            });
    }
    while (running > 0) co_await all_done.async_wait(use_tuple);
    // Only now, since the coroutines refer to locals of this frame and must all have ended.
    if (failure) std::rethrow_exception(failure);
    co_return samples.summarize();
}

}  // namespace ostrivo::load
