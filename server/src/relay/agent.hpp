#pragma once
// The agent endpoint: upgrade, registration, relaying what the agent sends, the
// input forwarder and the notice of a cancelled support code.

#include "app_state.hpp"
#include "http/router.hpp"
#include "relay/lifecycle.hpp"
#include "relay/upgrade.hpp"
#include "relay/websocket.hpp"
#include "workers.hpp"

#include <optional>
#include <string>

namespace ostrivo::relay {

// GET /ws/agent, given what read_agent_request read
http::InputHandler<AgentParams> agent_ws_handler(AppState state, Workers& workers, Lifecycle lifecycle);

// Registers the agent and relays what it sends, on the connection's worker. An agent
// with a support code is first admitted by the code.
void start_agent_connection(std::shared_ptr<WebSocket> socket, Shutdown::Enrolment enrolment,
                            session::SessionManager sessions, std::shared_ptr<store::CodeStore> support_codes,
                            std::string agent_id, std::string agent_name, std::optional<std::string> support_code);

// The 48-byte Disconnect an agent gets when its support code is cancelled.
const Bytes& cancellation_notice();

}  // namespace ostrivo::relay
