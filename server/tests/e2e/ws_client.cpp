#include "ws_client.hpp"

#include "tls/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace ostrivo::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

tls::HttpStream client_stream(asio::io_context& io, const std::optional<ClientTls>& tls) {
    if (!tls) return tls::HttpStream(beast::tcp_stream(io));
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->add_certificate_authority(asio::buffer(tls->authority));
    context->set_verify_mode(ssl::verify_peer);
    if (!tls->suites.empty() && SSL_CTX_set_ciphersuites(context->native_handle(), tls->suites.c_str()) != 1)
        throw std::invalid_argument("unknown TLS 1.3 suites " + tls->suites);
    if (tls->max_version != 0) SSL_CTX_set_max_proto_version(context->native_handle(), tls->max_version);
    tls::HttpStream stream(beast::tcp_stream(io), std::move(context));
    stream.tls()->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    return stream;
}

}  // namespace

struct WsClient::Impl {
    explicit Impl(const std::optional<ClientTls>& tls) : socket(client_stream(io, tls)) {}

    // Declared before the socket and the timer because both are built on it, and so it is also
    // destroyed after them.
    asio::io_context io;
    websocket::stream<tls::HttpStream> socket;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<WsEvent> events;
    bool reading = true;
    asio::steady_timer resume{io};

    void push(WsEvent event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        arrived.notify_all();
    }

    asio::awaitable<void> read_loop() {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            // A close this client started ends its pending read with operation_aborted.
            if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
                const auto reason = socket.reason();
                // The code is the one received from the server, such as 1000 for a normal close;
                // -1 stands for a Close without a status.
                push({WsEvent::Kind::closed, {}, reason.code == websocket::close_code::none ? -1 : int(reason.code), {},
                      std::string(reason.reason.data(), reason.reason.size())});
                co_return;
            }
            // The TCP connection ended without a closing handshake, which tests can tell apart
            // from a proper Close.
            if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                push({WsEvent::Kind::ended, {}, -1, ec.message()});
                co_return;
            }
            if (ec) {
                push({WsEvent::Kind::error, {}, -1, ec.message()});
                co_return;
            }
            const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
            push({socket.got_binary() ? WsEvent::Kind::binary : WsEvent::Kind::text, Bytes(data, data + n), -1, {}});
            // The flag is checked again after each wake-up, so cancelling the timer alone doesn't
            // restart reading. The expiry lies at the end of time, which leaves cancel as the way
            // to wake the loop.
            while (!reading) {
                resume.expires_at(asio::steady_timer::time_point::max());
                co_await resume.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
    }

    template <class Fn>
    void run_in_io(Fn fn) {
        // Blocks the caller until the coroutine has finished on the client's thread. Calling it
        // from that thread would deadlock, as the thread would wait for itself.
        asio::co_spawn(io, std::move(fn), asio::use_future).get();
    }
};

WsClient::WsClient(unsigned short port, const std::string& target, const std::optional<std::string>& authority)
    : WsClient(port, target, authority ? std::optional<ClientTls>(ClientTls{*authority}) : std::nullopt) {}

WsClient::WsClient(unsigned short port, const std::string& target, const ClientTls& tls)
    : WsClient(port, target, std::optional<ClientTls>(tls)) {}

WsClient::WsClient(unsigned short port, const std::string& target, const std::optional<ClientTls>& tls)
    : impl_(std::make_unique<Impl>(tls)) {
    auto& socket = impl_->socket;
    socket.next_layer().socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.read_message_max(128 * 1024 * 1024);
    // The handshakes run on the client's own context before its thread starts; a
    // refusal comes out of get() as an exception.
    auto handshakes = asio::co_spawn(
        impl_->io,
        [&socket, port, target, requests = tls ? tls->requests_first : 0]() -> asio::awaitable<void> {
            if (auto* secure = socket.next_layer().tls())
                co_await secure->async_handshake(ssl::stream_base::client, asio::use_awaitable);
            for (int i = 0; i < requests; ++i) {
                namespace http = beast::http;
                http::request<http::empty_body> request(http::verb::get, "/health", 11);
                request.set(http::field::host, "127.0.0.1");
                co_await http::async_write(socket.next_layer(), request, asio::use_awaitable);
                beast::flat_buffer buffer;
                http::response<http::string_body> response;
                co_await http::async_read(socket.next_layer(), buffer, response, asio::use_awaitable);
                if (response.result_int() != 200) throw std::runtime_error("GET /health before the upgrade failed");
            }
            co_await socket.async_handshake("127.0.0.1:" + std::to_string(port), target, asio::use_awaitable);
        },
        asio::use_future);
    impl_->io.run();
    impl_->io.restart();
    handshakes.get();
    socket.binary(true);
    asio::co_spawn(impl_->io, impl_->read_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] {
        auto guard = asio::make_work_guard(impl->io);
        impl->io.run();
    });
}

WsClient::~WsClient() {
    // The work guard keeps run from returning by itself, so stop is needed before join. The join
    // must finish before impl_ is destroyed, because the thread uses it.
    impl_->io.stop();
    impl_->thread.join();
}

void WsClient::send_binary(const Bytes& data) {
    impl_->run_in_io([this, data]() -> asio::awaitable<void> {
        impl_->socket.binary(true);
        // Errors come back as a value instead of an exception, so sending on an ended connection
        // doesn't throw.
        co_await impl_->socket.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    });
}

void WsClient::send_text(const std::string& text) {
    impl_->run_in_io([this, text]() -> asio::awaitable<void> {
        impl_->socket.text(true);
        co_await impl_->socket.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        // Restores the binary mode set by the constructor.
        impl_->socket.binary(true);
    });
}

void WsClient::ping() {
    impl_->run_in_io([this]() -> asio::awaitable<void> {
        co_await impl_->socket.async_ping({}, asio::as_tuple(asio::use_awaitable));
    });
}

void WsClient::close() {
    impl_->run_in_io([this]() -> asio::awaitable<void> {
        // Returns when the closing handshake has finished or failed, not as soon as the frame is
        // sent.
        co_await impl_->socket.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    });
}

void WsClient::drop() {
    impl_->run_in_io([this]() -> asio::awaitable<void> {
        auto& stream = impl_->socket.next_layer();
        boost::system::error_code ignored;
        // Acts on the TCP socket below any TLS layer, so no TLS shutdown is sent either.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
        co_return;
    });
}

std::string WsClient::tls_session() {
    std::string text;
    impl_->run_in_io([this, &text]() -> asio::awaitable<void> {
        if (auto* secure = impl_->socket.next_layer().tls()) {
            SSL* session = secure->native_handle();
            text = std::string(SSL_get_version(session)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(session));
        }
        co_return;
    });
    return text;
}

void WsClient::update_keys(bool both) {
    impl_->run_in_io([this, both]() -> asio::awaitable<void> {
        auto* secure = impl_->socket.next_layer().tls();
        const int type = both ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED;
        if (!secure || SSL_key_update(secure->native_handle(), type) != 1)
            ADD_FAILURE() << "no key update over this connection";
        co_return;
    });
}

void WsClient::send_raw(const Bytes& bytes) {
    impl_->run_in_io([this, bytes]() -> asio::awaitable<void> {
        co_await asio::async_write(impl_->socket.next_layer().socket(), asio::buffer(bytes),
                                   asio::as_tuple(asio::use_awaitable));
    });
}

void WsClient::stop_reading() {
    // The read loop parks after the message it is reading now; writes go on.
    asio::post(impl_->io, [impl = impl_.get()] { impl->reading = false; });
}

void WsClient::resume_reading() {
    // Posting keeps the flag and the timer on the client's thread, where the read loop uses them
    // without a lock.
    asio::post(impl_->io, [impl = impl_.get()] {
        impl->reading = true;
        impl->resume.cancel();
    });
}

std::optional<WsEvent> WsClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // An event already in the queue is returned at once, even after the connection has ended.
    if (!impl_->arrived.wait_for(lock, timeout, [this] { return !impl_->events.empty(); })) return std::nullopt;
    auto event = std::move(impl_->events.front());
    impl_->events.pop_front();
    return event;
}

Bytes WsClient::next_binary(std::chrono::milliseconds timeout) {
    auto event = next(timeout);
    if (!event) {
        ADD_FAILURE() << "no message arrived";
        return {};
    }
    // The event is used up even when it has the wrong kind. The number printed is its place in
    // Kind: 1 for text, 2 for closed, 3 for ended, 4 for error.
    if (event->kind != WsEvent::Kind::binary) {
        ADD_FAILURE() << "expected a binary message, got kind " << static_cast<int>(event->kind) << " "
                      << event->error;
        return {};
    }
    return std::move(event->data);
}

std::optional<Refusal> try_upgrade(unsigned short port, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket(io);
    socket.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
        // set replaces a field of the same name, so the last of several equal names is the one
        // sent.
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    beast::get_lowest_layer(socket).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    websocket::response_type response;
    boost::system::error_code ec;
    socket.handshake(response, "127.0.0.1", target, ec);
    if (!ec) return std::nullopt;
    // The response is filled in even though the handshake reports an error, which is how the
    // refusal's status and body get here.
    return Refusal{response.result_int(), response.body()};
}

}  // namespace ostrivo::e2e
