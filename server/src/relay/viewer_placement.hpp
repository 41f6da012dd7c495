#pragma once
// Where each viewer connection lives. The first viewer of a session shares its agent's
// worker, so a lone viewer's frames never cross threads; while it is connected, each
// further viewer goes to the next worker in turn, so that writing one frame to many
// viewers uses every core. A viewer counts from the moment it is placed, before its
// handshake, so viewers that connect together are spread too.
//
// Over TLS a frame costs a decryption on the agent's connection and an encryption on
// each viewer's, far more than handing it to another thread, so there the first viewer
// may go to the next worker too, and the two run at the same time. It does while at
// most half the workers' count of sessions is viewed: when more are, the other cores
// have sessions of their own, and a thread hand-off per frame would only add work and
// wake-ups (and latency) to every frame. The choice is made once per session, by its
// first seat, and holds while the session has viewers.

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
        Seat(std::shared_ptr<ViewerPlacement> placement, util::Uuid session, std::size_t number, bool apart)
            : placement_(std::move(placement)), session_(session), number_(number), apart_(apart) {}
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        ~Seat() { placement_->release(session_); }

        // How many of the session's viewers held a seat when this one took it.
        std::size_t number() const { return number_; }
        // How many workers after its agent's this viewer lives.
        std::size_t offset() const { return number_ + (apart_ ? 1 : 0); }

    private:
        std::shared_ptr<ViewerPlacement> placement_;
        util::Uuid session_;
        std::size_t number_;
        bool apart_;  // the session's first viewer went to the next worker
    };

    static std::shared_ptr<ViewerPlacement> create(FirstViewer first = FirstViewer::with_agent,
                                                   std::size_t workers = 1) {
        return std::shared_ptr<ViewerPlacement>(new ViewerPlacement(first, workers));
    }

    // A seat among the session's viewers.
    std::shared_ptr<Seat> take(util::Uuid session);

    // The worker of a viewer with `seat` whose session's agent is `agent_id`.
    boost::asio::io_context::executor_type worker(Workers& workers, std::string_view agent_id, const Seat& seat) const {
        return workers.for_key(agent_id, seat.offset());
    }

private:
    ViewerPlacement(FirstViewer first, std::size_t workers) : first_(first), workers_(workers) {}
    void release(util::Uuid session);

    struct Seated {
        std::size_t viewers = 0;
        bool apart = false;
    };

    const FirstViewer first_;
    const std::size_t workers_;
    std::mutex mutex_;
    std::unordered_map<util::Uuid, Seated> seated_;  // sessions with viewers only
};

}  // namespace ostrivo::relay
