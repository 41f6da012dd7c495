#include "tls/certificates.hpp"

#include "tls/session_handover.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace ostrivo::tls {
namespace {

namespace ssl = boost::asio::ssl;

// Forward secrecy and authenticated encryption only. The server's order decides: AES-128
// first (hardware AES makes it the cheapest per relayed byte), ChaCha20 for clients that
// ask for it first (those without hardware AES).
constexpr const char* tls13_suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// OpenSSL configures these apart from the TLS 1.3 suites, hence two lists and two calls in load.
// ECDSA and RSA variants are both listed because the certificate's key type decides which can be
// used.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Key exchange groups, fastest first: the server's order wins, whatever the system's
// OpenSSL configuration prefers (a P-384 exchange costs several times an X25519 one,
// which shows in a reconnect storm). A client that offered only a slower share is asked
// for a faster one it supports.
constexpr const char* key_exchange_groups = "X25519:P-256:P-384:P-521";

// ALPN wire form: a length byte, 8, then the eight characters of "http/1.1".
constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The file's bytes; the key's are wiped when they are no longer needed.
class FileBytes {
public:
    FileBytes(const std::filesystem::path& path, std::string_view setting) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw LoadError(fmt::format("{} {} cannot be read: {}", setting, path.string(), std::strerror(errno)));
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw LoadError(fmt::format("{} {} cannot be read", setting, path.string()));
    }
    // OPENSSL_cleanse, because a plain memset of memory about to be freed may be optimised away.
    ~FileBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    // Points into bytes_, so it must not outlive this object.
    boost::asio::const_buffer buffer() const { return boost::asio::buffer(bytes_); }

private:
    std::string bytes_;
};

// Reports the newest entry of the calling thread's OpenSSL error queue, then empties the queue so
// that a later failure is not explained by an old entry. A code without a reason text is given as
// a number.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fmt::format("error {:#x}", code);
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A key file protected by a passphrase is refused rather than asked about: a server
// has nobody at a terminal to answer.
int no_passphrase(char*, int, int, void*) { return 0; }

// Returns null when no key can be parsed, leaving the cause in the error queue for openssl_reason.
// The memory BIO reads the caller's bytes in place and makes no copy of the key text.
std::unique_ptr<EVP_PKEY, KeyFree> read_key(const FileBytes& bytes) {
    const auto buffer = bytes.buffer();
    BIO* in = BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size()));
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(in, nullptr, no_passphrase, nullptr));
    BIO_free(in);
    return key;
}

// A client offering "h2" and "http/1.1" gets "http/1.1"; one offering only "h2" gets no ALPN
// answer and the handshake goes on. Without a match SSL_select_next_proto still sets its output
// pointer, so it is passed on only after a negotiated result.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, http11, sizeof http11, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string subject_of(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    // The RFC 2253 flags escape control characters, which keeps the subject on one line. Clearing
    // ESC_MSB leaves non-ASCII letters as they are instead of hex escapes.
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // The data belongs to the BIO, so it is copied before BIO_free.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return text;
}

std::string utc_text(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return "unknown";
    // The text takes 23 characters and a terminator, as in "2027-03-01 12:00:00 UTC".
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace

Loaded load(const Files& files) {
    const FileBytes certificate_bytes(files.certificate, "TLS_CERT_FILE");
    const FileBytes key_bytes(files.key, "TLS_KEY_FILE");

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                         ssl::context::single_dh_use);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    SSL_CTX_set_cipher_list(native, tls12_ciphers);
    SSL_CTX_set_ciphersuites(native, tls13_suites);
    SSL_CTX_set1_groups_list(native, key_exchange_groups);
    SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
    // One TLS 1.3 session ticket per handshake, not OpenSSL's two: a client that comes
    // back to this process (a console's page, a viewer) resumes with one, and after a
    // restart, when every agent reconnects at once, no ticket of the old process is any
    // use. Two per handshake cost an eighth of a reconnect storm's CPU, one about a
    // tenth.
    SSL_CTX_set_num_tickets(native, 1);
    follow_traffic_secrets(native);

    boost::system::error_code ec;
    context->use_certificate_chain(certificate_bytes.buffer(), ec);
    if (ec)
        throw LoadError(fmt::format("TLS_CERT_FILE {} holds no usable PEM certificate: {}", files.certificate.string(),
                                    ec.message()));
    const auto key = read_key(key_bytes);
    if (!key)
        throw LoadError(
            fmt::format("TLS_KEY_FILE {} holds no usable PEM private key: {}", files.key.string(), openssl_reason()));
    if (X509_check_private_key(SSL_CTX_get0_certificate(native), key.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, key.get()) != 1)
        throw LoadError(fmt::format("TLS_KEY_FILE {} does not match the certificate in TLS_CERT_FILE {}",
                                    files.key.string(), files.certificate.string()));

    X509* certificate = SSL_CTX_get0_certificate(native);
    const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
    Description description{subject_of(certificate), utc_text(not_after)};
    if (X509_cmp_current_time(not_after) <= 0)
        throw LoadError(fmt::format("the certificate in TLS_CERT_FILE {} expired on {}", files.certificate.string(),
                                    description.expires));
    ERR_clear_error();
    return {std::move(context), std::move(description)};
}

// files_ is declared before loaded_ and so is initialised first; load must read the member, since
// the parameter has been moved from.
Certificates::Certificates(Files files) : files_(std::move(files)), loaded_(load(files_)) {}

std::shared_ptr<boost::asio::ssl::context> Certificates::current() const {
    std::lock_guard lock(mutex_);
    return loaded_.context;
}

Description Certificates::description() const {
    std::lock_guard lock(mutex_);
    return loaded_.description;
}

// If load throws, neither the lock nor loaded_ has been touched. When two reloads overlap, the
// last one to take the lock stays in use.
Description Certificates::reload() {
    auto fresh = load(files_);  // outside the lock: new connections go on meanwhile
    std::lock_guard lock(mutex_);
    loaded_ = std::move(fresh);
    return loaded_.description;
}

}  // namespace ostrivo::tls
