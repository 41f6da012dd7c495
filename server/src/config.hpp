#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::config {

inline constexpr std::string_view default_listen_address = "0.0.0.0:3002";

// Read once at start-up. JWT_SECRET switches authentication on, which then opens the
// database at DATABASE_URL (auth/settings); DEBUG changes nothing.
struct Config {
    std::optional<std::string> database_url;
    std::optional<std::string> jwt_secret;
    bool debug = false;
    std::chrono::seconds code_ttl{0};             // CODE_TTL; zero: codes never expire
    std::chrono::seconds code_retention{86400};   // CODE_RETENTION; zero: finished codes are kept for good
    // WS_IDLE_TIMEOUT: a WebSocket peer from which nothing (no message, no pong) arrives
    // for this long is dropped; it gets a ping at half the time. Zero: never.
    std::chrono::seconds ws_idle_timeout{60};
    // SHUTDOWN_TIMEOUT: after SIGTERM or SIGINT, the longest wait for connections to end.
    std::chrono::seconds shutdown_timeout{10};

    // Throws std::invalid_argument, naming the variable, for a value that is not usable.
    static Config load();
};

// A whole number of seconds written in decimal digits only, at most ten years.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text);

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// LISTEN_ADDR as given (an empty value included), else the default.
std::string listen_address_text();

// "a.b.c.d:port" or "[ipv6]:port"; no name lookup.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ostrivo::config
