#include "tls/record_layer.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <string_view>

namespace ostrivo::tls {
namespace {

// Fetched once: fetching per connection is one of OpenSSL 3's slow paths.
struct Algorithms {
    EVP_CIPHER* aes_128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER* aes_256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER* chacha20_poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);

    static const Algorithms& get() {
        static const Algorithms shared;
        return shared;
    }
};

struct Suite {
    const EVP_CIPHER* cipher;
    const char* digest;
    std::size_t key_size;
};

Suite suite_of(CipherSuite suite) {
    const auto& algorithms = Algorithms::get();
    switch (suite) {
    case CipherSuite::aes_128_gcm_sha256:
        return {algorithms.aes_128_gcm, "SHA256", 16};
    case CipherSuite::aes_256_gcm_sha384:
        return {algorithms.aes_256_gcm, "SHA384", 32};
    case CipherSuite::chacha20_poly1305_sha256:
        break;
    }
    return {algorithms.chacha20_poly1305, "SHA256", 32};
}

// HKDF-Expand-Label(secret, label, "", size) of RFC 8446, section 7.1, for the labels
// of one secret. Every output here is no longer than the hash, so HKDF-Expand is one
// HMAC of the label's info and the counter 1 (RFC 5869, section 2.3): the secret keys
// an HMAC once, whose copy then hashes each label. Cheaper than a KDF context per
// label, which fetches its digest and keys its HMAC anew every time.
class LabelExpansion {
public:
    LabelExpansion(const char* digest, const TrafficSecret& secret) : keyed_(EVP_MAC_CTX_new(Algorithms::get().hmac)) {
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
            OSSL_PARAM_construct_end(),
        };
        if (keyed_ && EVP_MAC_init(keyed_, secret.bytes.data(), secret.size, params) != 1) {
            EVP_MAC_CTX_free(keyed_);
            keyed_ = nullptr;
        }
    }
    ~LabelExpansion() { EVP_MAC_CTX_free(keyed_); }  // wipes the keyed state
    LabelExpansion(const LabelExpansion&) = delete;
    LabelExpansion& operator=(const LabelExpansion&) = delete;

    bool expand(std::string_view label, std::uint8_t* out, std::size_t size) const {
        constexpr std::string_view prefix = "tls13 ";
        std::array<std::uint8_t, 2 + 1 + 32 + 1 + 1> info{};
        std::size_t at = 0;
        info[at++] = static_cast<std::uint8_t>(size >> 8);
        info[at++] = static_cast<std::uint8_t>(size);
        info[at++] = static_cast<std::uint8_t>(prefix.size() + label.size());
        for (const char c : prefix) info[at++] = static_cast<std::uint8_t>(c);
        for (const char c : label) info[at++] = static_cast<std::uint8_t>(c);
        info[at++] = 0;  // no context
        info[at++] = 1;  // HKDF-Expand's counter: the first and only block

        if (!keyed_) return false;
        EVP_MAC_CTX* mac = EVP_MAC_CTX_dup(keyed_);
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> block{};
        std::size_t made = 0;
        const bool done = mac && EVP_MAC_update(mac, info.data(), at) == 1 &&
                          EVP_MAC_final(mac, block.data(), &made, block.size()) == 1 && made >= size;
        EVP_MAC_CTX_free(mac);
        if (done) std::memcpy(out, block.data(), size);
        OPENSSL_cleanse(block.data(), block.size());
        return done;
    }

private:
    EVP_MAC_CTX* keyed_;
};

void wipe(TrafficSecret& secret) { OPENSSL_cleanse(secret.bytes.data(), secret.bytes.size()); }

}  // namespace

std::unique_ptr<RecordLayer> RecordLayer::create(Handover& handover) {
    std::unique_ptr<RecordLayer> layer(new RecordLayer(handover.suite));
    layer->read_.secret = handover.read;
    layer->write_.secret = handover.write;
    wipe(handover.read);
    wipe(handover.write);
    if (!suite_of(handover.suite).cipher || !Algorithms::get().hmac) return nullptr;
    if (!layer->derive(layer->read_, false) || !layer->derive(layer->write_, true)) return nullptr;
    return layer;
}

RecordLayer::~RecordLayer() {
    for (auto* direction : {&read_, &write_}) {
        EVP_CIPHER_CTX_free(direction->cipher);
        wipe(direction->secret);
        OPENSSL_cleanse(direction->iv.data(), direction->iv.size());
    }
}

bool RecordLayer::derive(Direction& direction, bool encrypting) {
    const auto suite = suite_of(suite_);
    std::array<std::uint8_t, 32> key{};
    const LabelExpansion expansion(suite.digest, direction.secret);
    bool made = expansion.expand("key", key.data(), suite.key_size) &&
                expansion.expand("iv", direction.iv.data(), direction.iv.size());
    if (made) {
        if (!direction.cipher) direction.cipher = EVP_CIPHER_CTX_new();
        made = direction.cipher && EVP_CipherInit_ex2(direction.cipher, suite.cipher, key.data(), nullptr,
                                                      encrypting ? 1 : 0, nullptr) == 1;
    }
    OPENSSL_cleanse(key.data(), key.size());
    return made;
}

bool RecordLayer::update(Direction& direction) {
    const auto suite = suite_of(suite_);
    TrafficSecret next;
    next.size = direction.secret.size;
    const bool made = LabelExpansion(suite.digest, direction.secret).expand("traffic upd", next.bytes.data(), next.size);
    wipe(direction.secret);
    direction.secret = next;
    wipe(next);
    return made && derive(direction, &direction == &write_);
}

std::array<std::uint8_t, 12> RecordLayer::nonce(const Direction& direction) {
    auto nonce = direction.iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(direction.secret.records >> (8 * i));
    return nonce;
}

std::size_t RecordLayer::seal(ContentType type, const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    const std::size_t body = size + 1 + tag_size;
    out[0] = static_cast<std::uint8_t>(ContentType::application_data);
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<std::uint8_t>(body >> 8);
    out[4] = static_cast<std::uint8_t>(body);
    const auto iv = nonce(write_);
    const auto inner = static_cast<std::uint8_t>(type);
    int length = 0;
    EVP_CIPHER_CTX* cipher = write_.cipher;
    if (size > max_plain || write_.secret.records == UINT64_MAX ||
        EVP_CipherInit_ex2(cipher, nullptr, nullptr, iv.data(), 1, nullptr) != 1 ||
        EVP_EncryptUpdate(cipher, nullptr, &length, out, header_size) != 1 ||
        (size > 0 && EVP_EncryptUpdate(cipher, out + header_size, &length, data, static_cast<int>(size)) != 1) ||
        EVP_EncryptUpdate(cipher, out + header_size + size, &length, &inner, 1) != 1 ||
        EVP_EncryptFinal_ex(cipher, out + header_size + size + 1, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, tag_size, out + header_size + size + 1) != 1)
        return 0;
    ++write_.secret.records;
    return header_size + body;
}

RecordLayer::Framing RecordLayer::frame(const std::uint8_t* at, std::size_t available, std::size_t& size) {
    if (available < header_size) return Framing::partial;
    // After the handshake every record is application data on the outside.
    if (at[0] != static_cast<std::uint8_t>(ContentType::application_data)) return Framing::not_application_data;
    const std::size_t body = (std::size_t{at[3]} << 8) | at[4];
    if (body > max_body) return Framing::too_long;
    if (body < 1 + tag_size) return Framing::too_short;
    size = header_size + body;
    return available < size ? Framing::partial : Framing::whole;
}

std::optional<RecordLayer::Opened> RecordLayer::open(const std::uint8_t* record, std::size_t size,
                                                     std::uint8_t* out) {
    const auto* body = record + header_size;
    const std::size_t sealed = size - header_size - tag_size;
    const auto iv = nonce(read_);
    int length = 0;
    EVP_CIPHER_CTX* cipher = read_.cipher;
    if (read_.secret.records == UINT64_MAX ||
        EVP_CipherInit_ex2(cipher, nullptr, nullptr, iv.data(), 0, nullptr) != 1 ||
        EVP_DecryptUpdate(cipher, nullptr, &length, record, header_size) != 1 ||
        EVP_DecryptUpdate(cipher, out, &length, body, static_cast<int>(sealed)) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, tag_size, const_cast<std::uint8_t*>(body + sealed)) != 1 ||
        EVP_DecryptFinal_ex(cipher, out + sealed, &length) != 1)
        return std::nullopt;
    ++read_.secret.records;
    // The content type is the last byte that is not padding.
    std::size_t end = sealed;
    while (end > 0 && out[end - 1] == 0) --end;
    if (end == 0 || end - 1 > max_plain) return std::nullopt;
    return Opened{static_cast<ContentType>(out[end - 1]), end - 1};
}

}  // namespace ostrivo::tls
