#pragma once
// Plain HTTP requests from this node to another, for what only the other node knows:
// http:// or https:// as that node's URL says, its certificate checked against the
// cluster's authorities (or the system's store) and its host name. Every request
// carries a fresh peer token.

#include "cluster/node.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrivo::cluster {

// How long a request waits for each of its steps: the connection, the request's
// writing, the answer.
inline constexpr std::chrono::seconds peer_answer_timeout{5};

// The other node could not be reached, or gave no answer in time.
class PeerUnreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PeerAnswer {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

class PeerClient {
public:
    // Throws std::runtime_error when the authorities cannot be loaded.
    explicit PeerClient(const std::optional<std::filesystem::path>& authorities);

    // Throws PeerUnreachable.
    // The arguments must outlive the call.
    boost::asio::awaitable<PeerAnswer> ask(const Peer& peer, boost::beast::http::verb method,
                                           const std::string& target, const std::string& token) const;

private:
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace ostrivo::cluster
