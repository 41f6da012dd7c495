#include "tls/stream.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace ostrivo::tls {

namespace {

// The descriptor, taken from the reactor of one worker and registered with another's.
tcp::socket rehome(tcp::socket& socket, const asio::any_io_executor& executor, boost::system::error_code& ec) {
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return tcp::socket(executor);
    const auto native = socket.release(ec);
    if (ec) return tcp::socket(executor);
    return tcp::socket(executor, protocol, native);
}

}  // namespace

SocketStream move_to(HttpStream stream, asio::any_io_executor executor, boost::system::error_code& ec) {
    tcp::socket plain = stream.next().release_socket();
    auto socket = rehome(plain, executor, ec);
    if (ec || !stream.secure()) return SocketStream(std::move(socket));

    // An ssl::stream stays with the executor it was made with (its internal timers do),
    // so a new one is built on the target worker around the same SSL object. The engine
    // of the new one gives the SSL object a fresh pair of memory buffers: whatever the
    // old pair still held unread would be lost, so such a connection is refused.
    SSL* session = stream.tls()->native_handle();
    if (BIO_ctrl_pending(SSL_get_rbio(session)) > 0) {
        ec = asio::error::operation_not_supported;
        return SocketStream(std::move(socket));
    }
    SSL_up_ref(session);  // the old stream lets go of its reference when it ends below
    auto context = stream.context();
    return SocketStream(std::make_unique<SocketStream::Secure>(std::move(socket), session), std::move(context));
}

}  // namespace ostrivo::tls
