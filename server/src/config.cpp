#include "config.hpp"

#include "support_codes/support_url.hpp"
#include "utf8.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace ostrivo::config {
namespace {

// Ten years: far beyond any sensible lifetime, and far from overflowing a clock.
constexpr std::chrono::seconds longest_duration{10LL * 366 * 24 * 3600};

// An empty value counts as set, so callers can tell it from a missing variable.
bool is_set(const char* name) { return std::getenv(name) != nullptr; }

// The value when it is set and valid UTF-8.
std::optional<std::string> text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The value when it is set; one that is not valid UTF-8 cannot be used.
std::optional<std::string> required_text(const char* name) {
    auto value = text(name);
    // text() gives nothing both for an unset variable and for bad UTF-8; is_set tells the two
    // apart, so that bad input is reported instead of being replaced by a default.
    if (!value && is_set(name)) throw Error(fmt::format("{} is not valid UTF-8", name));
    return value;
}

// Zero is accepted, but an empty value is an error and does not select the fallback.
std::chrono::seconds seconds_setting(const char* name, std::chrono::seconds fallback) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return fallback;
    if (auto seconds = parse_seconds(raw)) return *seconds;
    throw Error(fmt::format("{} must be a whole number of seconds, at most ten years: \"{}\"", name,
                            is_valid_utf8(raw) ? raw : "(not UTF-8)"));
}

std::int64_t whole_number(const char* name, std::int64_t fallback, std::int64_t max) {
    const auto value_text = required_text(name);
    if (!value_text) return fallback;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(value_text->data(), value_text->data() + value_text->size(), value);
    // from_chars stops at the first character it cannot use, so the end check turns down "12x". An
    // empty value or one beyond 64 bits sets ec, and "-5" parses but falls below 1.
    if (ec != std::errc() || end != value_text->data() + value_text->size() || value < 1 || value > max)
        throw Error(fmt::format("{} must be a whole number from 1 to {}", name, max));
    return value;
}

// Any other value, bad UTF-8 included, means off; this switch does not stop start-up.
bool debug_switch() {
    const auto value = text("DEBUG");
    if (!value) return false;
    std::string lower = *value;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return *value == "1" || lower == "true";
}

std::string support_url() {
    const auto url = required_text("SUPPORT_URL");
    // The default stands in for an unset variable only; an empty value goes on to the check below.
    if (!url) return std::string(support_codes::default_support_url);
    if (auto problem = support_codes::support_url_problem(*url)) throw Error(*problem);
    return *url;
}

std::optional<Tls> tls_files() {
    // Presence is tested before content, so a lone variable gets the "both or neither" message
    // even when its value is also unusable.
    const bool has_certificate = is_set("TLS_CERT_FILE");
    const bool has_key = is_set("TLS_KEY_FILE");
    if (!has_certificate && !has_key) return std::nullopt;
    if (!has_certificate) throw Error("TLS_KEY_FILE is set but TLS_CERT_FILE is not: set both or neither");
    if (!has_key) throw Error("TLS_CERT_FILE is set but TLS_KEY_FILE is not: set both or neither");
    const auto certificate = text("TLS_CERT_FILE");
    const auto key = text("TLS_KEY_FILE");
    // text() gives nothing for bad UTF-8, so that case and an empty value share this message.
    if (!certificate || certificate->empty()) throw Error("TLS_CERT_FILE must name a file");
    if (!key || key->empty()) throw Error("TLS_KEY_FILE must name a file");
    return Tls{*certificate, *key};
}

std::variant<Database, Error> account_database() {
    const auto url_text = text("DATABASE_URL");
    if (!url_text && is_set("DATABASE_URL")) return Error("DATABASE_URL is not valid UTF-8");
    const std::string_view url = url_text ? std::string_view(*url_text) : default_database_url;
    if (url.starts_with("postgres://") || url.starts_with("postgresql://"))
        return Database{Database::Kind::postgres, std::string(url)};
    std::string_view path;
    if (url.starts_with("sqlite://")) path = url.substr(9);
    else if (url.starts_with("sqlite:")) path = url.substr(7);
    else return Error("DATABASE_URL must be sqlite://PATH, sqlite:PATH or a postgres:// URL");
    if (path.empty()) return Error("DATABASE_URL names no file");
    return Database{Database::Kind::sqlite, std::string(path)};
}

std::optional<Auth> authentication(const Config& config) {
    auto secret = required_text("JWT_SECRET");
    if (!secret) return std::nullopt;
    if (secret->size() < min_secret_bytes) throw Error("JWT_SECRET must be at least 32 bytes");
    database(config);  // the accounts are opened at start-up: throws for an unusable DATABASE_URL
    Auth auth{.secret = std::move(*secret)};
    auth.token_ttl = whole_number("TOKEN_TTL", auth.token_ttl, longest_duration.count());
    auth.code_attempts_per_minute = static_cast<std::size_t>(
        whole_number("CODE_ATTEMPTS_PER_MINUTE", static_cast<std::int64_t>(auth.code_attempts_per_minute), 1000000));
    return auth;
}

std::string host_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "node";
    return host;
}

std::optional<Cluster> cluster_mode(const Config& config) {
    auto url = required_text("CLUSTER_NODE_URL");
    if (!url) return std::nullopt;
    const auto parsed = boost::urls::parse_absolute_uri(*url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty() ||
        parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment() ||
        (!parsed->path().empty() && parsed->path() != "/"))
        throw Error(fmt::format("CLUSTER_NODE_URL must be an http:// or https:// base URL such as "
                                "http://10.0.0.5:3002: \"{}\"",
                                *url));
    auto secret = required_text("CLUSTER_SECRET");
    if (!secret) throw Error("cluster mode (CLUSTER_NODE_URL) needs CLUSTER_SECRET, the same on every node");
    if (secret->size() < min_secret_bytes) throw Error("CLUSTER_SECRET must be at least 32 bytes");
    const auto& where = database(config);
    if (where.kind != Database::Kind::postgres)
        throw Error("cluster mode (CLUSTER_NODE_URL) needs DATABASE_URL to name a PostgreSQL database");
    Cluster cluster{.node_url = std::move(*url), .secret = std::move(*secret)};
    const auto name = required_text("CLUSTER_NODE_NAME");
    cluster.node_name = name ? *name : host_name();
    if (cluster.node_name.empty() || cluster.node_name.size() > 63 ||
        !std::all_of(cluster.node_name.begin(), cluster.node_name.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '_' || c == '.';
        }))
        throw Error(fmt::format("CLUSTER_NODE_NAME must be 1 to 63 letters, digits, '-', '_' or '.': \"{}\"",
                                cluster.node_name));
    if (const auto ca = required_text("CLUSTER_CA_FILE")) {
        if (ca->empty()) throw Error("CLUSTER_CA_FILE must name a file");
        cluster.ca_file = *ca;
    }
    return cluster;
}

}  // namespace

std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
    // Twelve digits always fit in a long long, so the conversion below cannot overflow and its
    // result needs no error check. Signs and spaces fail the digit test.
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    // The limit is 10 * 366 * 86400 = 316224000 seconds; that value itself is accepted.
    if (value > longest_duration.count()) return std::nullopt;
    return std::chrono::seconds(value);
}

Config Config::load() {
    Config config;
    config.database_url = text("DATABASE_URL");
    config.jwt_secret = text("JWT_SECRET");
    config.debug = debug_switch();
    config.listen_address = text("LISTEN_ADDR").value_or(std::string(default_listen_address));
    const char* no_colour = std::getenv("NO_COLOR");
    config.log_colour = no_colour == nullptr || *no_colour == '\0';
    config.codes.ttl = seconds_setting("CODE_TTL", config.codes.ttl);
    config.codes.retention = seconds_setting("CODE_RETENTION", config.codes.retention);
    config.lifecycle.ws_idle_timeout = seconds_setting("WS_IDLE_TIMEOUT", config.lifecycle.ws_idle_timeout);
    config.lifecycle.shutdown_timeout = seconds_setting("SHUTDOWN_TIMEOUT", config.lifecycle.shutdown_timeout);
    config.tls = tls_files();
    config.codes.support_url = support_url();
    config.database = account_database();
    config.auth = authentication(config);
    config.cluster = cluster_mode(config);
    return config;
}

std::optional<Database> shared_database(const Config& config) {
    if (!config.auth && !config.cluster) return std::nullopt;
    const auto& where = database(config);
    if (where.kind != Database::Kind::postgres) return std::nullopt;
    return where;
}

const Database& database(const Config& config) {
    if (const auto* problem = std::get_if<Error>(&config.database)) throw *problem;
    return std::get<Database>(config.database);
}

namespace {

// Port 0 and leading zeros are accepted.
std::optional<unsigned short> parse_port(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for unsigned sets ec; one that fits but exceeds 65535 is caught by the
    // range check, before the cast could cut it short.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:3002" the bracket is found at 4, so the address is the 3 characters from
        // position 1 and the port starts at 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        const auto port = parse_port(text.substr(close + 2));
        if (ec || !port) return std::nullopt;
        return ip::tcp::endpoint(address, *port);
    }
    // IPv6 without brackets fails here: "::1:80" splits at the last colon, and "::1" is not an
    // IPv4 address.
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
    // The brackets keep the port apart from the colons of the address, in the form
    // parse_socket_address reads.
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace ostrivo::config
