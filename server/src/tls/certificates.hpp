#pragma once
// The server's certificate and key: loaded and checked into a TLS context, and replaced
// by a newly loaded pair on request while connections made with the old one go on.

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ostrivo::tls {

// A pair that cannot be used; what() says why, naming the file or setting.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Files {
    std::filesystem::path certificate;  // PEM, the server's certificate first, then its chain
    std::filesystem::path key;          // PEM
};

// What the log says about a loaded certificate.
struct Description {
    std::string subject;  // one line, "CN=example.org,O=..."
    std::string expires;  // "2027-03-01 12:00:00 UTC"
};

struct Loaded {
    std::shared_ptr<boost::asio::ssl::context> context;
    Description description;
};

// A server context with the pair from `files`: TLS 1.2 and 1.3 only, forward-secret AEAD
// ciphers, ALPN http/1.1. Throws LoadError for an unreadable file, a key that does not
// belong to the certificate, or a certificate that has expired.
Loaded load(const Files& files);

// The context in use. Each new connection takes the current one; replacing it leaves
// connections that hold the old one alone.
class Certificates {
public:
    explicit Certificates(Files files);  // throws LoadError

    std::shared_ptr<boost::asio::ssl::context> current() const;
    Description description() const;
    // Loads the files again; on failure throws LoadError and keeps the pair in use.
    Description reload();

private:
    Files files_;
    mutable std::mutex mutex_;
    Loaded loaded_;
};

}  // namespace ostrivo::tls
