/*
 * Holds suspended coroutines until a wake, a cancellation or the shutdown of their execution
 * context ends the wait. The three compete for the handler stored in each wait: whoever swaps it
 * out under the wait's mutex finishes the coroutine, and the others find it empty and do nothing.
 * Wakes and cancellations post the handler to its executor, while shutdown destroys it unresumed.
 * A registry in each context shares ownership of the parked waits until one of these happens.
 */
#include "session/parked_wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace ostrivo::session::detail {

// Every wait parked on behalf of one execution context, so that the context
// can destroy them when it shuts down.
class ParkedWaits final : public boost::asio::execution_context::service {
public:
    using key_type = ParkedWaits;
    // Asio finds the service by this id, so a context has one registry, made on first use.
    inline static boost::asio::execution_context::id id;

    explicit ParkedWaits(boost::asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<ParkedWait>& wait) {
        std::lock_guard lock(mutex_);
        waits_.emplace(wait.get(), wait);
    }

    void remove(ParkedWait* wait) {
        // Declared before the lock, so the reference is dropped after the mutex is released.
        std::shared_ptr<ParkedWait> released;
        std::lock_guard lock(mutex_);
        if (auto it = waits_.find(wait); it != waits_.end()) {
            released = std::move(it->second);
            waits_.erase(it);
        }
    }

private:
    void shutdown() override {
        // Destroying a coroutine may release channels and so wake or abandon
        // further waits of this context: no lock is held meanwhile.
        for (;;) {
            std::unordered_map<ParkedWait*, std::shared_ptr<ParkedWait>> waits;
            {
                std::lock_guard lock(mutex_);
                waits.swap(waits_);
            }
            if (waits.empty()) return;
            for (auto& [raw, wait] : waits) wait->abandon();
        }
    }

    std::mutex mutex_;
    std::unordered_map<ParkedWait*, std::shared_ptr<ParkedWait>> waits_;
};

namespace {

// Installed in the coroutine's cancellation slot while the wait is parked.
struct CancelWait {
    // Weak, so the slot does not prolong the wait's life; a cancellation that comes after the wait
    // is gone does nothing.
    std::weak_ptr<ParkedWait> wait;

    void operator()(boost::asio::cancellation_type_t) const {
        if (auto parked = wait.lock()) parked->complete(boost::asio::error::operation_aborted);
    }
};

}  // namespace

ParkedWait::ParkedWait(Handler handler, boost::asio::any_io_executor executor, ParkedWaits& registry)
    : handler_(std::move(handler)), executor_(std::move(executor)), registry_(registry) {}

bool ParkedWait::done() const {
    std::lock_guard lock(mutex_);
    return !handler_;
}

bool ParkedWait::take(Handler& handler, boost::asio::any_io_executor& executor) {
    {
        std::lock_guard lock(mutex_);
        if (!handler_) return false;
        handler.swap(handler_);  // Boost 1.81's move assignment of the handler recurses
        executor = std::move(executor_);
    }
    // Called with `mutex_` released, so the wait's mutex and the registry's are never held
    // together. The registry's reference goes here; the caller's own keeps this object alive.
    registry_.remove(this);
    return true;
}

namespace {

// Runs on the coroutine's executor, since a cancellation slot is not thread-safe. The slot is
// emptied before the handler is consumed, so the resumed coroutine does not find the old
// CancelWait in it.
void finish(ParkedWait::Handler& handler, boost::system::error_code error) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(error);
}

}  // namespace

void ParkedWait::complete(boost::system::error_code error) {
    Handler handler;
    boost::asio::any_io_executor executor;
    if (!take(handler, executor)) return;
    // Posted even when the caller is already on that executor, so the coroutine cannot resume
    // inside a caller that is still parking it.
    boost::asio::post(executor, [handler = std::move(handler), error]() mutable { finish(handler, error); });
}

void wake_all(std::vector<std::shared_ptr<ParkedWait>>& waits) {
    struct Batch {
        boost::asio::any_io_executor executor;
        std::vector<ParkedWait::Handler> handlers;
    };
    std::vector<Batch> batches;
    for (auto& wait : waits) {
        ParkedWait::Handler handler;
        boost::asio::any_io_executor executor;
        // A wait already cancelled adds nothing. Five waits, three on one executor and two on
        // another, end up as two batches and two posts.
        if (!wait->take(handler, executor)) continue;
        auto batch = std::find_if(batches.begin(), batches.end(),
                                  [&](const Batch& batch) { return batch.executor == executor; });
        if (batch == batches.end()) batch = batches.insert(batches.end(), Batch{std::move(executor), {}});
        batch->handlers.push_back(std::move(handler));
    }
    for (auto& batch : batches)
        boost::asio::post(batch.executor, [handlers = std::move(batch.handlers)]() mutable {
            for (auto& handler : handlers) finish(handler, {});
        });
}

// Leaves the registry alone, because shutdown() has already swapped this wait out of the map.
void ParkedWait::abandon() {
    Handler handler;
    boost::asio::any_io_executor executor;
    {
        std::lock_guard lock(mutex_);
        handler.swap(handler_);
        executor = std::move(executor_);
    }
    // Both are destroyed here, outside the lock.
}

std::shared_ptr<ParkedWait> make_parked_wait(ParkedWait::Handler handler,
                                             const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto& registry = boost::asio::use_service<ParkedWaits>(context);
    // Read before the handler is moved into the wait, as the slot is reached through the handler.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<ParkedWait>(
        std::move(handler),
        boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked), registry);
    // Registered before the cancellation handler is installed: if a completion came first, its
    // remove() would find nothing and the finished wait would stay in the map until shutdown.
    registry.add(wait);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{wait});
    return wait;
}

}  // namespace ostrivo::session::detail
