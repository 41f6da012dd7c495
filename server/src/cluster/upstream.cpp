#include "cluster/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>
#include <type_traits>

namespace ostrivo::cluster {
namespace {

namespace beast = boost::beast;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto open_within = std::chrono::seconds(10);

struct Address {
    bool secure = false;
    std::string host;       // a name or an address, without brackets: for the name lookup and the certificate
    std::string port;
    std::string authority;  // the Host header
    bool host_is_address = false;
};

std::optional<Address> parse_node_url(const std::string& url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
    Address address;
    address.secure = parsed->scheme() == "https";
    switch (parsed->host_type()) {
        case boost::urls::host_type::ipv4:
            address.host = parsed->host_ipv4_address().to_string();
            address.host_is_address = true;
            break;
        case boost::urls::host_type::ipv6:
            address.host = parsed->host_ipv6_address().to_string();
            address.host_is_address = true;
            break;
        case boost::urls::host_type::name:
            address.host = parsed->host_name();
            break;
        default:
            return std::nullopt;
    }
    if (address.host.empty()) return std::nullopt;
    address.port = parsed->has_port() ? std::string(parsed->port()) : address.secure ? "443" : "80";
    address.authority = std::string(parsed->encoded_host_and_port());
    return address;
}

// The connection is configured for the life of the relay once it is open: big enough
// for the largest message.
template <class Stream>
void configure(Stream& upstream, const UpstreamRequest& request) {
    upstream.read_message_max(64 * 1024 * 1024);
    upstream.binary(true);
    upstream.set_option(websocket::stream_base::decorator(
        [header = request.header, value = request.value](websocket::request_type& upgrade) {
            upgrade.set(header, value);
        }));
}

// Once open, the WebSocket layer keeps no idle timer: it would restart it on every read,
// a timer operation and often a system call per read. The relay watches for silence
// instead. Its handshake timeout still bounds the closing handshake.
void open_ended(auto& upstream) {
    upstream.set_option(websocket::stream_base::timeout{open_within, websocket::stream_base::none(), false});
}

// Connects `upstream`'s socket, shakes hands at every layer and configures the
// connection, all within one deadline: once it passes, whatever is under way fails.
template <class Stream>
asio::awaitable<Opened> open(std::shared_ptr<Stream> upstream, const Address& address,
                             const UpstreamRequest& request) {
    const auto executor = upstream->get_executor();
    auto resolver = std::make_shared<asio::ip::basic_resolver<tcp, asio::io_context::executor_type>>(executor);
    auto late = std::make_shared<bool>(false);
    asio::steady_timer deadline(executor, open_within);
    deadline.async_wait([upstream, resolver, late](boost::system::error_code ec) {
        if (ec) return;
        *late = true;
        resolver->cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(*upstream).close(ignored);
    });
    const auto failed = [&](boost::system::error_code ec, unsigned status = 0) {
        return Opened{.status = status, .problem = *late ? std::string("no answer within 10 s") : ec.message()};
    };

    auto [resolve_ec, endpoints] = co_await resolver->async_resolve(address.host, address.port, use_tuple);
    if (resolve_ec) co_return failed(resolve_ec);
    auto& socket = beast::get_lowest_layer(*upstream);
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (connect_ec) co_return failed(connect_ec);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Stream, SecureUpstream>) {
        auto& stream = upstream->next_layer();
        // Server names are for host names only; an address is checked against the
        // certificate all the same.
        if (!address.host_is_address) SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(address.host));
        auto [tls_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (tls_ec) co_return failed(tls_ec);
    }

    configure(*upstream, request);
    websocket::response_type answer;
    auto [ec] = co_await upstream->async_handshake(answer, address.authority, request.target, use_tuple);
    if (ec) co_return failed(ec, ec == websocket::error::upgrade_declined ? answer.result_int() : 0);
    deadline.cancel();
    open_ended(*upstream);
    co_return Opened{.upstream = Upstream(std::move(upstream))};
}

}  // namespace

std::shared_ptr<ssl::context> client_context(const std::optional<std::filesystem::path>& authorities) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    context->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    if (authorities) context->load_verify_file(authorities->string(), ec);
    else context->set_default_verify_paths(ec);
    if (ec)
        throw std::runtime_error(authorities ? fmt::format("cannot use CLUSTER_CA_FILE {}: {}", authorities->string(),
                                                           ec.message())
                                             : fmt::format("cannot use the system's certificates: {}", ec.message()));
    return context;
}

asio::awaitable<Opened> open_upstream(asio::io_context::executor_type executor, const UpstreamRequest& request,
                                      std::shared_ptr<ssl::context> tls) {
    const auto address = parse_node_url(request.node_url);
    if (!address) co_return Opened{.problem = fmt::format("unusable node URL {}", request.node_url)};
    if (!address->secure) co_return co_await open(std::make_shared<PlainUpstream>(executor), *address, request);
    co_return co_await open(std::make_shared<SecureUpstream>(executor, *tls), *address, request);
}

}  // namespace ostrivo::cluster
