/*
 * Decides whether a request may become a WebSocket connection and turns its query into typed
 * parameters. The two readers run check_upgrade first and parse the query only when it passes, so
 * a request wrong in both ways gets the handshake answer. A refusal travels as a Reply value,
 * never as an exception thrown here: in the optional from the checks, in the variant from the
 * parsers.
 */
#include "relay/upgrade.hpp"

#include "http/form.hpp"

#include <boost/beast/core/string.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace ostrivo::relay {
namespace {

namespace bhttp = http::bhttp;

http::Reply bad_request(std::string text) { return http::text(http::Status::bad_request, std::move(text)); }

http::Reply query_rejection(std::string_view problem) {
    return bad_request(fmt::format("Failed to deserialize query string: {}", problem));
}

// Fills the named slots from the query; unknown keys are ignored, a key given twice
// is refused. The first required slot is the one reported missing.
struct Slot {
    std::string_view key;
    // Points into the caller's variables and must be empty at the start, because being set also
    // records that the key was seen.
    std::optional<std::string>* value;
    bool required;
};

std::optional<http::Reply> fill(std::string_view query, std::initializer_list<Slot> slots) {
    for (auto& [key, value] : http::parse_form(query)) {
        for (const auto& slot : slots) {
            if (slot.key != key) continue;
            // With `agent_id=a&agent_id=b` the second pair finds the slot set and is refused; an
            // empty first value counts as set too.
            if (slot.value->has_value()) return query_rejection(fmt::format("duplicate field `{}`", key));
            *slot.value = std::move(value);
        }
    }
    // Runs once the whole query is read, so a repeated known key is reported ahead of a missing
    // one.
    for (const auto& slot : slots)
        if (slot.required && !slot.value->has_value())
            return query_rejection(fmt::format("missing field `{}`", slot.key));
    return std::nullopt;
}

}  // namespace

std::optional<http::Reply> check_upgrade(const http::Exchange& exchange) {
    const auto& header = exchange.header();
    if (exchange.method() != bhttp::verb::get)
        return http::text(http::Status::method_not_allowed, "Request method must be `GET`");

    // The header may be a list such as `keep-alive, Upgrade`, so a lowercased copy is searched
    // rather than compared whole.
    std::string connection(header[bhttp::field::connection]);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (connection.find("upgrade") == std::string::npos)
        return bad_request("Connection header did not include 'upgrade'");
    // An absent header reads as empty text and fails here as well.
    if (!boost::beast::iequals(header[bhttp::field::upgrade], "websocket"))
        return bad_request("`Upgrade` header did not include 'websocket'");
    if (header[bhttp::field::sec_websocket_version] != "13")
        return bad_request("`Sec-WebSocket-Version` header did not include '13'");
    if (header.find(bhttp::field::sec_websocket_key) == header.end())
        return bad_request("`Sec-WebSocket-Key` header missing");
    // Every HTTP/1.1 connection of this server can be handed over to the WebSocket
    // layer, so the "no upgrade state" refusal (426) never arises here.
    return std::nullopt;
}

std::string AgentParams::display_name() const {
    if (hostname) return *hostname;
    if (agent_name) return *agent_name;
    return agent_id;
}

std::variant<AgentParams, http::Reply> parse_agent_params(std::string_view query) {
    std::optional<std::string> agent_id;
    AgentParams params;
    // The optional fields are filled in place; agent_id goes through a local optional because the
    // struct keeps it as a plain string.
    if (auto rejection = fill(query, {{"agent_id", &agent_id, true},
                                      {"agent_name", &params.agent_name, false},
                                      {"support_code", &params.support_code, false},
                                      {"hostname", &params.hostname, false}}))
        return std::move(*rejection);
    // Set for certain, since fill refuses a query without a required key.
    params.agent_id = std::move(*agent_id);
    return params;
}

// The session id stays text here; whether it is a UUID is settled only after the upgrade.
std::variant<ViewerParams, http::Reply> parse_viewer_params(std::string_view query) {
    std::optional<std::string> session_id;
    if (auto rejection = fill(query, {{"session_id", &session_id, true}})) return std::move(*rejection);
    return ViewerParams{std::move(*session_id)};
}

std::variant<AgentParams, http::Reply> read_agent_request(const http::Exchange& exchange) {
    if (auto rejection = check_upgrade(exchange)) return std::move(*rejection);
    return parse_agent_params(exchange.query());
}

std::variant<ViewerParams, http::Reply> read_viewer_request(const http::Exchange& exchange) {
    if (auto rejection = check_upgrade(exchange)) return std::move(*rejection);
    return parse_viewer_params(exchange.query());
}

}  // namespace ostrivo::relay
