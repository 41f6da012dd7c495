#pragma once
// The bytes of one connection: plain TCP, or TLS over TCP, decided when the connection
// is accepted. The HTTP loop and the WebSocket layer read and write through it without
// knowing which; only accepting and the hand-over between workers look inside.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "tls/direct_stream.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrivo::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The TLS layer over `Next`: Asio's while HTTP needs the TCP layer's timeouts, the
// direct one on a bare socket, where a WebSocket moves its frames.
template <class Next>
struct SecureLayer {
    using type = ssl::stream<Next>;
};
template <>
struct SecureLayer<WorkerSocket> {
    using type = DirectStream;
};

// `Next` is the TCP layer: beast::tcp_stream while HTTP needs its timeouts, a bare
// worker's socket for a long-lived WebSocket.
template <class Next>
class Stream {
public:
    using executor_type = typename Next::executor_type;
    using Secure = typename SecureLayer<Next>::type;

    explicit Stream(Next plain) : layer_(std::move(plain)) {}
    // A TLS connection whose handshake is still to come; the context stays alive as
    // long as the connection, whatever replaces it meanwhile.
    Stream(Next next, std::shared_ptr<ssl::context> context)
        : layer_(std::make_unique<Secure>(std::move(next), *context)), context_(std::move(context)) {}
    Stream(std::unique_ptr<Secure> secure, std::shared_ptr<ssl::context> context)
        : layer_(std::move(secure)), context_(std::move(context)) {}

    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;

    bool secure() const { return std::holds_alternative<std::unique_ptr<Secure>>(layer_); }
    Secure* tls() {
        auto* held = std::get_if<std::unique_ptr<Secure>>(&layer_);
        return held ? held->get() : nullptr;
    }
    const std::shared_ptr<ssl::context>& context() const { return context_; }

    // The TCP layer, under TLS or not.
    Next& next() {
        if (auto* secure = tls()) return secure->next_layer();
        return std::get<Next>(layer_);
    }
    auto& socket() { return socket_of(next()); }
    executor_type get_executor() { return next().get_executor(); }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        if (auto* secure = tls()) return secure->async_read_some(buffers, std::forward<ReadToken>(token));
        return next().async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        if (auto* secure = tls()) return secure->async_write_some(buffers, std::forward<WriteToken>(token));
        return next().async_write_some(buffers, std::forward<WriteToken>(token));
    }

    void shutdown(tcp::socket::shutdown_type what, boost::system::error_code& ec) { socket().shutdown(what, ec); }
    void close(boost::system::error_code& ec) { socket().close(ec); }

private:
    static WorkerSocket& socket_of(WorkerSocket& socket) { return socket; }
    static tcp::socket& socket_of(beast::tcp_stream& stream) { return stream.socket(); }

    std::variant<Next, std::unique_ptr<Secure>> layer_;
    std::shared_ptr<ssl::context> context_;
};

// Lets the WebSocket layer cut the connection (its own timeouts) as it would a socket.
template <class Next>
void beast_close_socket(Stream<Next>& stream) {
    boost::system::error_code ignored;
    stream.close(ignored);
}

// The usual end of a WebSocket's closing handshake: the TLS session's end, then the TCP
// connection's. A type built on Stream may bring its own.
template <class Next>
void teardown(beast::role_type role, Stream<Next>& stream, boost::system::error_code& ec) {
    if (auto* secure = stream.tls()) {
        if constexpr (std::is_same_v<typename Stream<Next>::Secure, DirectStream>) tls::teardown(role, *secure, ec);
        else beast::teardown(role, *secure, ec);
    } else {
        beast::websocket::teardown(role, stream.socket(), ec);
    }
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Stream<Next>& stream, Handler&& handler) {
    if (auto* secure = stream.tls()) {
        if constexpr (std::is_same_v<typename Stream<Next>::Secure, DirectStream>)
            tls::async_teardown(role, *secure, std::forward<Handler>(handler));
        else
            beast::async_teardown(role, *secure, std::forward<Handler>(handler));
    } else {
        beast::websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
    }
}

// What the HTTP loop accepts, and what a WebSocket runs on.
using HttpStream = Stream<beast::tcp_stream>;
using SocketStream = Stream<WorkerSocket>;

// The same connection on another worker's executor, TLS session included, with whatever
// the peer has sent beyond what was read. Fails (and the connection is lost) when the
// descriptor cannot be moved.
SocketStream move_to(HttpStream stream, asio::io_context::executor_type executor, boost::system::error_code& ec);

}  // namespace ostrivo::tls
