#pragma once
// The server's worker threads: one per core, each running an io_context of its own.
// A connection lives on one worker from accept to close, and as each context has
// exactly one thread, a connection's tasks never run at the same time and need no
// strand. Work placed by key always lands on the same worker: an agent and its first
// viewer share one, so relaying a frame to a lone viewer never wakes another thread,
// while further viewers of the same agent spread over the other workers, so that
// writing one frame to many viewers uses every core.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrivo {

class Workers {
public:
    explicit Workers(unsigned count);
    ~Workers() { stop(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Workers in turn, for connections that belong to no agent yet.
    boost::asio::io_context::executor_type next();
    // The same worker for the same key (an agent id); with an offset, the worker that
    // many places after it, in turn.
    boost::asio::io_context::executor_type for_key(std::string_view key, std::size_t offset = 0) const;

    std::size_t size() const { return contexts_.size(); }

    // Starts a thread per worker; each runs, idle or not, until stop().
    void start();
    // Makes every worker return as soon as it can, dropping what is still open, and
    // waits for the threads.
    void stop();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::atomic<std::size_t> turn_{0};
    std::vector<std::jthread> threads_;  // joined before the contexts go
};

}  // namespace ostrivo
