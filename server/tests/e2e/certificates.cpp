/*
 * Builds X.509 certificates in memory with OpenSSL and writes them out as PEM. One function makes
 * both kinds: without an issuer it yields a self-signed authority, with one a server certificate
 * for the local host. A TestAuthority makes its key, certificate and PEM text once, and each
 * issue() then signs a fresh key's certificate with that same authority. A client that trusts
 * pem() can therefore verify every certificate issued by that object, as long as its dates are
 * valid. Failures caught by check() surface as exceptions.
 */
#include "certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace ostrivo::e2e {
namespace {

// Lets unique_ptr release the OpenSSL object, also when check() throws halfway through making a
// certificate.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate failed: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The value strings use OpenSSL's configuration syntax, but no configuration database stands
    // behind them. The context supplies the issuer and subject for extensions that need them.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // The certificate takes its own copy, so the extension is freed here. Position -1 appends it
    // after those already there.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signed by `issuer_key`; self-signed when `issuer` is null.
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, long serial, std::chrono::seconds from,
                             std::chrono::seconds until, X509* issuer, EVP_PKEY* issuer_key) {
    Certificate certificate(X509_new());
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // The offset counts seconds from now, and a negative one lies in the past: minus one hour is
    // -3600.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(until.count()));
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // A self-signed certificate names itself as issuer, so its subject must be filled in before
    // this point.
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    if (issuer) {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        // A client that connects by address matches the IP entry, and one that connects by name
        // matches the DNS entry.
        add_extension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // make it invalid. X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(certificate.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
    return certificate;
}

std::string pem_of(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return text;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    // Replaces a file of the same name. A failed open also leaves the stream in error, so check()
    // below catches a missing directory.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    check(static_cast<bool>(out), "writing the file");
}

}  // namespace

// The members are built in this order, each from the one before, so they must not be rearranged.
// The validity runs from two hours ago to 48 hours ahead and so encloses the default one of a
// server certificate, one hour ago to 24 hours ahead.
struct TestAuthority::Impl {
    Key key = new_key();
    Certificate certificate = make_certificate(key.get(), "Relay Test Authority", 1000, -std::chrono::hours(2),
                                               std::chrono::hours(48), nullptr, nullptr);
    std::string pem = pem_of(certificate.get());
};

TestAuthority::TestAuthority() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TestAuthority::~TestAuthority() = default;

const std::string& TestAuthority::pem() const { return impl_->pem; }

CertificateFiles TestAuthority::issue(const std::filesystem::path& dir, const std::string& name,
                                      const CertificateOptions& options) const {
    const Key key = new_key();
    const Certificate certificate = make_certificate(key.get(), options.common_name, options.serial,
                                                     options.not_before, options.not_after,
                                                     impl_->certificate.get(), impl_->key.get());
    CertificateFiles files{dir / (name + ".crt"), dir / (name + ".key")};
    // The server's own certificate must come first, followed by the one that signed it.
    write_file(files.certificate, pem_of(certificate.get()) + impl_->pem);
    write_file(files.key, pem_of(key.get()));
    return files;
}

}  // namespace ostrivo::e2e
