#pragma once
// The sessions that the other nodes hold, asked of those nodes: their live fields are
// as fresh as on the node itself, and nothing of them is written per heartbeat. The
// session endpoints reach them through api::SessionsElsewhere.

#include "api/sessions_elsewhere.hpp"
#include "cluster/node.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ostrivo::cluster {

// Every session that the other live nodes hold, by id, as the JSON object each node
// wrote for it. The nodes are asked all at once, and those that have not answered
// within peer_answer_timeout are left out, as are those out of reach. Throws
// store::Unavailable while the database is away.
boost::asio::awaitable<std::map<util::Uuid, std::string>> sessions_elsewhere(std::shared_ptr<Node> node);

class SessionsOfOtherNodes final : public api::SessionsElsewhere {
public:
    explicit SessionsOfOtherNodes(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    // Another node's request carries a good peer token.
    bool asked_by_peer(const http::Exchange& exchange) const override;
    // This node's own record of a session wins while its agent is here; a node that
    // last held a persistent session lists it offline, the one its agent went to
    // online: that one wins. The offline persistent sessions of nodes that are gone
    // come from the directory. Throws store::Unavailable while the database is away.
    boost::asio::awaitable<api::PageWriter<util::Uuid>> merged_pages(session::SessionManager sessions) override;
    // A node out of reach answers 502. Throws store::Unavailable while the database is away.
    boost::asio::awaitable<std::optional<http::Reply>> ask_owner(const http::Exchange& exchange,
                                                                 util::Uuid id) override;
    boost::asio::awaitable<std::optional<session::Session>> unheld_session(util::Uuid id) override;

private:
    const std::shared_ptr<Node> node_;
};

}  // namespace ostrivo::cluster
