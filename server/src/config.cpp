#include "config.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace ostrivo::config {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

namespace {

// Ten years: far beyond any sensible lifetime, and far from overflowing a clock.
constexpr std::chrono::seconds longest_duration{10LL * 366 * 24 * 3600};

std::chrono::seconds seconds_setting(const char* name, std::chrono::seconds fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    if (auto seconds = parse_seconds(raw)) return *seconds;
    throw std::invalid_argument(std::string(name) + " must be a whole number of seconds, at most ten years: \"" +
                                (is_valid_utf8(raw) ? raw : "(not UTF-8)") + "\"");
}

}  // namespace

std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > longest_duration.count()) return std::nullopt;
    return std::chrono::seconds(value);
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
    config.code_ttl = seconds_setting("CODE_TTL", config.code_ttl);
    config.code_retention = seconds_setting("CODE_RETENTION", config.code_retention);
    config.ws_idle_timeout = seconds_setting("WS_IDLE_TIMEOUT", config.ws_idle_timeout);
    config.shutdown_timeout = seconds_setting("SHUTDOWN_TIMEOUT", config.shutdown_timeout);
    return config;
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
