#include "cluster/forwarded_viewer.hpp"

#include "log.hpp"
#include "metrics/relay_counters.hpp"

namespace ostrivo::cluster {

asio::awaitable<void> relay_forwarded_viewer(std::shared_ptr<relay::WebSocket> viewer, Shutdown::Enrolment enrolment,
                                             ForwardedTo to, std::shared_ptr<ssl::context> tls,
                                             std::shared_ptr<OwnerLinks> links) {
    namespace target = log::target;
    using metrics::Direction;
    using metrics::Endpoint;
    const metrics::OpenConnection counted(Endpoint::viewer);
    const metrics::ForwardedViewer forwarded(Direction::out);
    // The Close frame follows the message being written, if any; later ones fail.
    enrolment.on_shutdown([weak = std::weak_ptr<relay::WebSocket>(viewer)] {
        if (const auto socket = weak.lock()) relay::close(*socket, relay::going_away());
    });

    const auto link = links->link_for(viewer->get_executor(), to, std::move(tls));
    const auto seat = link->join(viewer, to.technician);
    const auto& viewer_id = seat->id;
    const auto& session_id = to.session_id;

    // The owner decodes the viewer's messages and keeps what is meant for the agent, as
    // it does for its own viewers: here they pass as they came.
    bool owner_reachable = true;
    for (;;) {
        relay::Bytes message;
        const auto received = co_await relay::read_message(*viewer, message);
        if (seat->turned_away) co_return;
        if (viewer->next_layer().cut()) break;
        using Kind = relay::Received::Kind;
        if (received.kind == Kind::closed) {
            log::info(target::relay, "Viewer {} disconnected from session: {}", viewer_id, session_id);
            break;
        }
        if (received.kind == Kind::failed) {
            log::error(target::relay, "WebSocket error from viewer {}: {}", viewer_id, received.error.message());
            break;
        }
        if (received.kind == Kind::timed_out) {
            log::warn(target::relay, "Viewer {} timed out: nothing received within {}s", viewer_id,
                      relay::idle_timeout(*viewer).count());
            break;
        }
        if (received.kind == Kind::ended) break;
        if (received.kind != Kind::binary) continue;
        metrics::message_received(Endpoint::viewer, message.size());
        // Once the owner is out of reach the viewer is being closed; what it still sends goes nowhere.
        if (!owner_reachable) continue;
        owner_reachable = co_await link->send(std::move(message));
    }

    // What the outbox still holds fails now.
    viewer->next_layer().end_now();
    co_await link->leave(*seat);
    log::info(target::cluster, "Forwarded viewer {} left session: {}", viewer_id, session_id);
}

}  // namespace ostrivo::cluster
