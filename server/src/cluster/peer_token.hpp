#pragma once
// What one node tells another: a short-lived token signed with the cluster's shared
// secret (HMAC-SHA256). The secret itself never travels; a token is good for 60 s, so a
// captured one is of little use for long.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo::cluster {

// The request header that carries the token.
inline constexpr std::string_view peer_header = "X-Ostrivo-Peer";
inline constexpr std::chrono::seconds peer_token_lifetime{60};

struct PeerClaims {
    std::string node;                       // the calling node's name
    // The one request the token is for, "GET /api/sessions": one seen on its way is of
    // no use for another request, such as an administrator's.
    std::string request;
    std::optional<std::string> technician;  // a forwarded viewer's verified identity on the viewer's node

    bool operator==(const PeerClaims&) const = default;
};

// What PeerClaims::request says of a request.
std::string peer_request(std::string_view method, std::string_view target);

class PeerTokens {
public:
    explicit PeerTokens(std::string secret);

    std::string mint(const PeerClaims& claims) const;
    // Nothing for a bad, foreign or expired token.
    std::optional<PeerClaims> verify(std::string_view token) const;

    // The same at a given moment (Unix seconds): for tests of expiry.
    std::string mint_at(const PeerClaims& claims, std::int64_t now) const;
    std::optional<PeerClaims> verify_at(std::string_view token, std::int64_t now) const;

private:
    std::string secret_;
};

}  // namespace ostrivo::cluster
