/*
 * Counts each session's current viewers under one mutex; take numbers a seat by the count before
 * it, and the seat's destructor calls release, which erases the session at zero.
 */
#include "relay/viewer_placement.hpp"

namespace ostrivo::relay {

std::shared_ptr<ViewerPlacement::Seat> ViewerPlacement::take(util::Uuid session) {
    std::size_t number = 0;
    bool apart = false;
    {
        std::lock_guard lock(mutex_);
        auto [seated, first] = seated_.try_emplace(session);
        // The new session is already counted: with 8 workers the fourth viewed session may be
        // apart, the fifth not.
        if (first) seated->second.apart = first_ == FirstViewer::apart && 2 * seated_.size() <= workers_;
        number = seated->second.viewers++;
        apart = seated->second.apart;
    }
    return std::make_shared<Seat>(shared_from_this(), session, number, apart);
}

void ViewerPlacement::release(util::Uuid session) {
    std::lock_guard lock(mutex_);
    const auto seated = seated_.find(session);
    if (seated != seated_.end() && --seated->second.viewers == 0) seated_.erase(seated);
}

}  // namespace ostrivo::relay
