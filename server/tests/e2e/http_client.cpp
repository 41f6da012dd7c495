#include "http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace ostrivo::e2e {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace ssl = asio::ssl;

std::string lower(std::string text) {
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

template <class Stream>
HttpResponse exchange(Stream& stream, const std::string& method, const std::string& target, const Headers& headers,
                      const std::string& body) {
    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
    // Sets the text itself, so a method that Beast does not know still goes out as given.
    request.method_string(method);
    request.set(bhttp::field::host, "127.0.0.1");
    // set() replaces, so a caller's Host header overrides the one above, and of two headers with
    // the same name the last is sent.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    // Adds Content-Length, which an empty POST needs too, as 0. Other requests without a body go
    // out without it.
    if (!body.empty() || method == "POST") request.prepare_payload();
    bhttp::write(stream, request);

    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts Beast's default limit, at which a large body would end the read with an error.
    parser.body_limit(boost::none);
    // An answer to HEAD may announce a length but carries no body; without this the read would
    // wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    bhttp::read(stream, buffer, parser);

    HttpResponse response;
    response.status = parser.get().result_int();
    // When a field is repeated, the map keeps its last value.
    for (const auto& field : parser.get())
        response.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    response.body = parser.get().body();
    return response;
}

// A TLS connection to the server, handshake done and the certificate checked.
struct TlsConnection {
    // Trust, verification and ALPN must all be set before the handshake, which uses them. Only the
    // given authority is loaded, so a certificate from any other issuer fails, and connect and
    // handshake errors are thrown.
    TlsConnection(unsigned short port, const std::string& authority) {
        context.add_certificate_authority(asio::buffer(authority));
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        // ALPN's wire format puts a length before each name: 8 for the eight characters of
        // "http/1.1".
        static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(stream.native_handle(), http11, sizeof http11);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        stream.handshake(ssl::stream_base::client);
    }

    // The stream is built from io and context, so they must stay declared before it.
    asio::io_context io;
    ssl::context context{ssl::context::tls_client};
    ssl::stream<tcp::socket> stream{io, context};
};

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
    // A missing header and an empty one both give an empty string; has_header() tells them apart.
    const auto found = headers.find(lower(name));
    return found == headers.end() ? std::string() : found->second;
}

HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return exchange(socket, method, target, headers, body);
}

HttpResponse https_request(unsigned short port, const std::string& authority, const std::string& method,
                           const std::string& target, const Headers& headers, const std::string& body) {
    TlsConnection connection(port, authority);
    return exchange(connection.stream, method, target, headers, body);
}

PeerCertificate tls_handshake(unsigned short port, const std::string& authority) {
    TlsConnection connection(port, authority);
    SSL* session = connection.stream.native_handle();
    // The "get0" calls lend pointers that the session owns, so nothing is freed here. What is
    // needed is copied before the connection goes.
    X509* certificate = SSL_get0_peer_certificate(session);
    PeerCertificate peer;
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    peer.common_name = name;
    peer.serial = ASN1_INTEGER_get(X509_get0_serialNumber(certificate));
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    // The length stays 0 when no protocol was agreed, which leaves the string empty.
    SSL_get0_alpn_selected(session, &protocol, &length);
    peer.protocol.assign(reinterpret_cast<const char*>(protocol), length);
    return peer;
}

std::string raw_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds quiet) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // A server may answer and stop reading before all is sent; what it answered still counts.
    boost::system::error_code write_error;
    asio::write(socket, asio::buffer(bytes), write_error);
    std::string received;
    char piece[4096];
    pollfd wait{socket.native_handle(), POLLIN, 0};
    // The quiet time starts anew after each piece, so it limits the silence between pieces and not
    // the whole exchange.
    while (::poll(&wait, 1, static_cast<int>(quiet.count())) > 0) {
        const ssize_t n = ::recv(socket.native_handle(), piece, sizeof piece, 0);
        if (n <= 0) break;
        received.append(piece, static_cast<std::size_t>(n));
    }
    return received;
}

// Kept out of the header so that its users need not include Asio. The socket uses io, which
// therefore comes first.
struct RawConnection::Socket {
    asio::io_context io;
    tcp::socket socket{io};
};

RawConnection::RawConnection(unsigned short port) : socket_(std::make_unique<Socket>()) {
    socket_->socket.connect({asio::ip::make_address("127.0.0.1"), port});
}

RawConnection::~RawConnection() = default;

bool RawConnection::send(const std::string& bytes) {
    boost::system::error_code ec;
    // With an error code, a closed connection gives false instead of an exception.
    asio::write(socket_->socket, asio::buffer(bytes), ec);
    return !ec;
}

// True means that something happened, either data or a close, so the callers check closed_ as
// well. A receive error counts as a close.
bool RawConnection::read_some(std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{socket_->socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char piece[4096];
    const ssize_t n = ::recv(socket_->socket.native_handle(), piece, sizeof piece, 0);
    if (n <= 0) closed_ = true;
    else received_.append(piece, static_cast<std::size_t>(n));
    return true;
}

std::string RawConnection::receive_until(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches all that is held, not just the newest piece, so a text split over two reads is
    // still found.
    while (!closed_ && received_.find(text) == std::string::npos && read_some(deadline)) {
    }
    // Hands over everything held, including bytes after the text, and leaves the buffer empty for
    // the next call.
    return std::exchange(received_, {});
}

bool RawConnection::closed_by_server(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && read_some(deadline)) {
    }
    return closed_;
}

bool connection_refused(unsigned short port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // Only an active refusal counts; any other error gives false, as a successful connection does.
    return ec == asio::error::connection_refused;
}

}  // namespace ostrivo::e2e
