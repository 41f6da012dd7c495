#pragma once

#include <boost/asio/ip/tcp.hpp>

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

    static Config load();
};

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// LISTEN_ADDR as given (an empty value included), else the default.
std::string listen_address_text();

// "a.b.c.d:port" or "[ipv6]:port"; no name lookup.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ostrivo::config
