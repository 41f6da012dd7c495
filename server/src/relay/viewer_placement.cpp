#include "relay/viewer_placement.hpp"

namespace ostrivo::relay {

std::shared_ptr<ViewerPlacement::Seat> ViewerPlacement::take(util::Uuid session) {
    std::size_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = seated_[session]++;
    }
    return std::make_shared<Seat>(shared_from_this(), session, number);
}

void ViewerPlacement::release(util::Uuid session) {
    std::lock_guard lock(mutex_);
    const auto seated = seated_.find(session);
    if (seated != seated_.end() && --seated->second == 0) seated_.erase(seated);
}

}  // namespace ostrivo::relay
