#pragma once
// The WebSocket endpoints' request checks, in their order, and the query parameters.

#include "http/exchange.hpp"

#include <optional>
#include <string>
#include <variant>

namespace ostrivo::relay {

// The rejection for a request that cannot be upgraded, or nothing when it can.
std::optional<http::Reply> check_upgrade(const http::Exchange& exchange);

struct AgentParams {
    std::string agent_id;
    std::optional<std::string> agent_name;
    std::optional<std::string> support_code;
    std::optional<std::string> hostname;

    // hostname, else agent_name, else agent_id.
    std::string display_name() const;
};

struct ViewerParams {
    std::string session_id;
};

// The parameters, or the 400 answer "Failed to deserialize query string: ...".
std::variant<AgentParams, http::Reply> parse_agent_params(std::string_view query);
std::variant<ViewerParams, http::Reply> parse_viewer_params(std::string_view query);

// The endpoints' readers (see http::Router::route): the upgrade checks, then the query.
std::variant<AgentParams, http::Reply> read_agent_request(const http::Exchange& exchange);
std::variant<ViewerParams, http::Reply> read_viewer_request(const http::Exchange& exchange);

}  // namespace ostrivo::relay
