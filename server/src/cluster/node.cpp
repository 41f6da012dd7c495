#include "cluster/node.hpp"

#include "cluster/peer_client.hpp"
#include "log.hpp"
#include "store/pg/database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <set>
#include <thread>

namespace ostrivo::cluster {
namespace {

namespace asio = boost::asio;
using store::pg::Connection;

// Held while a node takes its name, so that two nodes starting under one name at once
// cannot both have it. The first key keeps it apart from other programs' locks.
constexpr int name_lock = 0x6f737472;
// Held while a persistent agent's session is claimed, so that two nodes the agent reaches
// at once claim it one after the other, and the later one ends the earlier's connection.
constexpr int agent_lock = 0x6f737473;

const std::string live = fmt::format("last_seen >= now() - interval '{} seconds'", lease_lifetime.count());
// A directory row, named `row` in the statement, whose session no live node's agent holds.
std::string unheld_row(std::string_view row) {
    return fmt::format("({0}.node IS NULL OR NOT EXISTS (SELECT 1 FROM cluster_nodes n WHERE n.name = {0}.node AND n.{1}))",
                       row, live);
}
const std::string unheld = unheld_row("s");
// What an upsert into cluster_sessions may overwrite: any row but that of a persistent
// session that another live node has claimed.
const std::string ours_to_write = fmt::format(
    "NOT cluster_sessions.persistent OR cluster_sessions.node = EXCLUDED.node OR {}", unheld_row("cluster_sessions"));
// A row that a claim made before its session was registered has no heartbeat yet: the
// session's start is the registry's.
const std::string registered_start =
    "started_at = CASE WHEN cluster_sessions.last_heartbeat IS NULL THEN EXCLUDED.started_at "
    "ELSE cluster_sessions.started_at END";

std::int64_t nanoseconds(util::UtcTime time) { return time.time_since_epoch().count(); }

util::UtcTime from_nanoseconds(std::int64_t nanos) { return util::UtcTime(std::chrono::nanoseconds(nanos)); }

util::UtcTime from_microseconds(std::int64_t micros) {
    return util::UtcTime(std::chrono::microseconds(micros));
}

// The sessions of the nodes named by `nodes` (a SQL array of names, from $1): support
// sessions go, persistent ones are listed offline.
void release_sessions(Connection& db, std::string_view nodes, const std::string& names) {
    db.exec(fmt::format("DELETE FROM cluster_sessions WHERE node = ANY({}) AND NOT persistent", nodes), {names});
    db.exec(fmt::format("UPDATE cluster_sessions SET node = NULL WHERE node = ANY({})", nodes), {names});
}

// Whatever those nodes left behind: their sessions, and the codes their agents were
// using, which are completed. The number of codes completed.
std::uint64_t clear_left_behind(Connection& db, std::string_view nodes, const std::string& names) {
    release_sessions(db, nodes, names);
    return db
        .exec(fmt::format("UPDATE support_codes SET agents = 0, finished_at = $2, holder = NULL, "
                          "status = CASE WHEN status = 'cancelled' THEN status ELSE 'completed' END "
                          "WHERE holder = ANY({}) AND agents > 0",
                          nodes),
              {names, nanoseconds(util::now_utc())})
        .affected();
}

// The records of the persistent sessions held here, as a JSON array for jsonb_to_recordset:
// what the directory keeps of them once this node has left. Offline ones too: the
// shutdown may have ended their agents after the directory's writes stopped.
// Calls `visit` with every session the registry holds, page by page, so that the
// registry's lock is never held for the whole of them.
template <class Visit>
void for_each_session(const session::SessionManager& sessions, Visit visit) {
    for (std::optional<util::Uuid> from = util::Uuid(); from;) {
        auto page = sessions.list_sessions(*from, 1000);
        for (const auto& session : page.sessions) visit(session);
        from = page.next;
    }
}

std::string held_records(const session::SessionManager& sessions) {
    boost::json::array records;
    for_each_session(sessions, [&](const session::Session& session) {
        if (!session.is_persistent) return;
        boost::json::object record{{"id", session.id.to_string()},
                                   {"last_heartbeat", nanoseconds(session.last_heartbeat)},
                                   {"os_version", nullptr},
                                   {"is_elevated", session.is_elevated},
                                   {"uptime_secs", session.uptime_secs},
                                   {"display_count", session.display_count}};
        if (session.os_version) record["os_version"] = *session.os_version;
        records.push_back(std::move(record));
    });
    return boost::json::serialize(records);
}

// Writes `records` (from held_records) into the rows that still name `node` as the holder.
void keep_records(Connection& db, const std::string& node, const std::string& records) {
    db.exec("UPDATE cluster_sessions c SET last_heartbeat = h.last_heartbeat, os_version = h.os_version, "
            "is_elevated = h.is_elevated, uptime_secs = h.uptime_secs, display_count = h.display_count "
            "FROM jsonb_to_recordset($2::jsonb) AS h(id uuid, last_heartbeat bigint, os_version text, "
            "is_elevated boolean, uptime_secs bigint, display_count integer) "
            "WHERE c.session_id = h.id AND c.node = $1",
            {node, records});
}

// This run of the node leaves: its row goes, its support sessions with it, and its
// persistent sessions are listed offline with their latest `records`, for their agents to
// take wherever they return.
void leave_directory(Connection& db, const std::string& name, const std::string& incarnation,
                     const std::string& records) {
    db.transaction([&] {
        db.exec("DELETE FROM cluster_nodes WHERE name = $1 AND incarnation = $2", {name, incarnation});
        db.exec("DELETE FROM cluster_sessions WHERE node = $1 AND NOT persistent", {name});
        keep_records(db, name, records);
        db.exec("UPDATE cluster_sessions SET node = NULL WHERE node = $1", {name});
    });
}

// False when the directory gives the persistent session to another live node, which
// claimed it since this node did.
bool register_session(Connection& db, const std::string& node, const session::Session& session) {
    return db
               .exec(fmt::format(
                         "INSERT INTO cluster_sessions (session_id, node, agent_id, agent_name, persistent, started_at, "
                         "last_heartbeat, os_version, is_elevated, uptime_secs, display_count) "
                         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
                         "ON CONFLICT (session_id) DO UPDATE SET node = EXCLUDED.node, agent_name = EXCLUDED.agent_name, "
                         "{}, last_heartbeat = EXCLUDED.last_heartbeat WHERE {}",
                         registered_start, ours_to_write),
                     {session.id.to_string(), node, session.agent_id, session.agent_name,
                      session.is_persistent ? "t" : "f", nanoseconds(session.started_at),
                      nanoseconds(session.last_heartbeat), session.os_version, session.is_elevated ? "t" : "f",
                      session.uptime_secs, session.display_count})
               .affected() > 0;
}

// Ends the agent connections here of sessions that the directory gives to another live
// node: the node the directory names keeps the session.
void end_displaced(const session::SessionManager& sessions, const std::vector<util::Uuid>& displaced) {
    for (const auto& id : displaced) {
        if (!sessions.end_agent_connection(id)) continue;
        log::info(log::target::server, "Session {} is held by another cluster node now: its agent connection here ends",
                  id);
    }
}

// The persistent session's agent has left this node: its record as it was then is what
// the other nodes list once no live node holds it.
void mark_offline(Connection& db, const std::string& node, const session::Session& session) {
    db.exec("UPDATE cluster_sessions SET node = NULL, last_heartbeat = $3, os_version = $4, is_elevated = $5, "
            "uptime_secs = $6, display_count = $7 WHERE session_id = $1 AND node = $2",
            {session.id.to_string(), node, nanoseconds(session.last_heartbeat), session.os_version,
             session.is_elevated ? "t" : "f", session.uptime_secs, session.display_count});
}

}  // namespace

Node::Node(std::shared_ptr<store::pg::Database> database, const config::Cluster& settings,
           session::SessionManager sessions, asio::any_io_executor executor)
    : database_(std::move(database)),
      name_(settings.node_name),
      url_(settings.node_url),
      tokens_(settings.secret),
      peers_(std::make_unique<PeerClient>(settings.ca_file)),
      sessions_(std::move(sessions)),
      executor_(std::move(executor)) {}

Node::~Node() = default;

void Node::join() {
    // A node that a supervisor starts again right after a crash finds its own earlier
    // run still holding the name, at its own URL: that lease runs out within its
    // lifetime, while a live node's never does.
    const auto give_up = std::chrono::steady_clock::now() + lease_lifetime + lease_renewal;
    for (bool told = false;; told = true) {
        try {
            take_name();
            return;
        } catch (const NameHeld& holder) {
            if (holder.what() != url_ || std::chrono::steady_clock::now() >= give_up) throw;
            if (!told)
                log::info(log::target::server,
                          "Cluster node {} waits for the lease of its earlier run at {} to run out", name_, url_);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

void Node::take_name() {
    database_->run_here([&](Connection& db) {
        db.transaction([&] {
            db.exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", {name_lock, name_});
            const auto holder = db.exec(fmt::format("SELECT url FROM cluster_nodes WHERE name = $1 AND {}", live),
                                        {name_});
            if (holder.rows() > 0) throw NameHeld(holder.text(0, 0));
            // The codes are the code store's to complete at its start, with its own log line.
            release_sessions(db, "ARRAY[$1]", name_);
            db.exec(
                "INSERT INTO cluster_nodes (name, url, incarnation, started_at, last_seen) "
                "VALUES ($1, $2, $3, now(), now()) "
                "ON CONFLICT (name) DO UPDATE SET url = EXCLUDED.url, incarnation = EXCLUDED.incarnation, "
                "started_at = EXCLUDED.started_at, last_seen = EXCLUDED.last_seen, sessions = 0, viewers = 0",
                {name_, url_, incarnation_.to_string()});
            live_count_ = static_cast<std::size_t>(
                db.exec(fmt::format("SELECT count(*) FROM cluster_nodes WHERE {}", live)).integer(0, 0));
        });
    });
}

void Node::start() {
    const std::weak_ptr<Node> self = weak_from_this();
    sessions_.watch_edges(session::SessionEdges{
        .registered =
            [self](const session::Session& session) {
                if (const auto node = self.lock())
                    node->write([session, name = node->name_, sessions = node->sessions_](Connection& db) {
                        if (!register_session(db, name, session)) end_displaced(sessions, {session.id});
                    });
            },
        .disconnected =
            [self](util::Uuid id, bool is_persistent) {
                const auto node = self.lock();
                if (!node) return;
                // The registry keeps an offline persistent session: its fields as the agent left them.
                auto kept = is_persistent ? node->sessions_.get_session(id) : std::nullopt;
                node->write([id, is_persistent, kept = std::move(kept), name = node->name_](Connection& db) {
                    if (kept) return mark_offline(db, name, *kept);
                    db.exec(is_persistent ? "UPDATE cluster_sessions SET node = NULL WHERE session_id = $1 AND node = $2"
                                          : "DELETE FROM cluster_sessions WHERE session_id = $1 AND node = $2",
                            {id.to_string(), name});
                });
            },
        .kept_elsewhere = [self](const std::string& agent_id,
                                 const std::string& agent_name) { return kept_session(self, agent_id, agent_name); },
    });
    asio::co_spawn(executor_, keep_lease(), asio::detached);
}

asio::awaitable<std::optional<util::Uuid>> Node::kept_session(std::weak_ptr<Node> self, std::string agent_id,
                                                              std::string agent_name) {
    const auto node = self.lock();
    if (!node) co_return std::nullopt;
    struct Claim {
        util::Uuid id;
        std::optional<Peer> holder;  // the live node whose agent connection held it
    };
    const auto work = [agent_id, agent_name, name = node->name_](Connection& db) {
        Claim claim;
        db.transaction([&] {
            db.exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", {agent_lock, agent_id});
            // The session another live node holds first: the agent's connection there is
            // the one this connection replaces.
            const auto found = db.exec(
                fmt::format("SELECT s.session_id, n.name, n.url FROM cluster_sessions s "
                            "LEFT JOIN cluster_nodes n ON n.name = s.node AND n.name <> $2 AND n.{} "
                            "WHERE s.agent_id = $1 AND s.persistent ORDER BY n.name IS NULL, s.started_at DESC LIMIT 1",
                            live),
                {agent_id, name});
            const auto id = found.rows() > 0 ? util::Uuid::parse(found.text(0, 0)) : std::nullopt;
            if (!id) {
                // The agent's first session in the cluster: claimed before it is registered,
                // so that a connection to another node at the same moment finds it.
                claim.id = util::Uuid::random_v4();
                db.exec("INSERT INTO cluster_sessions (session_id, node, agent_id, agent_name, persistent, started_at) "
                        "VALUES ($1, $2, $3, $4, true, $5)",
                        {claim.id.to_string(), name, agent_id, agent_name, nanoseconds(util::now_utc())});
                return;
            }
            claim.id = *id;
            if (!found.is_null(0, 1)) claim.holder = Peer{found.text(0, 1), found.text(0, 2)};
            db.exec("UPDATE cluster_sessions SET node = $2 WHERE session_id = $1", {claim.id.to_string(), name});
        });
        return claim;
    };
    try {
        const auto claim = co_await node->database_->run(work);
        if (claim.holder) {
            log::info(log::target::server, "Agent {} connected here while cluster node {} held its session {}: "
                      "that node ends its connection", agent_id, claim.holder->name, claim.id);
            asio::co_spawn(node->executor_, take_from(node, *claim.holder, claim.id), asio::detached);
        }
        co_return claim.id;
    } catch (const std::exception& problem) {
        // The agent is taken as one server takes it: the session held here offline for
        // it, or one of its own; the directory sorts out a session two nodes took once
        // it is back (synchronise()).
        log::warn(log::target::server, "Persistent session of agent {} not looked up in the cluster directory: {}",
                  agent_id, problem.what());
        co_return std::nullopt;
    }
}

asio::awaitable<void> Node::take_from(std::shared_ptr<Node> self, Peer holder, util::Uuid id) {
    const auto target = "/api/cluster/sessions/" + id.to_string() + "/release";
    const auto token = self->tokens_.mint(PeerClaims{.node = self->name_, .request = peer_request("POST", target)});
    try {
        const auto answer = co_await self->peers_->ask(holder, boost::beast::http::verb::post, target, token);
        if (answer.status != 200)
            log::warn(log::target::server, "Cluster node {} kept its agent connection of session {}: it answered {}",
                      holder.name, id, answer.status);
    } catch (const PeerUnreachable& problem) {
        log::warn(log::target::server, "Cluster node {} not told that session {} is held here now: {}", holder.name,
                  id, problem.what());
    }
}

asio::awaitable<bool> Node::release(util::Uuid id) {
    // Named, not written in the co_await expression: GCC 12 destroys such a temporary twice.
    const auto holder = co_await owner_elsewhere(id);
    if (!holder) co_return false;
    const auto ended = sessions_.end_agent_connection(id);
    if (ended)
        log::info(log::target::server, "Session {} is held by cluster node {} now: its agent connection here ends", id,
                  holder->name);
    co_return ended;
}

void Node::write(Write work) {
    {
        std::lock_guard lock(writes_mutex_);
        if (leaving_) return;
        writes_.push_back(std::move(work));
        if (draining_) return;
        draining_ = true;
    }
    // Unlocked: on the executor's own thread the drain starts at once.
    asio::co_spawn(executor_, drain(), asio::detached);
}

asio::awaitable<void> Node::drain() {
    const auto self = shared_from_this();
    for (;;) {
        Write next;
        {
            std::lock_guard lock(writes_mutex_);
            if (writes_.empty() || leaving_) {
                draining_ = false;
                co_return;
            }
            next = std::move(writes_.front());
            writes_.pop_front();
        }
        try {
            co_await database_->run(next);
        } catch (const std::exception& problem) {
            // What is still queued would be made out of order: the renewal after the
            // database's return writes everything this node holds instead.
            std::lock_guard lock(writes_mutex_);
            if (!out_of_step_)
                log::warn(log::target::server, "Cluster directory not updated: {}",
                          problem.what());
            out_of_step_ = true;
            writes_.clear();
        }
    }
}

asio::awaitable<void> Node::keep_lease() {
    const auto self = shared_from_this();
    asio::steady_timer timer(executor_);
    for (;;) {
        timer.expires_after(lease_renewal);
        co_await timer.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(writes_mutex_);
            if (leaving_) co_return;
            renewing_ = true;
        }
        std::optional<std::string> problem;
        try {
            co_await renew();
        } catch (const std::exception& failure) {
            problem = failure.what();
        }
        std::lock_guard lock(writes_mutex_);
        renewing_ = false;
        if (!problem) continue;
        // Told once for each stretch of failures.
        if (!out_of_step_) log::warn(log::target::server, "Cluster lease not renewed: {}", *problem);
        out_of_step_ = true;
    }
}

Node::Write Node::synchronise() const {
    return [sessions = sessions_, name = name_](Connection& db) {
        // Agents that left while the directory could not be told: their records first.
        const auto records = held_records(sessions);
        boost::json::array held;
        std::set<util::Uuid> displaced;  // until the directory says otherwise
        for_each_session(sessions, [&](const session::Session& session) {
            if (!session.is_online) return;
            displaced.insert(session.id);
            held.push_back(boost::json::object{{"id", session.id.to_string()},
                                               {"agent_id", session.agent_id},
                                               {"agent_name", session.agent_name},
                                               {"persistent", session.is_persistent},
                                               {"started_at", nanoseconds(session.started_at)}});
        });
        db.transaction([&] {
            db.exec(
                "CREATE TEMPORARY TABLE held ON COMMIT DROP AS SELECT * FROM jsonb_to_recordset($1::jsonb) AS "
                "h(id uuid, agent_id text, agent_name text, persistent boolean, started_at bigint)",
                {boost::json::serialize(held)});
            keep_records(db, name, records);
            db.exec("DELETE FROM cluster_sessions WHERE node = $1 AND NOT persistent "
                    "AND session_id NOT IN (SELECT id FROM held)",
                    {name});
            db.exec("UPDATE cluster_sessions SET node = NULL WHERE node = $1 AND session_id NOT IN (SELECT id FROM held)",
                    {name});
            // A persistent session that another live node claimed meanwhile (both held its
            // agent while the database was away, say) stays with that node.
            const auto written = db.exec(
                fmt::format("INSERT INTO cluster_sessions (session_id, node, agent_id, agent_name, persistent, "
                            "started_at) SELECT id, $1, agent_id, agent_name, persistent, started_at FROM held "
                            "ON CONFLICT (session_id) DO UPDATE SET node = EXCLUDED.node, "
                            "agent_name = EXCLUDED.agent_name, {} WHERE {} RETURNING session_id",
                            registered_start, ours_to_write),
                {name});
            for (int row = 0; row < written.rows(); ++row)
                if (const auto id = util::Uuid::parse(written.text(row, 0))) displaced.erase(*id);
        });
        end_displaced(sessions, std::vector(displaced.begin(), displaced.end()));
    };
}

asio::awaitable<void> Node::renew() {
    struct Renewal {
        bool rejoined = false;
        bool displaced = false;  // another run under this name holds it now
        std::vector<std::string> dead;
        std::uint64_t codes_completed = 0;
        std::size_t live = 0;
    };
    const auto counts = sessions_.counts();
    const auto work = [name = name_, url = url_, incarnation = incarnation_.to_string(),
                       sessions = static_cast<std::int64_t>(counts.online),
                       viewers = static_cast<std::int64_t>(counts.viewers)](Connection& db) {
        Renewal renewal;
        const auto renewed =
            db.exec("UPDATE cluster_nodes SET last_seen = now(), sessions = $3, viewers = $4 "
                    "WHERE name = $1 AND incarnation = $2",
                    {name, incarnation, sessions, viewers});
        if (renewed.affected() == 0) {
            // Declared dead while the database was away from this node, or frozen: it
            // joins again, unless another node has taken the name meanwhile.
            renewal.rejoined =
                db.exec("INSERT INTO cluster_nodes (name, url, incarnation, started_at, last_seen, sessions, viewers) "
                        "VALUES ($1, $2, $3, now(), now(), $4, $5) ON CONFLICT (name) DO NOTHING",
                        {name, url, incarnation, sessions, viewers})
                    .affected() > 0;
            renewal.displaced = !renewal.rejoined;
        }
        // Several nodes may declare the same node dead at once: the first to delete its
        // row does the rest, the others find nothing to delete.
        db.transaction([&] {
            const auto dead = db.exec(fmt::format(
                "DELETE FROM cluster_nodes WHERE NOT ({}) "
                "RETURNING name, floor(extract(epoch FROM last_seen) * 1000000)::bigint * 1000",
                live));
            for (int row = 0; row < dead.rows(); ++row) renewal.dead.push_back(dead.text(row, 0));
            if (renewal.dead.empty()) return;
            boost::json::array names;
            boost::json::array last_seen;
            for (int row = 0; row < dead.rows(); ++row) {
                names.push_back(boost::json::string(dead.text(row, 0)));
                last_seen.push_back(boost::json::object{{"name", dead.text(row, 0)}, {"at", dead.integer(row, 1)}});
            }
            // A dead node's agents were last heard of, as far as the cluster knows, at its
            // last renewal.
            db.exec("UPDATE cluster_sessions s SET last_heartbeat = GREATEST(s.last_heartbeat, d.at) "
                    "FROM jsonb_to_recordset($1::jsonb) AS d(name text, at bigint) "
                    "WHERE s.node = d.name AND s.persistent",
                    {boost::json::serialize(last_seen)});
            renewal.codes_completed = clear_left_behind(
                db, "ARRAY(SELECT jsonb_array_elements_text($1::jsonb))", boost::json::serialize(names));
        });
        renewal.live = static_cast<std::size_t>(
            db.exec(fmt::format("SELECT count(*) FROM cluster_nodes WHERE {}", live)).integer(0, 0));
        return renewal;
    };
    const auto renewal = co_await database_->run(work);
    live_count_ = renewal.live;
    if (renewal.displaced && !displaced_.exchange(true))
        log::error(log::target::server,
                   "Cluster node name {} was taken by another node while this one was out of reach: this node is "
                   "out of the directory until that one stops",
                   name_);
    if (!renewal.displaced) displaced_ = false;
    for (const auto& dead : renewal.dead)
        log::warn(log::target::server, "Cluster node {} declared dead: no lease renewal for {}s", dead,
                  lease_lifetime.count());
    if (renewal.codes_completed > 0)
        log::info(log::target::server, "Completed {} support codes that agents of dead cluster nodes were using",
                  renewal.codes_completed);
    bool synchronise_now = renewal.rejoined;
    {
        std::lock_guard lock(writes_mutex_);
        synchronise_now = synchronise_now || std::exchange(out_of_step_, false);
    }
    if (renewal.rejoined) log::info(log::target::server, "Cluster node {} joined the directory again", name_);
    if (synchronise_now) write(synchronise());
}

asio::awaitable<void> Node::leave() {
    const auto self = shared_from_this();
    {
        std::lock_guard lock(writes_mutex_);
        leaving_ = true;
        writes_.clear();
    }
    // A write or renewal under way would otherwise land after the leave and put this
    // node back; each ends within the database's answer timeout.
    asio::steady_timer pause(executor_);
    for (;;) {
        {
            std::lock_guard lock(writes_mutex_);
            if (!draining_ && !renewing_) break;
        }
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
    const auto work = [name = name_, incarnation = incarnation_.to_string(),
                       records = held_records(sessions_)](Connection& db) {
        leave_directory(db, name, incarnation, records);
    };
    try {
        co_await database_->run(work);
        left_ = true;
        log::info(log::target::server, "Cluster node {} left the directory", name_);
    } catch (const store::StoreError& problem) {
        log::warn(log::target::server, "Cluster node {} could not leave the directory: {}", name_, problem.what());
    }
}

void Node::leave_here() {
    leaving_ = true;
    if (left_) return;
    try {
        const auto records = held_records(sessions_);
        database_->run_here([&](Connection& db) { leave_directory(db, name_, incarnation_.to_string(), records); });
    } catch (const store::StoreError&) {
        // The other nodes declare this one dead once its lease runs out.
    }
}

asio::awaitable<std::optional<Peer>> Node::owner_elsewhere(util::Uuid session_id) {
    const auto work = [id = session_id.to_string(), name = name_](Connection& db) -> std::optional<Peer> {
        const auto found = db.exec(
            fmt::format("SELECT n.name, n.url FROM cluster_sessions s JOIN cluster_nodes n ON n.name = s.node "
                        "WHERE s.session_id = $1 AND n.name <> $2 AND n.{}",
                        live),
            {id, name});
        if (found.rows() == 0) return std::nullopt;
        return Peer{found.text(0, 0), found.text(0, 1)};
    };
    co_return co_await database_->run(work);
}

asio::awaitable<std::vector<session::Session>> Node::unheld_sessions(std::optional<util::Uuid> only) {
    const auto work = [only = only ? std::optional(only->to_string()) : std::nullopt](Connection& db) {
        const auto found = db.exec(
            fmt::format("SELECT s.session_id, s.agent_id, s.agent_name, s.started_at, "
                        "COALESCE(s.last_heartbeat, s.started_at), s.os_version, s.is_elevated, s.uptime_secs, "
                        "s.display_count FROM cluster_sessions s "
                        "WHERE s.persistent AND {} AND ($1::uuid IS NULL OR s.session_id = $1::uuid) "
                        "ORDER BY s.session_id",
                        unheld),
            {only});
        std::vector<session::Session> sessions;
        for (int row = 0; row < found.rows(); ++row) {
            const auto id = util::Uuid::parse(found.text(row, 0));
            if (!id) continue;
            sessions.push_back(session::Session{
                .id = *id,
                .agent_id = found.text(row, 1),
                .agent_name = found.text(row, 2),
                .started_at = from_nanoseconds(found.integer(row, 3)),
                .is_online = false,
                .is_persistent = true,
                .last_heartbeat = from_nanoseconds(found.integer(row, 4)),
                .os_version = found.is_null(row, 5) ? std::nullopt : std::optional(found.text(row, 5)),
                .is_elevated = found.text(row, 6) == "t",
                .uptime_secs = found.integer(row, 7),
                .display_count = static_cast<std::int32_t>(found.integer(row, 8)),
            });
        }
        return sessions;
    };
    co_return co_await database_->run(work);
}

asio::awaitable<std::vector<NodeStatus>> Node::live_nodes() {
    const auto work = [](Connection& db) {
        const auto found = db.exec(fmt::format(
            "SELECT name, url, floor(extract(epoch FROM started_at) * 1000000)::bigint, "
            "floor(extract(epoch FROM last_seen) * 1000000)::bigint, sessions, viewers "
            "FROM cluster_nodes WHERE {} ORDER BY name",
            live));
        std::vector<NodeStatus> nodes;
        for (int row = 0; row < found.rows(); ++row)
            nodes.push_back(NodeStatus{
                .name = found.text(row, 0),
                .url = found.text(row, 1),
                .started_at = from_microseconds(found.integer(row, 2)),
                .last_seen = from_microseconds(found.integer(row, 3)),
                .sessions = static_cast<std::size_t>(found.integer(row, 4)),
                .viewers = static_cast<std::size_t>(found.integer(row, 5)),
            });
        return nodes;
    };
    auto nodes = co_await database_->run(work);
    const auto counts = sessions_.counts();
    for (auto& node : nodes)
        if (node.name == name_) {
            node.sessions = counts.online;
            node.viewers = counts.viewers;
        }
    co_return nodes;
}

}  // namespace ostrivo::cluster
