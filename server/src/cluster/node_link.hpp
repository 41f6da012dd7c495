#pragma once
// This node's end of a link that another node opened to it, the owner, to carry all that
// node's viewers of one session (see cluster/link_messages.hpp). Each viewer on the link
// is one of this node's own: it joins and leaves the session, with a viewer id of its
// own, the join logged with its technician, and counts as a forwarded viewer. The
// session's frames go out on the link once, whatever the number of viewers, and the
// viewers' messages are judged as a local viewer's are.

#include "relay/websocket.hpp"
#include "session/session_manager.hpp"
#include "shutdown.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace ostrivo::cluster {

// Runs on the link's worker for as long as the link stays. When it ends, every viewer
// still on it leaves the session.
boost::asio::awaitable<void> serve_node_link(std::shared_ptr<relay::WebSocket> socket, Shutdown::Enrolment enrolment,
                                             session::SessionManager sessions, util::Uuid session_id);

}  // namespace ostrivo::cluster
