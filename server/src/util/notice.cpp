/*
 * Posts copies of the notice's fields, so the handler may outlive the Notice itself.
 */
#include "util/notice.hpp"

#include <boost/asio/post.hpp>

namespace ostrivo::util {

void Notice::give() const {
    if (!notify_) return;
    boost::asio::post(*context_, [owner = owner_, notify = notify_] {
        if (auto alive = owner.lock()) notify(std::move(alive));
    });
}

}  // namespace ostrivo::util
