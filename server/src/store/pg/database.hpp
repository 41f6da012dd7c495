#pragma once
// A PostgreSQL database shared by several servers, used without ever blocking a worker:
// statements run on a few threads of their own, each with its own connection, and the
// coroutine that asked resumes on its own executor with the answer. One more connection
// listens for the notifications other servers send, and watches the database: when it
// goes away, everything that needs it fails at once with Unavailable until that
// connection is back, retried with a growing pause.

#include "store/pg/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace ostrivo::store::pg {

struct DatabaseOptions {
    std::string url;
    std::size_t connections = 4;
    // The first connection at start-up; later reconnections are given less, so that a
    // waiting request is not held longer than it would wait for an answer.
    std::chrono::seconds first_connect_timeout{10};
    std::chrono::seconds reconnect_timeout{3};
    // How long a request waits for its statement before it is answered as unavailable.
    std::chrono::milliseconds answer_timeout{5000};
    // Told of the loss of the database (with libpq's reason) and of its return, once
    // each, on the listening thread.
    std::function<void(bool available, const std::string& reason)> on_availability;
};

class Database {
public:
    // Connects within the first connect timeout and brings the schema up to date: throws
    // Unavailable when the server cannot be reached, StoreError when the schema cannot be
    // used. The threads start with start().
    explicit Database(DatabaseOptions options);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Calls `notified` with the payload of every notification on `channel`, and
    // `reconnected` each time the listening connection is up: the first time (whatever
    // was sent before start() is not seen), and back after a loss (whatever was sent
    // meanwhile is lost). Both run on the listening thread. Before start() only.
    void listen(std::string channel, std::function<void(const std::string& payload)> notified,
                std::function<void()> reconnected = {});
    void start();

    // False while the database cannot be reached.
    bool available() const { return available_.load(std::memory_order_acquire); }

    // Runs a copy of `work(Connection&)` on a database thread. Throws Unavailable when
    // the database is out of reach or does not answer in time, and whatever `work`
    // throws. `work` is a named object, never a lambda written in the co_await
    // expression: GCC 12 destroys such a temporary twice when its captures own memory.
    template <class Work>
    auto run(const Work& work) -> boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> {
        using Value = std::invoke_result_t<Work&, Connection&>;
        using Stored = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;
        // While the database is known to be away, nothing waits for it.
        if (!available()) throw Unavailable("the database is not reachable");
        auto executor = co_await boost::asio::this_coro::executor;
        // The timer is this coroutine's own, never held by a statement thread: so it is
        // never destroyed after the executor it belongs to, whichever side ends last.
        boost::asio::steady_timer timer(executor);
        timer.expires_after(options_.answer_timeout);
        auto pending = std::make_shared<Pending<Stored>>(executor, timer);
        const StopWaiting stop_waiting{pending};
        submit([pending, work](Connection* connection) mutable {
            // A request that gave up was answered as unavailable: its statement must not
            // take effect afterwards.
            if (pending->abandoned()) return;
            try {
                if (!connection) throw Unavailable("the database is not reachable");
                if constexpr (std::is_void_v<Value>) {
                    work(*connection);
                    pending->finish(std::monostate{});
                } else {
                    pending->finish(work(*connection));
                }
            } catch (...) {
                pending->fail(std::current_exception());
            }
        });
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        std::lock_guard lock(pending->mutex);
        pending->timer = nullptr;
        if (pending->error) std::rethrow_exception(pending->error);
        if (!pending->value) {
            pending->given_up = true;
            throw Unavailable("the database did not answer in time");
        }
        if constexpr (!std::is_void_v<Value>) co_return std::move(*pending->value);
    }

    // Runs `work` on a connection of its own at once, on the calling thread: for the
    // command-line tool and start-up, never for a worker.
    template <class Work>
    auto run_here(Work work) {
        std::lock_guard lock(direct_mutex_);
        if (!direct_ || !direct_->usable())
            direct_ = std::make_unique<Connection>(options_.url, options_.reconnect_timeout);
        return work(*direct_);
    }

private:
    // How a statement thread wakes the coroutine waiting for its answer: through the
    // waiting coroutine's executor, and only while it waits (`timer` is set).
    struct Wakeup {
        Wakeup(boost::asio::any_io_executor executor, boost::asio::steady_timer& waiting)
            : executor(std::move(executor)), timer(&waiting) {}

        bool abandoned() {
            std::lock_guard lock(mutex);
            return given_up;
        }

        std::mutex mutex;
        const boost::asio::any_io_executor executor;
        boost::asio::steady_timer* timer;  // null once the coroutine no longer waits
        bool given_up = false;
    };

    // A statement's answer on its way back to the coroutine that waits for it.
    template <class Stored>
    struct Pending : Wakeup, std::enable_shared_from_this<Pending<Stored>> {
        using Wakeup::Wakeup;
        void finish(Stored result) {
            std::lock_guard lock(this->mutex);
            value = std::move(result);
            wake();
        }
        void fail(std::exception_ptr problem) {
            std::lock_guard lock(this->mutex);
            error = std::move(problem);
            wake();
        }

        std::optional<Stored> value;
        std::exception_ptr error;

    private:
        // With the mutex held. The timer is cancelled on its own executor, if it is still
        // waited on by then.
        void wake() {
            if (!this->timer) return;
            boost::asio::post(this->executor, [self = this->shared_from_this()] {
                std::lock_guard lock(self->mutex);
                if (self->timer) self->timer->cancel();
            });
        }
    };

    // Ends the wait however the waiting coroutine ends, its frame destroyed included.
    struct StopWaiting {
        std::shared_ptr<Wakeup> wakeup;
        ~StopWaiting() {
            std::lock_guard lock(wakeup->mutex);
            wakeup->timer = nullptr;
        }
    };

    using Job = std::function<void(Connection*)>;
    struct Channel {
        std::string name;
        std::function<void(const std::string&)> notified;
        std::function<void()> reconnected;
    };

    void submit(Job job);
    void serve_statements();
    void watch_and_listen();
    // A usable connection for a statement thread, or nothing while the database is away.
    Connection* connection_for(std::unique_ptr<Connection>& connection, std::uint64_t& generation);
    void set_available(bool available, const std::string& reason);

    const DatabaseOptions options_;
    std::atomic<bool> available_{true};
    // Bumped at every loss: the statement threads' connections from before it are dropped.
    std::atomic<std::uint64_t> generation_{0};

    std::mutex jobs_mutex_;
    std::condition_variable jobs_ready_;
    std::condition_variable stop_requested_;  // wakes the listening thread between retries
    int wake_fd_ = -1;                        // wakes it from its wait on the socket
    std::deque<Job> jobs_;
    bool stopping_ = false;

    std::mutex direct_mutex_;
    std::unique_ptr<Connection> direct_;

    std::vector<Channel> channels_;
    std::vector<std::thread> threads_;
};

}  // namespace ostrivo::store::pg
