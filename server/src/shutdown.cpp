/*
 * Keeps a list of enrolments and runs each one's action on its own executor once shutdown begins.
 * enrol() adds to the list and begin() copies it, both under the mutex that also covers setting
 * the begun flag, so an enrolment is either in that copy or sees the flag itself, and is notified
 * once. An enrolment that ends takes itself off the list, and the one that empties it after
 * begin() calls all_ended.
 */
#include "shutdown.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrivo {

// `action` and `notified` belong to the enrolment's executor; the list, to the mutex.
struct Shutdown::Entry {
    explicit Entry(boost::asio::any_io_executor e) : executor(std::move(e)) {}

    boost::asio::any_io_executor executor;
    std::function<void()> action;
    bool notified = false;
    // A list iterator stays valid while other entries come and go, so leave() can erase its own
    // entry without a search.
    std::list<std::shared_ptr<Entry>>::iterator position;
};

struct Shutdown::State {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> entries;
    std::atomic<bool> begun{false};
    std::function<void()> all_ended;  // set by begin(), taken by whoever calls it
};

// Tells the enrolment, on its executor, that shutdown has begun.
void Shutdown::notify(const std::shared_ptr<Entry>& entry) {
    boost::asio::post(entry->executor, [entry] {
        entry->notified = true;
        if (entry->action) entry->action();
    });
}

Shutdown::Shutdown() : state_(std::make_shared<State>()) {}

Shutdown::Enrolment::Enrolment(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

Shutdown::Enrolment& Shutdown::Enrolment::operator=(Enrolment&& other) noexcept {
    if (this != &other) {
        // The enrolment being replaced ends first, which may call all_ended.
        leave();
        state_ = std::move(other.state_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

Shutdown::Enrolment::~Enrolment() { leave(); }

void Shutdown::Enrolment::on_shutdown(std::function<void()> action) {
    if (!entry_) return;
    entry_->action = std::move(action);
    // Otherwise the action waits in the entry, and the handler posted by notify() runs it if
    // shutdown begins.
    if (entry_->notified)
        boost::asio::post(entry_->executor, [entry = entry_] {
            if (entry->action) entry->action();
        });
}

void Shutdown::Enrolment::leave() {
    if (!entry_) return;
    // An action already posted finds nothing to run.
    entry_->action = nullptr;
    std::function<void()> all_ended;
    {
        std::lock_guard lock(state_->mutex);
        state_->entries.erase(entry_->position);
        if (state_->entries.empty()) all_ended = std::exchange(state_->all_ended, nullptr);
    }
    entry_.reset();
    state_.reset();
    // Called after unlocking, so the callback can use open() or enrol() without deadlocking on the
    // mutex.
    if (all_ended) all_ended();
}

Shutdown::Enrolment Shutdown::enrol(boost::asio::any_io_executor executor) const {
    auto entry = std::make_shared<Entry>(std::move(executor));
    bool begun = false;
    {
        std::lock_guard lock(state_->mutex);
        entry->position = state_->entries.insert(state_->entries.end(), entry);
        begun = state_->begun;
    }
    if (begun) notify(entry);
    return Enrolment(state_, std::move(entry));
}

bool Shutdown::begun() const { return state_->begun.load(std::memory_order_relaxed); }

std::size_t Shutdown::open() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

void Shutdown::begin(std::function<void()> all_ended) {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(state_->mutex);
        // A second call stops here, and its all_ended is dropped uncalled.
        if (state_->begun.exchange(true)) return;
        entries.assign(state_->entries.begin(), state_->entries.end());
        // Moved only when something is still open, since the empty case below calls it directly.
        if (!entries.empty()) state_->all_ended = std::move(all_ended);
    }
    if (entries.empty()) {
        all_ended();
        return;
    }
    for (const auto& entry : entries) notify(entry);
}

}  // namespace ostrivo
