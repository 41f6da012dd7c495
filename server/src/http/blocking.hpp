#pragma once
// Runs a blocking call (a file read, a stat) on the blocking pool and resumes the
// calling coroutine on its own executor with the result.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace ostrivo::http {

template <class Fn>
auto run_blocking(const boost::asio::any_io_executor& pool, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    using Result = std::invoke_result_t<Fn&>;
    co_return co_await boost::asio::co_spawn(
        pool, [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); },
        boost::asio::use_awaitable);
}

}  // namespace ostrivo::http
