#include "tls/session_handover.hpp"

#include <openssl/crypto.h>
#include <openssl/tls1.h>

#include <cstring>
#include <string_view>

namespace ostrivo::tls {
namespace {

struct Following {
    TrafficSecret client;
    TrafficSecret server;
    // Each side's Finished has gone by: its records from here on use its traffic secret.
    bool client_finished = false;
    bool server_finished = false;
    // A key update before the hand-over (the secret logged is no longer the one in use),
    // a secret that could not be read, or the hand-over done: the session stays with
    // OpenSSL from here on.
    bool stays_with_openssl = false;

    ~Following() {
        OPENSSL_cleanse(client.bytes.data(), client.bytes.size());
        OPENSSL_cleanse(server.bytes.data(), server.bytes.size());
    }
};

void forget(void*, void* following, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Following*>(following); }

int following_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forget);
    return index;
}

Following* following_of(const SSL* session) {
    return static_cast<Following*>(SSL_get_ex_data(session, following_index()));
}

Following* following_made(SSL* session) {
    if (auto* following = following_of(session)) return following;
    auto* made = new (std::nothrow) Following;
    if (made && SSL_set_ex_data(session, following_index(), made) != 1) {
        delete made;
        return nullptr;
    }
    return made;
}

// "LABEL <client random> <secret>", both in hex.
void key_logged(const SSL* session, const char* line) {
    const std::string_view text(line);
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) return;
    const auto label = text.substr(0, first);
    const bool client = label == "CLIENT_TRAFFIC_SECRET_0";
    if (!client && label != "SERVER_TRAFFIC_SECRET_0") return;
    auto* following = following_made(const_cast<SSL*>(session));
    if (!following) return;
    auto& secret = client ? following->client : following->server;
    std::size_t size = 0;
    if (OPENSSL_hexstr2buf_ex(secret.bytes.data(), secret.bytes.size(), &size, line + second + 1, '\0') == 1)
        secret.size = size;
    else
        following->stays_with_openssl = true;  // unreadable: the hand-over would go wrong
}

// Called for every record header and every handshake message, both ways.
void message_seen(int writing, int, int content_type, const void* data, std::size_t size, SSL* session, void*) {
    if (content_type == SSL3_RT_HEADER) {
        auto* following = following_of(session);
        if (!following) return;
        if (writing && following->server_finished) ++following->server.records;
        if (!writing && following->client_finished) ++following->client.records;
        return;
    }
    if (content_type != SSL3_RT_HANDSHAKE || size == 0) return;
    const auto type = static_cast<const unsigned char*>(data)[0];
    if (type == SSL3_MT_FINISHED) {
        // A written message is reported once its records are out, a read one before the
        // key changes: either way the records after it are the first of the new keys.
        auto* following = following_made(session);
        if (!following) return;
        (writing ? following->server_finished : following->client_finished) = true;
        (writing ? following->server : following->client).records = 0;
    } else if (type == SSL3_MT_KEY_UPDATE) {
        if (auto* following = following_made(session)) following->stays_with_openssl = true;
    }
}

std::optional<CipherSuite> suite_of(const SSL* session) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(session);
    if (!cipher) return std::nullopt;
    switch (SSL_CIPHER_get_id(cipher)) {
    case TLS1_3_CK_AES_128_GCM_SHA256:
        return CipherSuite::aes_128_gcm_sha256;
    case TLS1_3_CK_AES_256_GCM_SHA384:
        return CipherSuite::aes_256_gcm_sha384;
    case TLS1_3_CK_CHACHA20_POLY1305_SHA256:
        return CipherSuite::chacha20_poly1305_sha256;
    default:
        return std::nullopt;
    }
}

}  // namespace

void follow_traffic_secrets(SSL_CTX* context) {
    following_index();  // made before any session, once for the process
    SSL_CTX_set_keylog_callback(context, key_logged);
    SSL_CTX_set_msg_callback(context, message_seen);
}

std::optional<Handover> handover(SSL* session) {
    auto* following = following_of(session);
    const auto suite = suite_of(session);
    if (!following || !suite || following->stays_with_openssl || !following->client_finished ||
        !following->server_finished || following->client.size == 0 || following->client.size != following->server.size)
        return std::nullopt;
    if (SSL_version(session) != TLS1_3_VERSION || !SSL_is_server(session) || !SSL_is_init_finished(session) ||
        SSL_get_shutdown(session) != 0 || SSL_has_pending(session) || SSL_want(session) != SSL_NOTHING)
        return std::nullopt;
    Handover handed{*suite, following->client, following->server};
    OPENSSL_cleanse(following->client.bytes.data(), following->client.bytes.size());
    OPENSSL_cleanse(following->server.bytes.data(), following->server.bytes.size());
    following->stays_with_openssl = true;  // handed over once
    return handed;
}

}  // namespace ostrivo::tls
