#pragma once
// Mints JSON Web Tokens the way another identity system would: its own base64url and
// OpenSSL's HMAC, independent of the server's token code.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrivo::test {

inline std::string base64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

inline std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

// header.payload.signature with the given digest (EVP_sha256() for HS256).
inline std::string mint(std::string_view header, std::string_view payload, std::string_view secret,
                        const EVP_MD* md = EVP_sha256()) {
    std::string input = base64url(header) + "." + base64url(payload);
    return input + "." + base64url(hmac(md, secret, input));
}

// An unsigned token, as "alg": "none" writes it: an empty signature part.
inline std::string mint_unsigned(std::string_view payload) {
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload) + ".";
}

// The decoded middle part of a token.
inline std::string payload_of(std::string_view token) {
    const auto first = token.find('.');
    std::string text(token.substr(first + 1, token.rfind('.') - first - 1));
    for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const std::size_t padding = (4 - text.size() % 4) % 4;
    text.append(padding, '=');
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - padding);
    return out;
}

inline constexpr std::string_view hs256_header = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace ostrivo::test
