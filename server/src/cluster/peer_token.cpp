#include "cluster/peer_token.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>

namespace ostrivo::cluster {
namespace {

namespace json = boost::json;

// Kept apart from the web tokens' signatures, should an operator reuse one secret for both.
constexpr std::string_view purpose = "ostrivo-peer.";
// How far the nodes' clocks may disagree.
constexpr std::int64_t clock_leeway = 5;

constexpr std::string_view hex_digits = "0123456789abcdef";

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        out += hex_digits[value >> 4];
        out += hex_digits[value & 0x0f];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = digit(text[i]);
        const auto low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

std::string mac(std::string_view secret, std::string_view payload) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    std::string input(purpose);
    input += payload;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &length);
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string peer_request(std::string_view method, std::string_view target) {
    std::string request(method);
    request += ' ';
    request += target;
    return request;
}

PeerTokens::PeerTokens(std::string secret) : secret_(std::move(secret)) {}

std::string PeerTokens::mint(const PeerClaims& claims) const { return mint_at(claims, unix_now()); }

std::optional<PeerClaims> PeerTokens::verify(std::string_view token) const { return verify_at(token, unix_now()); }

// The token is the hex of its JSON claims, a dot, and the hex of their signature: hex
// keeps it to characters that any header carries as they are.
std::string PeerTokens::mint_at(const PeerClaims& claims, std::int64_t now) const {
    json::object body;
    body["node"] = claims.node;
    body["request"] = claims.request;
    if (claims.technician) body["technician"] = *claims.technician;
    body["exp"] = now + peer_token_lifetime.count();
    const auto payload = json::serialize(body);
    return to_hex(payload) + "." + to_hex(mac(secret_, payload));
}

std::optional<PeerClaims> PeerTokens::verify_at(std::string_view token, std::int64_t now) const {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto payload = from_hex(token.substr(0, dot));
    const auto signature = from_hex(token.substr(dot + 1));
    if (!payload || !signature) return std::nullopt;
    const auto expected = mac(secret_, *payload);
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;

    json::error_code ec;
    const auto value = json::parse(*payload, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const auto& body = value.as_object();
    const auto* node = body.if_contains("node");
    const auto* request = body.if_contains("request");
    const auto* expires = body.if_contains("exp");
    if (node == nullptr || !node->is_string() || node->get_string().empty()) return std::nullopt;
    if (request == nullptr || !request->is_string()) return std::nullopt;
    if (expires == nullptr || !expires->is_int64()) return std::nullopt;
    const auto expires_at = expires->get_int64();
    // Neither past nor further ahead than a freshly minted token could be.
    if (now >= expires_at + clock_leeway || expires_at > now + peer_token_lifetime.count() + clock_leeway)
        return std::nullopt;
    PeerClaims claims{.node = std::string(node->get_string()), .request = std::string(request->get_string())};
    if (const auto* technician = body.if_contains("technician")) {
        if (!technician->is_string()) return std::nullopt;
        claims.technician = std::string(technician->get_string());
    }
    return claims;
}

}  // namespace ostrivo::cluster
