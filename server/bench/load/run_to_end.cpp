/*
 * Drives one coroutine to its end on an io_context: either the task's completion handler or the
 * watchdog timer stops the context, and the calling thread then joins the extra ones before it
 * returns the status.
 */
#include "run_to_end.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace ostrivo::load {

int run_to_end(boost::asio::io_context& io, boost::asio::awaitable<int> task, std::chrono::seconds limit,
               unsigned threads) {
    namespace asio = boost::asio;
    int status = 1;
    asio::steady_timer watchdog(io, limit);
    watchdog.async_wait([&io](boost::system::error_code ec) {
        if (ec) return;
        std::fprintf(stderr, "the run did not finish in time; stopping\n");
        io.stop();
    });
    // The strand keeps the task's own steps from overlapping when several threads run the context.
    asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr failure, int result) {
        status = result;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "run failed: %s\n", e.what());
            }
            status = 1;
        }
        // The pending watchdog would otherwise keep run() going until the limit.
        io.stop();
    });
    std::vector<std::thread> more;
    for (unsigned i = 1; i < threads; ++i) more.emplace_back([&io] { io.run(); });
    io.run();
    io.stop();
    for (auto& thread : more) thread.join();
    return status;
}

}  // namespace ostrivo::load
