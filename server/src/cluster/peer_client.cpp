#include "cluster/peer_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <chrono>

namespace ostrivo::cluster {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Another node's whole session list fits, with room to spare.
constexpr std::uint64_t largest_answer = 256ull << 20;

struct Target {
    bool secure = false;
    std::string host;
    std::string port;
};

Target target_of(const std::string& node_url) {
    const auto url = boost::urls::parse_uri(node_url);
    if (!url) throw PeerUnreachable(fmt::format("{} is not a URL", node_url));
    Target target{.secure = url->scheme() == "https", .host = std::string(url->host_address())};
    target.port = url->has_port() ? std::string(url->port()) : target.secure ? "443" : "80";
    if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
    return target;
}

template <class Stream>
asio::awaitable<PeerAnswer> exchange(Stream& stream, beast::tcp_stream& timed,
                                     const bhttp::request<bhttp::string_body>& request) {
    timed.expires_after(peer_answer_timeout);
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(largest_answer);
    timed.expires_after(peer_answer_timeout);
    co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
    const auto& response = parser.get();
    co_return PeerAnswer{.status = response.result_int(),
                         .content_type = std::string(response[bhttp::field::content_type]),
                         .body = response.body()};
}

}  // namespace

PeerClient::PeerClient(const std::optional<std::filesystem::path>& authorities)
    : tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
    tls_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
    tls_->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    if (authorities) tls_->load_verify_file(authorities->string(), ec);
    else tls_->set_default_verify_paths(ec);
    if (ec) throw std::runtime_error(fmt::format("cannot use CLUSTER_CA_FILE: {}", ec.message()));
}

asio::awaitable<PeerAnswer> PeerClient::ask(const Peer& peer, bhttp::verb method, const std::string& target_path,
                                            const std::string& token) const {
    const auto target = target_of(peer.url);
    bhttp::request<bhttp::string_body> request(method, target_path, 11);
    request.set(bhttp::field::host, target.host + ":" + target.port);
    request.set(peer_header, token);
    request.prepare_payload();
    const auto executor = co_await asio::this_coro::executor;
    try {
        tcp::resolver resolver(executor);
        const auto addresses = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
        beast::tcp_stream stream(executor);
        stream.expires_after(peer_answer_timeout);
        co_await stream.async_connect(addresses, asio::use_awaitable);
        if (!target.secure) co_return co_await exchange(stream, stream, request);

        asio::ssl::stream<beast::tcp_stream&> secure(stream, *tls_);
        if (!SSL_set_tlsext_host_name(secure.native_handle(), target.host.c_str()))
            throw PeerUnreachable("cannot name the host for TLS");
        secure.set_verify_callback(asio::ssl::host_name_verification(target.host));
        stream.expires_after(peer_answer_timeout);
        co_await secure.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_return co_await exchange(secure, stream, request);
    } catch (const boost::system::system_error& failure) {
        throw PeerUnreachable(fmt::format("cluster node {} at {}: {}", peer.name, peer.url, failure.code().message()));
    }
}

}  // namespace ostrivo::cluster
