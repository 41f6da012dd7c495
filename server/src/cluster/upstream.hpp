#pragma once
// A WebSocket to another node's relay, this node being the client: plain TCP for an
// http:// node URL, TLS for https://, the node's certificate checked against the
// cluster's authorities and its host name.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tls/direct_stream.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ostrivo::cluster {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// On a worker's own socket type, as the relay's connections are.
using PlainUpstream = websocket::stream<tls::WorkerSocket>;
using SecureUpstream = websocket::stream<ssl::stream<tls::WorkerSocket>>;
using Upstream = std::variant<std::shared_ptr<PlainUpstream>, std::shared_ptr<SecureUpstream>>;

// The context that every connection to another node is made with: TLS 1.2 or later,
// certificates checked against `authorities` (PEM), or the system's store without.
// Throws std::runtime_error when the file cannot be used.
std::shared_ptr<ssl::context> client_context(const std::optional<std::filesystem::path>& authorities);

struct UpstreamRequest {
    std::string node_url;  // the node's base URL, as it configured it
    std::string target;    // path and query
    std::string header;    // one header to send with the upgrade request, and its value
    std::string value;
};

// What opening came to: the connection, or what stood in the way.
struct Opened {
    std::optional<Upstream> upstream;
    unsigned status = 0;  // the node's answer when it refused the upgrade, else 0
    std::string problem;  // why there is no connection
};

// Connects, and upgrades to a WebSocket, within 10 s; runs on `executor`. The open
// connection has no idle timeout: whoever relays over it notices a silent node.
asio::awaitable<Opened> open_upstream(asio::io_context::executor_type executor, const UpstreamRequest& request,
                                      std::shared_ptr<ssl::context> tls);

}  // namespace ostrivo::cluster
