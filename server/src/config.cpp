#include "config.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace ostrivo::config {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

Config Config::load() {
    Config config;
    config.database_url = env_text("DATABASE_URL");
    config.jwt_secret = env_text("JWT_SECRET");
    if (auto debug = env_text("DEBUG")) {
        std::string lower = *debug;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        config.debug = *debug == "1" || lower == "true";
    }
    return config;
}

namespace {

// Digits only, at most nine of them: some 31 years, far from overflowing a clock.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), digit)) return std::nullopt;
    long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return std::chrono::seconds(value);
}

}  // namespace

std::variant<Timeouts, std::string> Timeouts::load() {
    Timeouts timeouts;
    for (auto [name, field] : {std::pair{"WS_IDLE_TIMEOUT", &timeouts.ws_idle},
                               std::pair{"SHUTDOWN_TIMEOUT", &timeouts.shutdown}}) {
        if (std::getenv(name) == nullptr) continue;
        const auto value = env_text(name);
        const auto seconds = value ? parse_seconds(*value) : std::nullopt;
        if (!seconds) return std::string(name) + " must be a whole number of seconds";
        *field = *seconds;
    }
    return timeouts;
}

std::string listen_address_text() {
    return env_text("LISTEN_ADDR").value_or(std::string(default_listen_address));
}

namespace {

std::optional<unsigned short> parse_port(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        const auto port = parse_port(text.substr(close + 2));
        if (ec || !port) return std::nullopt;
        return ip::tcp::endpoint(address, *port);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    const auto port = parse_port(text.substr(colon + 1));
    if (ec || !port) return std::nullopt;
    return ip::tcp::endpoint(address, *port);
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const auto port = std::to_string(endpoint.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace ostrivo::config
