#pragma once
// Authentication's settings, read once at start-up (and by the command-line tool).
// JWT_SECRET switches authentication on; without it none of the others is read.

#include "config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrivo::auth {

// A setting that cannot be used; what() is the text after "Error: ".
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view default_database_url = "sqlite://ostrivo.db";

struct Settings {
    std::string secret;
    std::string database_path;
    std::int64_t token_ttl = 28800;            // TOKEN_TTL, seconds
    std::size_t code_attempts_per_minute = 10;  // CODE_ATTEMPTS_PER_MINUTE
};

// JWT_SECRET when it is set, checked for its length. Throws SettingsError.
std::optional<std::string> jwt_secret(const config::Config& config);

// The file named by DATABASE_URL ("sqlite://PATH" or "sqlite:PATH"), or the default
// one. Throws SettingsError.
std::string database_path(const config::Config& config);

// The settings when JWT_SECRET is set; nothing when authentication is off. Throws
// SettingsError.
std::optional<Settings> load_settings(const config::Config& config);

}  // namespace ostrivo::auth
