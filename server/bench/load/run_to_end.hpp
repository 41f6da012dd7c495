#pragma once
// How every mode of the tool runs: its task on an io_context until it finishes, with a
// watchdog for a server that stops answering.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace ostrivo::load {

// Runs `task` on `io` with `threads` threads until it finishes; its status, or 1 when it
// failed (the reason on standard error) or was still running after `limit`.
int run_to_end(boost::asio::io_context& io, boost::asio::awaitable<int> task, std::chrono::seconds limit,
               unsigned threads = 1);

}  // namespace ostrivo::load
