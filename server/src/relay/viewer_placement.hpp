#pragma once
// Where each viewer connection lives. The first viewer of a session shares its agent's
// worker, so a lone viewer's frames never cross threads; while it is connected, each
// further viewer goes to the next worker in turn, so that writing one frame to many
// viewers uses every core. A viewer counts from the moment it is placed, before its
// handshake, so viewers that connect together are spread too.
//
// Over TLS a frame costs a decryption on the agent's connection and an encryption on
// each viewer's, far more than handing it to another thread, so there the first viewer
// goes to the next worker too, and the two run at the same time.

#include "util/uuid.hpp"
#include "workers.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace ostrivo::relay {

// Where a session's first viewer goes.
enum class FirstViewer { with_agent, apart };

class ViewerPlacement : public std::enable_shared_from_this<ViewerPlacement> {
public:
    // Held for as long as the viewer's connection lasts; its release frees the place.
    class Seat {
    public:
        Seat(std::shared_ptr<ViewerPlacement> placement, util::Uuid session, std::size_t number)
            : placement_(std::move(placement)), session_(session), number_(number) {}
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        ~Seat() { placement_->release(session_); }

        // How many of the session's viewers held a seat when this one took it.
        std::size_t number() const { return number_; }

    private:
        std::shared_ptr<ViewerPlacement> placement_;
        util::Uuid session_;
        std::size_t number_;
    };

    static std::shared_ptr<ViewerPlacement> create(FirstViewer first = FirstViewer::with_agent) {
        return std::shared_ptr<ViewerPlacement>(new ViewerPlacement(first));
    }

    // A seat among the session's viewers.
    std::shared_ptr<Seat> take(util::Uuid session);

    // The worker of a viewer with `seat` whose session's agent is `agent_id`.
    boost::asio::any_io_executor worker(Workers& workers, std::string_view agent_id, const Seat& seat) const {
        return workers.for_key(agent_id, seat.number() + (first_ == FirstViewer::apart ? 1 : 0));
    }

private:
    explicit ViewerPlacement(FirstViewer first) : first_(first) {}
    void release(util::Uuid session);

    const FirstViewer first_;
    std::mutex mutex_;
    std::unordered_map<util::Uuid, std::size_t> seated_;  // sessions with viewers only
};

}  // namespace ostrivo::relay
