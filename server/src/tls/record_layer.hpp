#pragma once
// TLS 1.3 records of a session whose handshake OpenSSL did: sealing and opening them with
// the application traffic keys (RFC 8446, section 5), and moving to the next keys when
// either side asks (section 4.6.3). Once a WebSocket runs over a session this is all of
// TLS it still needs, so the session can let go of OpenSSL's connection object, some
// 13 KiB that an idle agent would otherwise hold for as long as it is connected.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace ostrivo::tls {

enum class CipherSuite { aes_128_gcm_sha256, aes_256_gcm_sha384, chacha20_poly1305_sha256 };

enum class ContentType : std::uint8_t { alert = 21, handshake = 22, application_data = 23 };

// One direction's traffic secret, and how many records have used the keys made from it.
struct TrafficSecret {
    std::array<std::uint8_t, 48> bytes{};
    std::size_t size = 0;
    std::uint64_t records = 0;
};

struct Handover {
    CipherSuite suite;
    TrafficSecret read;
    TrafficSecret write;
};

class RecordLayer {
public:
    static constexpr std::size_t header_size = 5;
    static constexpr std::size_t tag_size = 16;
    static constexpr std::size_t max_plain = 16384;
    // The most a peer may add to a record's content: content type, padding and tag.
    static constexpr std::size_t max_body = max_plain + 256;
    // What sealing adds to `plain` bytes of content.
    static constexpr std::size_t overhead = header_size + 1 + tag_size;

    // Null when the keys cannot be made; the handover's secrets are wiped either way.
    static std::unique_ptr<RecordLayer> create(Handover& handover);
    ~RecordLayer();
    RecordLayer(const RecordLayer&) = delete;
    RecordLayer& operator=(const RecordLayer&) = delete;

    // Writes one record of `size` (at most max_plain) bytes to `out`, which has room for
    // size + overhead; returns the record's size, or 0 when sealing failed.
    std::size_t seal(ContentType type, const std::uint8_t* data, std::size_t size, std::uint8_t* out);

    // What the bytes at the front of a read buffer hold: a whole record, whose size is
    // `size`, one still arriving, or bytes that cannot be a record of the session.
    enum class Framing { whole, partial, not_application_data, too_long, too_short };
    static Framing frame(const std::uint8_t* at, std::size_t available, std::size_t& size);

    struct Opened {
        ContentType type;
        std::size_t size;  // of the content, padding and type byte taken off
    };
    // Decrypts the whole record at `record` into `out` (room for its body less the tag;
    // it may be the body itself). Empty when it fails authentication or carries no
    // content type.
    std::optional<Opened> open(const std::uint8_t* record, std::size_t size, std::uint8_t* out);

    // The next keys, after a KeyUpdate message read or written.
    bool update_read_key() { return update(read_); }
    bool update_write_key() { return update(write_); }

private:
    struct Direction {
        EVP_CIPHER_CTX* cipher = nullptr;
        TrafficSecret secret;
        std::array<std::uint8_t, 12> iv{};
    };
    explicit RecordLayer(CipherSuite suite) : suite_(suite) {}
    bool update(Direction& direction);
    // The direction's key and IV from its secret.
    bool derive(Direction& direction, bool encrypting);
    static std::array<std::uint8_t, 12> nonce(const Direction& direction);

    CipherSuite suite_;
    Direction read_;
    Direction write_;
};

}  // namespace ostrivo::tls
