#pragma once
// HTTP/1.1 on a listening socket: one coroutine per connection on its worker,
// keep-alive and pipelining in order, the cross-origin and request-logging layers
// around the router.

#include "http/router.hpp"
#include "shutdown.hpp"
#include "tls/certificates.hpp"
#include "workers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace ostrivo::http {

struct Limits {
    std::size_t header_bytes = 16 * 1024;     // request line and header fields together
    std::chrono::seconds idle = std::chrono::seconds(60);  // waiting for a request or its body
    // After the last answer on a connection, what the client still sends is read and
    // dropped for at most this long, so that closing does not reset the connection
    // before the client has read the answer (an oversized header or body, say).
    std::chrono::seconds linger = std::chrono::seconds(2);
    // A TLS client that has not finished its handshake by then is dropped.
    std::chrono::seconds handshake = std::chrono::seconds(10);
};

// Told of every answered request: its header, the route that answered it ("none" when
// no route did, such as a preflight), the status and the time from header to answer.
using RequestObserver = std::function<void(const RequestHeader& header, std::string_view route, unsigned status,
                                           std::chrono::steady_clock::duration duration)>;

// Once shutdown begins, the listening socket closes, a connection waiting for its next
// request closes, and a request in progress is answered, with the connection closing
// after the answer.
class Server {
public:
    // With `certificates`, every connection speaks TLS with the pair current when it
    // was accepted; without, plain HTTP.
    Server(Router router, asio::any_io_executor blocking, Shutdown shutdown, Limits limits = {},
           RequestObserver observer = {}, std::shared_ptr<const tls::Certificates> certificates = nullptr);

    // Accepts until shutdown, handing connections to the workers in turn; an accept
    // error (no descriptor left, say) is logged and retried after a second. `acceptor`
    // listens already, with the socket options its connections inherit.
    asio::awaitable<void> serve(asio::ip::tcp::acceptor acceptor, Workers& workers);

private:
    struct Shared;
    std::shared_ptr<const Shared> shared_;
};

}  // namespace ostrivo::http
