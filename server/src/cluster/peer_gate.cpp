#include "cluster/peer_gate.hpp"

namespace ostrivo::cluster {
namespace {

http::Reply unauthorized() {
    auto reply = http::text(http::Status::unauthorized, "Unauthorized");
    reply.message.set(http::bhttp::field::www_authenticate, "Bearer");
    return reply;
}

}  // namespace

bool from_peer(const http::Exchange& exchange) {
    const auto& header = exchange.header();
    return header.find(peer_header) != header.end();
}

void admit_peers(http::Router& router, std::shared_ptr<const PeerTokens> tokens) {
    router.check_access([tokens = std::move(tokens), usual = router.access_check()](
                            http::Access access, http::Exchange& exchange) -> http::asio::awaitable<std::optional<http::Reply>> {
        const auto& header = exchange.header();
        const auto found = header.find(peer_header);
        if (found == header.end()) {
            if (usual) co_return co_await usual(access, exchange);
            co_return std::nullopt;
        }
        // A second token could make the handler read another one than was checked.
        if (header.count(peer_header) != 1) co_return unauthorized();
        auto claims = tokens->verify(std::string_view(found->value().data(), found->value().size()));
        const auto method = header.method_string();
        const auto target = header.target();
        if (!claims || claims->request != peer_request(std::string_view(method.data(), method.size()),
                                                       std::string_view(target.data(), target.size())))
            co_return unauthorized();
        if (claims->technician) exchange.set_user(std::move(*claims->technician));
        co_return std::nullopt;
    });
}

}  // namespace ostrivo::cluster
