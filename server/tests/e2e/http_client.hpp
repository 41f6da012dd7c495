#pragma once
// A small blocking HTTP/1.1 client for the end-to-end tests.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrivo::e2e {

struct HttpResponse {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const { return headers.contains(name); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {});

// The same over TLS, trusting only `authority` (PEM) and checking that the server's
// certificate is for 127.0.0.1; throws when the handshake or the check fails.
HttpResponse https_request(unsigned short port, const std::string& authority, const std::string& method,
                           const std::string& target, const Headers& headers = {}, const std::string& body = {});

// What a TLS handshake with the server showed; throws when it fails.
struct PeerCertificate {
    std::string common_name;
    long serial = 0;
    std::string protocol;  // the application protocol agreed (ALPN), if any
};
PeerCertificate tls_handshake(unsigned short port, const std::string& authority);

// Sends `bytes` as they are and returns everything the server writes until it closes
// the connection or stays quiet for `quiet`.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));

// A connection the test drives byte by byte: to hold a request half sent, to keep a
// connection idle, to see when the server closes it.
class RawConnection {
public:
    explicit RawConnection(unsigned short port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);  // false once the server has closed
    // Reads until what arrived since the last call holds `text`, the server closes, or
    // `timeout` passes; what arrived since the last call.
    std::string receive_until(const std::string& text,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Reads and drops what comes until the server closes; false when it has not closed
    // within `timeout`.
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    struct Socket;
    // One read, unless nothing comes before `deadline` (false).
    bool read_some(std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<Socket> socket_;
    std::string received_;
    bool closed_ = false;
};

// True when nothing accepts a connection on the port.
bool connection_refused(unsigned short port);

}  // namespace ostrivo::e2e
