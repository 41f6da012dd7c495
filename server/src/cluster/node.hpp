#pragma once
// This node in the cluster: its lease in the shared directory, the other live nodes, and
// which node's agent holds each session. The directory is written at a session's edges
// only (an agent registers, an agent's connection ends), never per heartbeat, through
// one queue so that a session's writes reach the database in order. A persistent agent's
// connection first claims the agent's session: the node that claimed it last holds it,
// and the others end their connections of it. Every statement runs on the database's
// own threads.

#include "cluster/peer_token.hpp"
#include "config.hpp"
#include "session/session_manager.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrivo::store::pg {
class Connection;
class Database;
}  // namespace ostrivo::store::pg

namespace ostrivo::cluster {

class PeerClient;

// A node whose lease is older than this is dead. With every node renewing and looking
// for dead ones every 2 s, a node that stops is declared dead within 15 s, however long
// after its last renewal it stopped; a live node may miss five renewals in a row.
inline constexpr std::chrono::seconds lease_lifetime{12};
inline constexpr std::chrono::seconds lease_renewal{2};

struct Peer {
    std::string name;
    std::string url;  // CLUSTER_NODE_URL as that node configured it

    bool operator==(const Peer&) const = default;
};

// A live node as the directory shows it.
struct NodeStatus {
    std::string name;
    std::string url;
    util::UtcTime started_at;
    util::UtcTime last_seen;  // by the database's clock
    std::size_t sessions = 0;
    std::size_t viewers = 0;
};

// The name this node was given is held by a live node; what() is that node's URL.
class NameHeld : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Node : public std::enable_shared_from_this<Node> {
public:
    // `executor` runs the lease and the directory's writes: never a worker's. Throws
    // std::runtime_error when CLUSTER_CA_FILE cannot be used.
    Node(std::shared_ptr<store::pg::Database> database, const config::Cluster& settings,
         session::SessionManager sessions, boost::asio::any_io_executor executor);
    ~Node();

    const std::string& name() const { return name_; }
    const std::string& url() const { return url_; }
    const PeerTokens& tokens() const { return tokens_; }
    // For requests to the other nodes.
    const PeerClient& peers() const { return *peers_; }

    // Start-up, on the calling thread and before serving: takes this node's name in the
    // directory, after clearing what a dead node of the same name left. Throws NameHeld
    // when a live node holds it, store::StoreError when the database fails. A holder at
    // this node's own URL is taken for this node's earlier run: its lease is waited out.
    void join();

    // From join() on: renews the lease, declares dead nodes, and has the registry tell
    // the directory of agents that come and go.
    void start();

    // Leaves the directory at once (its row, its sessions) and stops renewing the lease:
    // from the shutdown. Waits for the database; a failure is logged.
    boost::asio::awaitable<void> leave();
    // The same on the calling thread, for the end of main, unless leave() has done it.
    void leave_here();

    // The live node other than this one whose agent holds the session; nothing when this
    // node holds it, or no live node does. Throws store::Unavailable while the database
    // is away.
    boost::asio::awaitable<std::optional<Peer>> owner_elsewhere(util::Uuid session_id);

    // The persistent sessions that no live node's agent holds, as the directory last
    // recorded them (offline), by id; only session `only` when given. Throws
    // store::Unavailable while the database is away.
    boost::asio::awaitable<std::vector<session::Session>> unheld_sessions(std::optional<util::Uuid> only = std::nullopt);

    // Another node has taken session `id` over, its agent having connected there: ends
    // the agent connection here that holds it, if the directory names another live node
    // as its holder now, so that a late or repeated request ends no connection that
    // took the session back. Whether one ended. Throws store::Unavailable while the
    // database is away.
    boost::asio::awaitable<bool> release(util::Uuid id);

    // The live nodes, by name; this node's counts are its current ones.
    boost::asio::awaitable<std::vector<NodeStatus>> live_nodes();

    // How many live nodes this one saw at its latest renewal, itself included.
    std::size_t live_count() const { return live_count_.load(std::memory_order_relaxed); }

private:
    using Write = std::function<void(store::pg::Connection&)>;

    // One attempt of join().
    void take_name();

    // Claims the agent's persistent session for this node, wherever it was held, and has
    // the live node that held it end its connection; a new one when the agent has none.
    // Its id, or nothing while the database is away.
    static boost::asio::awaitable<std::optional<util::Uuid>> kept_session(std::weak_ptr<Node> self,
                                                                          std::string agent_id,
                                                                          std::string agent_name);
    // Asks `holder` to end its agent connection of session `id`, which this node holds now.
    static boost::asio::awaitable<void> take_from(std::shared_ptr<Node> self, Peer holder, util::Uuid id);
    void write(Write work);
    boost::asio::awaitable<void> drain();
    boost::asio::awaitable<void> keep_lease();
    boost::asio::awaitable<void> renew();
    // Makes the directory say what this node holds: after its row was lost, or a write
    // could not be made.
    Write synchronise() const;

    const std::shared_ptr<store::pg::Database> database_;
    const std::string name_;
    const std::string url_;
    const PeerTokens tokens_;
    const std::unique_ptr<const PeerClient> peers_;
    const util::Uuid incarnation_ = util::Uuid::random_v4();
    session::SessionManager sessions_;
    const boost::asio::any_io_executor executor_;

    std::atomic<std::size_t> live_count_{0};
    std::atomic<bool> leaving_{false};
    std::atomic<bool> displaced_{false};

    std::mutex writes_mutex_;
    std::deque<Write> writes_;
    bool draining_ = false;
    bool renewing_ = false;
    bool out_of_step_ = false;  // a write was lost: the next renewal synchronises
    std::atomic<bool> left_{false};
};

}  // namespace ostrivo::cluster
