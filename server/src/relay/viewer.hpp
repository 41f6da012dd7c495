#pragma once
// The viewer endpoint: upgrade, joining a session, forwarding its frames to the
// viewer and the viewer's input to the agent.

#include "app_state.hpp"
#include "http/router.hpp"
#include "relay/lifecycle.hpp"
#include "relay/upgrade.hpp"
#include "relay/viewer_forwarding.hpp"
#include "relay/viewer_placement.hpp"
#include "relay/websocket.hpp"
#include "workers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::relay {

// GET /ws/viewer, given what read_viewer_request read. With `forwarding`, a viewer of a
// session held elsewhere is served from there.
http::InputHandler<ViewerParams> viewer_ws_handler(AppState state, Workers& workers, Lifecycle lifecycle,
                                                   FirstViewer first_viewer,
                                                   std::shared_ptr<ViewerForwarding> forwarding = nullptr);

// Where a viewer connection comes from: its own client, or another server that forwards it.
enum class ViewerOrigin { local, forwarded };

// `technician`, the signed-in user, is named in the join's log line.
asio::awaitable<void> handle_viewer_connection(std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment,
                                               session::SessionManager sessions, std::string session_id,
                                               std::optional<std::string> technician = std::nullopt,
                                               ViewerOrigin origin = ViewerOrigin::local);

// The log line of a viewer that joined a session, naming its signed-in user, if any.
void log_joined(std::string_view viewer_id, util::Uuid session_id, const std::optional<std::string>& technician);

// What the server makes of a viewer's message: whether it is input for the agent. Chat
// is logged, and a message that cannot be decoded counted and logged.
bool is_input_for_agent(const Bytes& message);

}  // namespace ostrivo::relay
