#include "http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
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

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
    const auto found = headers.find(lower(name));
    return found == headers.end() ? std::string() : found->second;
}

HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});

    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
    request.method_string(method);
    request.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    if (!body.empty() || method == "POST") request.prepare_payload();
    bhttp::write(socket, request);

    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    if (method == "HEAD") parser.skip(true);
    bhttp::read(socket, buffer, parser);

    HttpResponse response;
    response.status = parser.get().result_int();
    for (const auto& field : parser.get())
        response.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    response.body = parser.get().body();
    return response;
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
    while (::poll(&wait, 1, static_cast<int>(quiet.count())) > 0) {
        const ssize_t n = ::recv(socket.native_handle(), piece, sizeof piece, 0);
        if (n <= 0) break;
        received.append(piece, static_cast<std::size_t>(n));
    }
    return received;
}

}  // namespace ostrivo::e2e
