/*
 * Turns passwords into self-describing Argon2id strings and checks passwords against them through
 * libsodium. Salt and cost travel inside the string, so verification needs nothing stored beside
 * it. Each public function goes through the one-time library initialisation first.
 */
#include "auth/passwords.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace ostrivo::auth {
namespace {

void ensure_sodium() {
    // The static runs sodium_init once, even when several threads arrive first together; a failure
    // is remembered, so later calls throw too.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

std::string hash_password(std::string_view password) {
    ensure_sodium();
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    if (crypto_pwhash_str_alg(hash.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return std::string(hash.data());
}

bool verify_password(const std::string& hash, std::string_view password) {
    ensure_sodium();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_stamp() {
    ensure_sodium();
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Two digits per byte plus the NUL: 16 bytes need 33 characters.
    std::array<char, bytes.size() * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data());
}

}  // namespace ostrivo::auth
