#pragma once
// Tells an owner, known only weakly, that something happened that it must act on: its
// input channel became ready, its support code was cancelled. Whoever gives the notice
// does so on whatever thread it runs, outside its own locks; it is carried out on the
// owner's io_context, and only if the owner still lives then. It holds no reference
// that keeps the owner alive, and nothing of the owner is touched on another thread.

#include <boost/asio/io_context.hpp>

#include <memory>

namespace ostrivo::util {

class Notice {
public:
    Notice() = default;  // tells nobody

    // A notice that calls `Notify` with the owner, on `executor`.
    template <class Owner, void (*Notify)(std::shared_ptr<Owner>)>
    static Notice to(const std::shared_ptr<Owner>& owner, boost::asio::io_context::executor_type executor) {
        return Notice(owner, executor.context(), [](std::shared_ptr<void> alive) {
            Notify(std::static_pointer_cast<Owner>(std::move(alive)));
        });
    }

    // Posts the notice to the owner's io_context; a notice may be given more than once.
    void give() const;
    // The owner is gone: giving it would do nothing.
    bool expired() const { return !notify_ || owner_.expired(); }

private:
    using Notify = void (*)(std::shared_ptr<void>);
    Notice(std::weak_ptr<void> owner, boost::asio::io_context& context, Notify notify)
        : owner_(std::move(owner)), context_(&context), notify_(notify) {}

    std::weak_ptr<void> owner_;
    boost::asio::io_context* context_ = nullptr;
    Notify notify_ = nullptr;
};

}  // namespace ostrivo::util
