#pragma once
// How a channel suspends a coroutine until it has something for it.
//
// A channel keeps a ParkedWait for each suspended coroutine and wakes it from
// whatever thread makes progress possible. The coroutine then resumes on its
// own executor (its connection's worker), never inline under the channel's
// lock. A wait can be cancelled through the coroutine's cancellation slot; it
// then completes with operation_aborted and takes nothing from the channel.
//
// While parked, a wait keeps its io_context busy (like a pending socket read).
// When the io_context is destroyed with waits still parked, it destroys them
// (and with them the suspended coroutines), so nothing is leaked and nothing
// is ever posted to a context that is gone.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace ostrivo::session::detail {

class ParkedWaits;

class ParkedWait {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    ParkedWait(Handler handler, boost::asio::any_io_executor executor, ParkedWaits& registry);

    // Resumes the coroutine; does nothing when it was already woken, cancelled
    // or abandoned. Safe from any thread, without holding any channel lock.
    void wake() { complete({}); }

    // True once the wait no longer holds its coroutine.
    bool done() const;

    // Destroys the suspended coroutine without resuming it (its io_context is
    // going away).
    void abandon();

    void complete(boost::system::error_code error);

private:
    friend void wake_all(std::vector<std::shared_ptr<ParkedWait>>& waits);
    // Takes the handler and its executor for completing it; nothing when the wait was
    // already woken, cancelled or abandoned.
    bool take(Handler& handler, boost::asio::any_io_executor& executor);

    mutable std::mutex mutex_;
    Handler handler_;
    boost::asio::any_io_executor executor_;  // tracks work while parked
    ParkedWaits& registry_;
};

// Wakes every one of `waits`, with one hand-off per executor instead of one per wait:
// a frame for many viewers on one worker wakes that worker once.
void wake_all(std::vector<std::shared_ptr<ParkedWait>>& waits);

std::shared_ptr<ParkedWait> make_parked_wait(ParkedWait::Handler handler,
                                             const boost::asio::any_io_executor& executor);

// Suspends the calling coroutine until the wait is woken. `park` is called at
// once with the new wait, under no lock; it takes the channel's lock, checks
// again whether there is anything to wait for, and either keeps the wait
// (returns true) or lets the coroutine go on at once (returns false). Throws
// boost::system::system_error(operation_aborted) when the wait is cancelled.
template <class Park>
boost::asio::awaitable<void> suspend(Park park) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        [&park](auto handler) {
            const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
            auto wait = make_parked_wait(ParkedWait::Handler(std::move(handler)), executor);
            if (!park(wait)) wait->wake();
        },
        boost::asio::use_awaitable);
}

}  // namespace ostrivo::session::detail
