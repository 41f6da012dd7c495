#include "connections.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <openssl/x509_vfy.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include <stdexcept>
#include <system_error>

namespace ostrivo::load {
namespace {

namespace bhttp = beast::http;
namespace ssl = asio::ssl;

// Set once before the run starts, read only afterwards.
std::shared_ptr<ssl::context> client_context;

// Applied before the handshake, so the settings hold from the first message on.
void configure(WsStream& socket) {
    socket.binary(true);
    // One frame per message: the tool's messages are far below the server's frame limit.
    socket.auto_fragment(false);
    // A client masks what it sends, so payload passes through this buffer in pieces: a message of
    // 1 MiB takes four.
    socket.write_buffer_bytes(256 * 1024);
    // A longer message fails the read instead of growing the buffer further.
    socket.read_message_max(64 * 1024 * 1024);
    // Masking keys need no cryptographic strength against our own server.
    socket.secure_prng(false);
}

// Set once before the run starts, read only afterwards.
std::size_t source_count = 0;
// Relaxed order is enough: callers need distinct numbers, and no other data is published through
// the counter.
std::atomic<std::size_t> next_source{0};

// The next source address in turn, 127.0.0.2 onwards.
asio::ip::address_v4 next_source_address() {
    // Divides by source_count, so it may be called only when that is above zero, as
    // open_connection() checks.
    const auto index = next_source.fetch_add(1, std::memory_order_relaxed) % source_count;
    return asio::ip::address_v4(asio::ip::address_v4::loopback().to_uint() + 1 + static_cast<std::uint32_t>(index));
}

}  // namespace

std::string host_text(const tcp::endpoint& server) {
    const auto address = server.address().to_string();
    const auto port = std::to_string(server.port());
    return server.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

asio::awaitable<tls::SocketStream> open_connection(asio::any_io_executor executor, const tcp::endpoint& server) {
    // The socket belongs to the io_context under `executor` (which may be a strand): the
    // coroutines that await its operations still resume on `executor`.
    auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    tls::WorkerSocket socket(context.get_executor());
    if (source_count > 0) {
        socket.open(tcp::v4());
        // The port is chosen at connect time, for the whole address pair: one source
        // address then serves its whole port range to every destination.
        const int on = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        socket.bind({next_source_address(), 0});
    }
    co_await socket.async_connect(server, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (!client_context) co_return tls::SocketStream(std::move(socket));
    tls::SocketStream stream(std::move(socket), client_context);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.tls()->native_handle()),
                                  server.address().to_string().c_str());
    co_await stream.tls()->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
}

void use_sources(std::size_t count) { source_count = count; }

void use_tls(const std::string& ca_file) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // As agents' TLS stacks commonly offer, whatever this machine's OpenSSL defaults are.
    SSL_CTX_set1_groups_list(context->native_handle(), "X25519:P-256");
    if (!ca_file.empty()) {
        context->load_verify_file(ca_file);
        context->set_verify_mode(ssl::verify_peer);
    }
    client_context = std::move(context);
}

asio::awaitable<std::unique_ptr<WsStream>> open_websocket(asio::any_io_executor executor, const tcp::endpoint& server,
                                                          std::string target) {
    std::unique_ptr<WsStream> socket;
    try {
        socket = std::make_unique<WsStream>(co_await open_connection(executor, server));
        configure(*socket);
        co_await socket->async_handshake(host_text(server), target, asio::use_awaitable);
    } catch (const std::system_error& failure) {
        throw std::runtime_error(target + ": " + failure.what());
    }
    co_return socket;
}

asio::awaitable<void> close_websocket(WsStream& socket) {
    // The tuple makes an error a mere value, so closing a connection that is already broken does
    // not throw.
    co_await socket.async_close(websocket::close_code::normal, use_tuple);
}

asio::awaitable<HttpAnswer> http_call(const tcp::endpoint& server, bhttp::verb method, std::string target,
                                      std::string json_body) {
    try {
        auto socket = co_await open_connection(co_await asio::this_coro::executor, server);
        bhttp::request<bhttp::string_body> request(method, target, 11);
        request.set(bhttp::field::host, host_text(server));
        request.set(bhttp::field::connection, "close");
        if (!json_body.empty()) request.set(bhttp::field::content_type, "application/json");
        request.body() = std::move(json_body);
        request.prepare_payload();
        co_await bhttp::async_write(socket, request, asio::use_awaitable);

        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        co_await bhttp::async_read(socket, buffer, parser, asio::use_awaitable);
        co_return HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
    } catch (const std::system_error& failure) {
        throw std::runtime_error(std::string(bhttp::to_string(method)) + " " + target + ": " + failure.what());
    }
}

asio::awaitable<std::unique_ptr<HttpConnection>> HttpConnection::open(const tcp::endpoint& server) {
    co_return std::make_unique<HttpConnection>(co_await open_connection(co_await asio::this_coro::executor, server));
}

// Sends the requests without waiting for answers in between, so `count` must equal the number of
// requests in the text: a smaller one leaves answers for the next call to read, a larger one waits
// for an answer that was not asked for.
asio::awaitable<std::size_t> HttpConnection::exchange(const std::string& requests, std::size_t count) {
    co_await asio::async_write(stream_, asio::buffer(requests), asio::use_awaitable);
    std::size_t ok = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A parser handles one message, hence a new one per answer. The buffer is a member
        // instead, because a read may already bring in the start of the next answer.
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        co_await bhttp::async_read(stream_, buffer_, parser, asio::use_awaitable);
        ok += parser.get().result() == bhttp::status::ok;
    }
    co_return ok;
}

asio::awaitable<HttpAnswer> HttpConnection::ask(const std::string& request) {
    co_await asio::async_write(stream_, asio::buffer(request), asio::use_awaitable);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    co_await bhttp::async_read(stream_, buffer_, parser, asio::use_awaitable);
    co_return HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

asio::awaitable<std::vector<SessionEntry>> list_sessions(const tcp::endpoint& server) {
    const auto response = co_await http_call(server, bhttp::verb::get, "/api/sessions");
    if (response.status != 200)
        throw std::runtime_error("GET /api/sessions answered " + std::to_string(response.status));

    std::vector<SessionEntry> sessions;
    try {
        const auto list = boost::json::parse(response.body);
        for (const auto& value : list.as_array()) {
            const auto& object = value.as_object();
            sessions.push_back({
                .id = std::string(object.at("id").as_string()),
                .agent_id = std::string(object.at("agent_id").as_string()),
                .viewer_count = object.at("viewer_count").to_number<std::uint64_t>(),
            });
        }
    } catch (const std::exception& failure) {
        throw std::runtime_error(std::string("GET /api/sessions: unexpected answer: ") + failure.what());
    }
    co_return sessions;
}

}  // namespace ostrivo::load
