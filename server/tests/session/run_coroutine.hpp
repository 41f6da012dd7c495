#pragma once
// Drives a coroutine to completion on the caller's io_context, for tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace ostrivo::session::testing_support {

// Runs the context until `task` has finished and returns its result. Other
// coroutines on the context make progress meanwhile. A task that never
// finishes is reported as a deadlock instead of hanging the test run.
template <class T>
T run_to_completion(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("coroutine never finished");
        if (context.stopped()) context.restart();
        context.run_one_for(std::chrono::milliseconds(100));
    }
    return result.get();
}

}  // namespace ostrivo::session::testing_support
