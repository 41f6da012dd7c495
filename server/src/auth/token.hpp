#pragma once
// JSON Web Tokens signed with HMAC-SHA256 (HS256). Tokens minted by another system
// with the same secret and these claims are accepted like this server's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::auth {

// "metrics" may only read /metrics: the token of a monitoring system's scraper.
enum class Role { technician, admin, agent, metrics };

std::optional<Role> parse_role(std::string_view text);
std::string_view to_string(Role role);

// Seconds that a token's "exp" and "nbf" may be off from this server's clock.
inline constexpr std::int64_t clock_leeway = 30;

struct Claims {
    std::string subject;  // "sub": the account name, or the agent id of an agent token
    std::string name;     // "name": who the token speaks for in log lines; "sub" when absent
    Role role = Role::technician;
    std::optional<std::int64_t> issued_at;   // "iat"
    std::int64_t expires_at = 0;             // "exp", required
    std::optional<std::int64_t> not_before;  // "nbf"
    // "stamp": the account's credentials stamp, set in tokens this server issues for an
    // account, so that a password change or removal ends them.
    std::optional<std::string> stamp;
    // "jti": set in tokens this server issues, so that two sign-ins within one second
    // get different tokens and signing one out leaves the other.
    std::optional<std::string> id;
};

class TokenCodec {
public:
    explicit TokenCodec(std::string secret) : secret_(std::move(secret)) {}

    std::string sign(const Claims& claims) const;

    // The claims of a token that carries a valid HS256 signature by this secret and is
    // in date at `now` (Unix seconds). Nothing for any other token: another algorithm,
    // "alg": "none", a bad signature, malformed parts, a missing or past "exp", a future
    // "nbf", a missing "sub", an unknown role, or control characters in a name.
    std::optional<Claims> verify(std::string_view token, std::int64_t now) const;

private:
    std::string secret_;
};

// What a revoked token is kept as: the hex SHA-256 of its text, which cannot be
// turned back into the token.
std::string token_digest(std::string_view token);

// Unix seconds now, from the system clock.
std::int64_t unix_now();

}  // namespace ostrivo::auth
