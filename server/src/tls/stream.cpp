#include "tls/stream.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

namespace ostrivo::tls {

namespace {

// The descriptor, taken from the reactor of one worker and registered with another's.
WorkerSocket rehome(tcp::socket& socket, const asio::io_context::executor_type& executor,
                    boost::system::error_code& ec) {
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return WorkerSocket(executor);
    const auto native = socket.release(ec);
    if (ec) return WorkerSocket(executor);
    return WorkerSocket(executor, protocol, native);
}

}  // namespace

SocketStream move_to(HttpStream stream, asio::io_context::executor_type executor, boost::system::error_code& ec) {
    tcp::socket plain = stream.next().release_socket();
    auto socket = rehome(plain, executor, ec);
    if (ec || !stream.secure()) return SocketStream(std::move(socket));

    // The session goes on in a direct stream on the target worker. Bytes the peer sent
    // after the upgrade request may wait in the memory pair under Asio's stream: they
    // are handed over ahead of the socket.
    SSL* session = stream.tls()->native_handle();
    std::string unread(BIO_ctrl_pending(SSL_get_rbio(session)), '\0');
    if (!unread.empty() && BIO_read(SSL_get_rbio(session), unread.data(), static_cast<int>(unread.size())) !=
                               static_cast<int>(unread.size())) {
        ec = asio::error::operation_not_supported;
        return SocketStream(std::move(socket));
    }
    SSL_up_ref(session);  // the old stream lets go of its reference when it ends below
    auto context = stream.context();
    return SocketStream(std::make_unique<DirectStream>(std::move(socket), session, std::move(unread)),
                        std::move(context));
}

}  // namespace ostrivo::tls
