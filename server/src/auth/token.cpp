/*
 * Builds and checks compact tokens of three base64url parts: header, payload and signature.
 * Signing serialises the claims and appends an HMAC over the first two parts; verifying takes the
 * same steps backwards and reads no claim until header and signature have passed. The helpers
 * report bad input as an empty optional, which verify turns into a refusal, so malformed tokens do
 * not raise errors of their own. The digest and clock functions stand apart from the codec and
 * keep no state.
 */
#include "auth/token.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

namespace ostrivo::auth {
namespace {

namespace json = boost::json;

// Both directions share this variant, so a part that arrives with "=" padding fails to decode.
constexpr int base64url = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
using Mac = std::array<unsigned char, 32>;

std::string encode_base64url(std::string_view bytes) {
    // The ENCODED_LEN macro counts the terminating NUL that sodium_bin2base64 writes, hence the
    // resize afterwards.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), base64url), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      base64url);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> decode_base64url(std::string_view text) {
    // Four characters carry three bytes, and the extra byte covers rounding: a 43-character
    // signature gets room for 33 bytes and decodes to 32.
    std::string out(text.size() * 3 / 4 + 1, '\0');
    std::size_t length = 0;
    // The first null pointer means no characters are skipped, the second that decoding must reach
    // the end of the text; a stray space or newline therefore fails.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, base64url) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

Mac mac(std::string_view secret, std::string_view signing_input) {
    // HMAC-SHA256 always yields 32 bytes, exactly the size of Mac, so the reported length is not
    // needed.
    Mac out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), out.data(), &length);
    return out;
}

std::optional<json::object> parse_object(std::string_view bytes) {
    json::error_code ec;
    auto value = json::parse(json::string_view(bytes.data(), bytes.size()), ec);
    // Trailing text after the JSON value is a parse error too, and a valid array or string is
    // refused because callers look claims up by key.
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

// A NumericDate: whole or fractional seconds; a fraction is cut off.
std::optional<std::int64_t> numeric_date(const json::object& claims, std::string_view key) {
    const auto* value = claims.if_contains(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get_uint64());
    // The bound lies just under 2^63 (about 9.22e18), since converting a larger double to int64 is
    // undefined. With floor, 1700000000.9 becomes 1700000000 and -0.5 becomes -1.
    if (value->is_double() && std::isfinite(value->get_double()) && std::abs(value->get_double()) < 9.2e18)
        return static_cast<std::int64_t>(std::floor(value->get_double()));
    return std::nullopt;
}

// A string claim without control characters: names go into log lines as they are.
std::optional<std::string> text_claim(const json::object& claims, std::string_view key) {
    const auto* value = claims.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_string();
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative; without the cast
    // they would count as below 0x20 and names with accents would be refused.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<Role> parse_role(std::string_view text) {
    if (text == "technician") return Role::technician;
    if (text == "admin") return Role::admin;
    if (text == "agent") return Role::agent;
    if (text == "metrics") return Role::metrics;
    return std::nullopt;
}

std::string_view to_string(Role role) {
    switch (role) {
        case Role::technician: return "technician";
        case Role::admin: return "admin";
        case Role::agent: return "agent";
        case Role::metrics: return "metrics";
    }
    return "technician";
}

std::string token_digest(std::string_view token) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(2 * length);
    // High half first: byte 0xaf becomes "af". The 32 digest bytes make 64 characters, and the
    // same token must always give the same text for look-ups to match.
    for (unsigned int i = 0; i < length; ++i) {
        constexpr std::string_view digits = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
    }
    return hex;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string TokenCodec::sign(const Claims& claims) const {
    json::object payload;
    payload["sub"] = claims.subject;
    payload["name"] = claims.name;
    payload["role"] = to_string(claims.role);
    // Unset optional claims are left out rather than written as null, because verify refuses a
    // claim that is present with the wrong type.
    if (claims.issued_at) payload["iat"] = *claims.issued_at;
    payload["exp"] = claims.expires_at;
    if (claims.not_before) payload["nbf"] = *claims.not_before;
    if (claims.stamp) payload["stamp"] = *claims.stamp;
    if (claims.id) payload["jti"] = *claims.id;

    std::string token = encode_base64url(R"({"alg":"HS256","typ":"JWT"})");
    token += '.';
    token += encode_base64url(json::serialize(payload));
    // The MAC must be taken while the token holds just "header.payload"; the second dot is not
    // part of the signed text.
    const auto signature = mac(secret_, token);
    token += '.';
    token += encode_base64url(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    return token;
}

std::optional<Claims> TokenCodec::verify(std::string_view token, std::int64_t now) const {
    const auto first_dot = token.find('.');
    const auto last_dot = token.rfind('.');
    // Equal positions mean a single dot, so two parts only. The search below finds a further dot
    // inside the signed text, as in "a.b.c.d", which leaves exactly three parts.
    if (first_dot == std::string_view::npos || first_dot == last_dot) return std::nullopt;
    const auto signing_input = token.substr(0, last_dot);
    if (signing_input.find('.', first_dot + 1) != std::string_view::npos) return std::nullopt;

    // The algorithm is fixed here, never taken from the token: only a header that
    // names HS256 itself passes, and the signature is checked before the claims are read.
    const auto header_bytes = decode_base64url(token.substr(0, first_dot));
    const auto header = header_bytes ? parse_object(*header_bytes) : std::nullopt;
    // A missing "alg" is an empty optional and so differs from "HS256" as well. "crit" lists
    // extensions a verifier must understand; none are implemented here, so its presence alone
    // refuses the token.
    if (!header || text_claim(*header, "alg") != "HS256" || header->contains("crit")) return std::nullopt;

    const auto signature = decode_base64url(token.substr(last_dot + 1));
    // Computed over the text as received, not over re-serialised JSON, so another issuer's key
    // order or spacing does not matter.
    const auto expected = mac(secret_, signing_input);
    // The size test comes first because CRYPTO_memcmp reads 32 bytes from both sides. It takes the
    // same time wherever the bytes differ, unlike an ordinary comparison.
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;

    const auto payload_bytes = decode_base64url(token.substr(first_dot + 1, last_dot - first_dot - 1));
    const auto payload = payload_bytes ? parse_object(*payload_bytes) : std::nullopt;
    if (!payload) return std::nullopt;

    Claims claims;
    auto subject = text_claim(*payload, "sub");
    const auto role = text_claim(*payload, "role");
    const auto expires_at = numeric_date(*payload, "exp");
    if (!subject || !role || !expires_at || !parse_role(*role)) return std::nullopt;
    claims.role = *parse_role(*role);
    claims.expires_at = *expires_at;
    // With a leeway of 30, an "exp" of 1000 passes up to 1030 and fails at 1031. The leeway is
    // taken from the clock, not added to the claim, because a claim near the int64 maximum would
    // overflow.
    if (now - clock_leeway > claims.expires_at) return std::nullopt;
    // Optional claims are tested for presence first, so a malformed value refuses the token
    // instead of passing as absent. An "nbf" of 1000 is accepted from 970 on.
    if (payload->contains("nbf")) {
        claims.not_before = numeric_date(*payload, "nbf");
        if (!claims.not_before || now + clock_leeway < *claims.not_before) return std::nullopt;
    }
    // Only the type matters here: the issue time is not compared with the clock.
    if (payload->contains("iat")) {
        claims.issued_at = numeric_date(*payload, "iat");
        if (!claims.issued_at) return std::nullopt;
    }
    if (payload->contains("name")) {
        auto name = text_claim(*payload, "name");
        if (!name) return std::nullopt;
        claims.name = std::move(*name);
    } else {
        claims.name = *subject;
    }
    if (payload->contains("stamp")) {
        claims.stamp = text_claim(*payload, "stamp");
        if (!claims.stamp) return std::nullopt;
    }
    if (payload->contains("jti")) {
        claims.id = text_claim(*payload, "jti");
        if (!claims.id) return std::nullopt;
    }
    // Moved last, because the fallback for a missing name still copies the subject above.
    claims.subject = std::move(*subject);
    return claims;
}

}  // namespace ostrivo::auth
