/*
 * Checks authentication's settings and throws SettingsError for a value it cannot use. The secret
 * decides first: without one, load_settings returns nothing, and neither the database URL nor the
 * two numeric variables are looked at.
 */
#include "auth/settings.hpp"

#include "auth/token.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace ostrivo::auth {
namespace {

// The configuration keeps only values that are valid UTF-8. A variable that is set
// but was not kept must stop start-up, not switch authentication off or pick the
// default database.
void require_kept(const char* name, const std::optional<std::string>& kept) {
    if (std::getenv(name) != nullptr && !kept) throw SettingsError(fmt::format("{} is not valid UTF-8", name));
}

std::int64_t whole_number(const char* name, std::int64_t fallback, std::int64_t max) {
    const auto text = config::env_text(name);
    require_kept(name, text);
    if (!text) return fallback;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character that is no digit, so "60s" parses as 60 and only the
    // end check rejects it. Empty text is an error here, not a reason to use the fallback.
    if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > max)
        throw SettingsError(fmt::format("{} must be a whole number from 1 to {}", name, max));
    return value;
}

}  // namespace

std::optional<std::string> jwt_secret(const config::Config& config) {
    require_kept("JWT_SECRET", config.jwt_secret);
    // Only an absent secret means none: one that is held but short, even zero bytes long, throws.
    if (config.jwt_secret && config.jwt_secret->size() < min_secret_bytes)
        throw SettingsError("JWT_SECRET must be at least 32 bytes");
    return config.jwt_secret;
}

std::string database_path(const config::Config& config) {
    require_kept("DATABASE_URL", config.database_url);
    const std::string_view url = config.database_url ? std::string_view(*config.database_url) : default_database_url;
    std::string_view path;
    if (url.starts_with("sqlite://")) path = url.substr(9);
    else if (url.starts_with("sqlite:")) path = url.substr(7);
    else throw SettingsError("DATABASE_URL must be sqlite://PATH or sqlite:PATH");
    if (path.empty()) throw SettingsError("DATABASE_URL names no file");
    return std::string(path);
}

std::optional<Settings> load_settings(const config::Config& config) {
    auto secret = jwt_secret(config);
    if (!secret) return std::nullopt;
    Settings settings;
    settings.secret = std::move(*secret);
    settings.database_path = database_path(config);
    // The member's default serves as the fallback. The ceiling is ten years of 366 days, 316224000
    // seconds, which keeps issue time plus lifetime far from overflow.
    settings.token_ttl = whole_number("TOKEN_TTL", settings.token_ttl, 10LL * 366 * 24 * 3600);
    settings.code_attempts_per_minute = static_cast<std::size_t>(
        whole_number("CODE_ATTEMPTS_PER_MINUTE", static_cast<std::int64_t>(settings.code_attempts_per_minute), 1000000));
    return settings;
}

}  // namespace ostrivo::auth
