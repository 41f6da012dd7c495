#pragma once
// Every setting of the server, read from the environment once at start-up and checked
// there. No other module reads the environment: each gets its settings from `Config`.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace ostrivo::config {

inline constexpr std::string_view default_listen_address = "0.0.0.0:3002";
inline constexpr std::string_view default_database_url = "sqlite://ostrivo.db";
// HS256 needs a key of at least 256 bits.
inline constexpr std::size_t min_secret_bytes = 32;

// A setting that cannot be used; what() is the text after "Error: ", naming the variable.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Support codes: what validation hands out and how long codes live.
struct Codes {
    std::string support_url;                // SUPPORT_URL
    std::chrono::seconds ttl{0};            // CODE_TTL; zero: codes never expire
    std::chrono::seconds retention{86400};  // CODE_RETENTION; zero: finished codes are kept for good
};

struct Lifecycle {
    // WS_IDLE_TIMEOUT: a WebSocket peer from which nothing (no message, no pong) arrives
    // for this long is dropped; it gets a ping at half the time. Zero: never.
    std::chrono::seconds ws_idle_timeout{60};
    // SHUTDOWN_TIMEOUT: after SIGTERM or SIGINT, the longest wait for connections to end.
    std::chrono::seconds shutdown_timeout{10};
};

// TLS_CERT_FILE and TLS_KEY_FILE, both set.
struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Authentication, switched on by JWT_SECRET; without it none of these is read.
struct Auth {
    std::string secret;                         // JWT_SECRET
    std::int64_t token_ttl = 28800;             // TOKEN_TTL, seconds
    std::size_t code_attempts_per_minute = 10;  // CODE_ATTEMPTS_PER_MINUTE
};

// Where the accounts are kept, and with PostgreSQL the support codes as well.
struct Database {
    enum class Kind { sqlite, postgres };
    Kind kind = Kind::sqlite;
    std::string location;  // the SQLite file, or the PostgreSQL connection URL as given

    bool operator==(const Database&) const = default;
};

// Cluster mode, switched on by CLUSTER_NODE_URL: several nodes sharing one PostgreSQL
// database serve as one. Without it none of these is read.
struct Cluster {
    std::string node_url;                        // CLUSTER_NODE_URL as given: where the other nodes reach this one
    std::string secret;                          // CLUSTER_SECRET, the same on every node; never logged
    std::string node_name;                       // CLUSTER_NODE_NAME; default: the host name
    std::optional<std::filesystem::path> ca_file;  // CLUSTER_CA_FILE; default: the system's store
};

struct Config {
    std::optional<std::string> database_url;  // DATABASE_URL when valid UTF-8, an empty value included
    std::optional<std::string> jwt_secret;    // JWT_SECRET, likewise
    bool debug = false;                       // DEBUG: "1" or "true" in any case; changes nothing
    std::string listen_address;               // LISTEN_ADDR as given (an empty value included), unparsed
    bool log_colour = true;                   // off when NO_COLOR holds a non-empty value
    Codes codes;
    Lifecycle lifecycle;
    std::optional<Tls> tls;
    std::optional<Auth> auth;
    std::optional<Cluster> cluster;
    // The database named by DATABASE_URL (or the default SQLite file), or why it cannot
    // be used: start-up refuses it with authentication on, the account tool whenever it
    // opens the accounts. Read it with database().
    std::variant<Database, Error> database;

    // Throws Error for a value that is not usable.
    static Config load();
};

// The database DATABASE_URL names; throws Error when it cannot be used.
const Database& database(const Config& config);

// The PostgreSQL database that accounts, codes and the cluster's directory are kept in:
// used with authentication or cluster mode on and DATABASE_URL naming one; otherwise
// nothing, whatever DATABASE_URL names.
std::optional<Database> shared_database(const Config& config);

// A whole number of seconds written in decimal digits only, at most ten years.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text);

// "a.b.c.d:port" or "[ipv6]:port"; no name lookup.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ostrivo::config
