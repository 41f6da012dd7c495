#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrivo::config {

inline constexpr std::string_view default_listen_address = "0.0.0.0:3002";

// Read once at start-up. None of these values changes what the server does.
struct Config {
    std::optional<std::string> database_url;
    std::optional<std::string> jwt_secret;
    bool debug = false;

    static Config load();
};

// How long the server waits for its peers.
struct Timeouts {
    // WS_IDLE_TIMEOUT: a WebSocket peer from which nothing (no message, no pong) arrives
    // for this long is dropped; it gets a ping at half the time. Zero: never.
    std::chrono::seconds ws_idle = std::chrono::seconds(60);
    // SHUTDOWN_TIMEOUT: after SIGTERM or SIGINT, the longest wait for connections to end.
    std::chrono::seconds shutdown = std::chrono::seconds(10);

    // The defaults where a variable is unset; why start-up cannot go on when one is set
    // to anything but a whole number of seconds.
    static std::variant<Timeouts, std::string> load();
};

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// LISTEN_ADDR as given (an empty value included), else the default.
std::string listen_address_text();

// "a.b.c.d:port" or "[ipv6]:port"; no name lookup.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ostrivo::config
