// Real nodes on one real PostgreSQL database, started as an operator would: the
// directory of live nodes, a name that a live node holds, a node that leaves on SIGTERM
// and one that is killed while an agent uses a support code, and a persistent agent
// that holds connections to two nodes.

#include "http_client.hpp"
#include "jwt_mint.hpp"
#include "postgres_server.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <libpq-fe.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::string_view cluster_secret = "the nodes' shared secret, at least thirty-two bytes";
constexpr const char* uuid_pattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
// As session records write their times.
const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?\+00:00)");

// One node: its name and address stay the same from one run to the next.
class ClusterNode {
public:
    // `more` goes into the node's environment as well.
    ClusterNode(std::string database, std::string name, bool wait_until_listening = true,
                std::map<std::string, std::string> more = {})
        : database_(std::move(database)), name_(std::move(name)), port_(free_port()), more_(std::move(more)) {
        start(wait_until_listening);
    }

    void start(bool wait_until_listening = true) {
        process_.reset();
        std::map<std::string, std::string> env = {{"NO_COLOR", "1"},
                                                  {"DATABASE_URL", database_},
                                                  {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                                  {"CLUSTER_NODE_URL", url()},
                                                  {"CLUSTER_SECRET", std::string(cluster_secret)},
                                                  {"CLUSTER_NODE_NAME", name_}};
        env.insert(more_.begin(), more_.end());
        process_ = std::make_unique<ServerProcess>(
            ServerOptions{.env = std::move(env), .wait_until_listening = wait_until_listening});
    }

    const std::string& name() const { return name_; }
    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    ServerProcess& process() { return *process_; }

    // GET /api/cluster: each live node's record by its name.
    std::map<std::string, json::object> cluster() const {
        const auto answer = http_request(port_, "GET", "/api/cluster");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        std::map<std::string, json::object> nodes;
        if (answer.status != 200) return nodes;
        const auto list = json::parse(answer.body);
        for (const auto& record : list.as_array())
            nodes.emplace(record.at("name").as_string().c_str(), record.as_object());
        return nodes;
    }

    std::set<std::string> live_names() const {
        std::set<std::string> names;
        for (const auto& [name, record] : cluster()) names.insert(name);
        return names;
    }

private:
    std::string database_;
    std::string name_;
    unsigned short port_;
    std::map<std::string, std::string> more_;
    std::unique_ptr<ServerProcess> process_;
};

// Waits until `done` holds, trying every 200 ms; whether it did within `timeout`.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// The first column of every row a statement answers.
std::vector<std::string> column(const std::string& database, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(database.c_str()), &PQfinish);
    EXPECT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()), &PQclear);
    EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(connection.get());
    std::vector<std::string> values;
    for (int row = 0; row < PQntuples(result.get()); ++row) values.emplace_back(PQgetvalue(result.get(), row, 0));
    return values;
}

// What GET /api/sessions on `node` lists of the agent's sessions: each id with whether
// it is online.
std::map<std::string, bool> sessions_of(const ClusterNode& node, std::string_view agent_id) {
    std::map<std::string, bool> found;
    const auto answer = http_request(node.port(), "GET", "/api/sessions");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    if (answer.status != 200) return found;
    const auto list = json::parse(answer.body);
    for (const auto& session : list.as_array())
        if (session.at("agent_id").as_string() == agent_id)
            found.emplace(session.at("id").as_string().c_str(), session.at("is_online").as_bool());
    return found;
}

// The agent's connection was ended by the server because the agent holds its session
// through another node now.
bool ended_for_elsewhere(WsClient& connection, std::chrono::milliseconds within = 5s) {
    for (auto event = connection.next(within); event; event = connection.next(within)) {
        if (event->kind == WsEvent::Kind::binary) continue;
        EXPECT_EQ(event->kind, WsEvent::Kind::closed);
        EXPECT_EQ(event->close_code, 1000);
        EXPECT_EQ(event->close_reason, "Connected elsewhere");
        return true;
    }
    return false;
}

std::string code_of(const HttpResponse& created) {
    EXPECT_EQ(created.status, 200u) << created.body;
    return json::parse(created.body).at("code").as_string().c_str();
}

TEST(Cluster, ThreeNodesListEachOtherAndWhatTheyHold) {
    const auto database = shared_postgres().create_database("three_nodes");
    std::vector<std::unique_ptr<ClusterNode>> nodes;
    for (const auto* name : {"node-a", "node-b", "node-c"})
        nodes.push_back(std::make_unique<ClusterNode>(database, name));
    for (auto& node : nodes)
        EXPECT_TRUE(node->process().wait_for_output(fmt::format("Cluster node {} at {}\n", node->name(), node->url())))
            << node->process().output();

    // An agent on node-a, and a viewer watching it there.
    WsClient agent(nodes[0]->port(), "/ws/agent?agent_id=pc-1&agent_name=PC");
    const auto session = nodes[0]->process().wait_for_match(std::string("Session created: ") + uuid_pattern);
    ASSERT_TRUE(session);
    WsClient viewer(nodes[0]->port(), "/ws/viewer?session_id=" + *session);

    const std::set<std::string> all = {"node-a", "node-b", "node-c"};
    for (auto& node : nodes) {
        EXPECT_TRUE(eventually(
            [&] {
                const auto listed = node->cluster();
                return listed.size() == 3 && listed.at("node-a").at("sessions") == 1 &&
                       listed.at("node-a").at("viewers") == 1;
            },
            5s))
            << node->name() << " sees " << http_request(node->port(), "GET", "/api/cluster").body;
        for (const auto& [name, record] : node->cluster()) {
            EXPECT_TRUE(all.contains(name));
            const auto& url = nodes[name == "node-a" ? 0 : name == "node-b" ? 1 : 2]->url();
            EXPECT_EQ(record.at("url"), url.c_str()) << name;
            EXPECT_TRUE(std::regex_match(std::string(record.at("started_at").as_string()), rfc3339)) << name;
            EXPECT_TRUE(std::regex_match(std::string(record.at("last_seen").as_string()), rfc3339)) << name;
            if (name != "node-a") {
                EXPECT_EQ(record.at("sessions"), 0) << name;
            }
        }
        // As of the node's latest renewal.
        EXPECT_TRUE(eventually(
            [&] {
                return http_request(node->port(), "GET", "/metrics").body.find("\nostrivo_cluster_nodes 3\n") !=
                       std::string::npos;
            },
            5s));
    }
    // The directory names the owner while the agent is there, and lists the persistent
    // session offline once it has gone.
    const auto owner = fmt::format("SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE session_id = '{}'",
                                   *session);
    EXPECT_EQ(column(database, owner), std::vector<std::string>{"node-a"});
    agent.close();
    EXPECT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"offline"}; }, 5s));

    for (auto& node : nodes) {
        node->process().signal(SIGTERM);
        EXPECT_EQ(node->process().wait_for_exit(10s), 0);
        for (const auto& text : {node->process().output(), node->process().errors()})
            EXPECT_EQ(text.find(cluster_secret), std::string::npos) << text;
    }
}

TEST(Cluster, ANameThatALiveNodeHoldsIsRefusedAndALeavingNodeGoesAtOnce) {
    const auto database = shared_postgres().create_database("names");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");

    ClusterNode again(database, "node-a", false);
    EXPECT_EQ(again.process().wait_for_exit(10s), 1);
    EXPECT_EQ(again.process().errors(),
              fmt::format("Error: CLUSTER_NODE_NAME node-a is held by a live node at {}\n", first.url()));
    EXPECT_EQ(again.process().output().find("Server listening"), std::string::npos);
    EXPECT_EQ(first.live_names(), (std::set<std::string>{"node-a", "node-b"}));

    // SIGTERM: the node is gone from the directory before its shutdown ends, not once its
    // lease runs out. Its agent holds it open for shutdown until the agent answers.
    WsClient agent(second.port(), "/ws/agent?agent_id=pc-2");
    ASSERT_TRUE(second.process().wait_for_output("Session created"));
    const auto started = std::chrono::steady_clock::now();
    second.process().signal(SIGTERM);
    EXPECT_TRUE(eventually([&] { return first.live_names() == std::set<std::string>{"node-a"}; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(second.process().wait_for_output("Cluster node node-b left the directory\n"));
    EXPECT_EQ(second.process().wait_for_exit(10s), 0);
    EXPECT_EQ(column(database, "SELECT count(*) FROM cluster_sessions WHERE node = 'node-b'"),
              std::vector<std::string>{"0"});

    // Its name is free again at once.
    second.start();
    EXPECT_TRUE(eventually([&] { return first.live_names() == std::set<std::string>{"node-a", "node-b"}; }, 5s));
}

TEST(Cluster, AKilledNodeIsDeclaredDeadAndItsCodesAreCompleted) {
    const auto database = shared_postgres().create_database("killed");
    ClusterNode survivor(database, "node-a");
    ClusterNode doomed(database, "node-b");
    // A code made on one node, used by an agent on the other.
    const auto code = code_of(http_request(survivor.port(), "POST", "/api/codes", {{"Content-Type", "application/json"}}, "{}"));
    WsClient agent(doomed.port(), "/ws/agent?agent_id=pc-3&support_code=" + code);
    const auto session = doomed.process().wait_for_match("Linking support code " + code + " to session " + uuid_pattern);
    ASSERT_TRUE(session) << doomed.process().output();
    const auto status = fmt::format("SELECT status FROM support_codes WHERE number = {}", code);
    EXPECT_EQ(column(database, status), std::vector<std::string>{"connected"});
    WsClient persistent(doomed.port(), "/ws/agent?agent_id=pc-4");
    const auto kept = fmt::format("SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE agent_id = 'pc-4'");
    ASSERT_TRUE(eventually([&] { return column(database, kept) == std::vector<std::string>{"node-b"}; }, 5s));

    doomed.process().kill();
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(survivor.process().wait_for_output("Cluster node node-b declared dead", 15s))
        << survivor.process().output();
    // Not before its lease ran out, 12 s after its last renewal.
    EXPECT_GT(std::chrono::steady_clock::now() - killed, 10s);
    EXPECT_EQ(survivor.live_names(), std::set<std::string>{"node-a"});
    EXPECT_EQ(column(database, kept), std::vector<std::string>{"offline"});
    EXPECT_EQ(column(database, status), std::vector<std::string>{"completed"});
    // Its persistent session is listed offline by the survivor, its support session not at all.
    const auto listed = json::parse(http_request(survivor.port(), "GET", "/api/sessions").body);
    ASSERT_EQ(listed.as_array().size(), 1u) << json::serialize(listed);
    EXPECT_EQ(listed.as_array().at(0).at("agent_id"), "pc-4");
    EXPECT_EQ(listed.as_array().at(0).at("is_online"), false);
    EXPECT_EQ(column(database, fmt::format("SELECT count(*) FROM cluster_sessions WHERE session_id = '{}'", *session)),
              std::vector<std::string>{"0"});

    // Started again under the same name, it starts clean.
    doomed.start();
    EXPECT_TRUE(eventually([&] { return survivor.live_names() == std::set<std::string>{"node-a", "node-b"}; }, 5s));
    EXPECT_EQ(survivor.cluster().at("node-b").at("sessions"), 0);

    // Killed and started again at once, as a supervisor would, it waits for its earlier
    // run's lease to run out rather than taking that run for another live node.
    doomed.process().kill();
    doomed.start(false);
    EXPECT_TRUE(doomed.process().wait_for_output(
        "Cluster node node-b waits for the lease of its earlier run at " + doomed.url() + " to run out", 5s))
        << doomed.process().output() << doomed.process().errors();
    EXPECT_TRUE(doomed.process().wait_for_output("Server listening on", 20s))
        << doomed.process().output() << doomed.process().errors();
    EXPECT_EQ(survivor.live_names(), (std::set<std::string>{"node-a", "node-b"}));
}

TEST(Cluster, EveryNodeListsReadsAndDisconnectsEveryNodesSessions) {
    const auto database = shared_postgres().create_database("sessions");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");
    WsClient here(first.port(), "/ws/agent?agent_id=pc-here");
    WsClient there(second.port(), "/ws/agent?agent_id=pc-there&agent_name=There");
    const auto listed = [&](const ClusterNode& node) {
        const auto answer = http_request(node.port(), "GET", "/api/sessions");
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), "application/json");
        return json::parse(answer.body).as_array();
    };
    ASSERT_TRUE(eventually([&] { return listed(first).size() == 2 && listed(second).size() == 2; }, 5s))
        << first.process().output() << first.process().errors();
    json::value remote;
    for (const auto& session : listed(second))
        if (session.at("agent_id") == "pc-there") remote = session;
    ASSERT_TRUE(remote.is_object());
    const std::string id(remote.at("id").as_string());
    // The directory names the owner once the registration is written.
    ASSERT_TRUE(eventually(
        [&] {
            return column(database, "SELECT node FROM cluster_sessions WHERE session_id = '" + id + "'") ==
                   std::vector<std::string>{"node-b"};
        },
        5s));

    // Both nodes list both sessions, in id order, each record as its owner writes it.
    for (const auto* node : {&first, &second}) {
        const auto list = listed(*node);
        ASSERT_EQ(list.size(), 2u) << node->name();
        EXPECT_LT(std::string(list.at(0).at("id").as_string()), std::string(list.at(1).at("id").as_string()));
        EXPECT_TRUE(list.at(0) == remote || list.at(1) == remote) << json::serialize(list);
    }

    const auto read = http_request(first.port(), "GET", "/api/sessions/" + id);
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(read.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(read.body), remote);
    const auto unknown = http_request(first.port(), "GET", "/api/sessions/00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "Session not found");

    const auto disconnected = http_request(first.port(), "DELETE", "/api/sessions/" + id);
    EXPECT_EQ(disconnected.status, 200u);
    EXPECT_EQ(disconnected.body, "Session disconnected");
    EXPECT_EQ(there.next_binary(), proto::encode(proto::Message{proto::Disconnect{"Disconnected by administrator"}}));
    EXPECT_TRUE(second.process().wait_for_output("Session " + id + " disconnected by admin"));
}

TEST(Cluster, WithAuthenticationOnTheNodesAskEachOtherInTheTechniciansName) {
    constexpr std::string_view jwt_secret = "the web tokens' secret, thirty-two bytes or more";
    const auto token = [&](std::string_view subject, std::string_view role) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        return "Bearer " + test::mint(test::hs256_header,
                                      fmt::format(R"({{"sub":"{}","name":"{}","role":"{}","iat":{},"exp":{}}})",
                                                  subject, subject, role, now, now + 600),
                                      jwt_secret);
    };
    const auto database = shared_postgres().create_database("authenticated");
    const std::map<std::string, std::string> auth = {{"JWT_SECRET", std::string(jwt_secret)}};
    ClusterNode first(database, "node-a", true, auth);
    ClusterNode second(database, "node-b", true, auth);
    WsClient there(second.port(), "/ws/agent?agent_id=pc-there&access_token=" + token("pc-there", "agent").substr(7));
    const auto id = second.process().wait_for_match(std::string("Session created: ") + uuid_pattern);
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually(
        [&] {
            return column(database, "SELECT node FROM cluster_sessions WHERE session_id = '" + *id + "'") ==
                   std::vector<std::string>{"node-b"};
        },
        5s));

    const Headers ana = {{"Authorization", token("ana", "technician")}};
    const auto listed = http_request(first.port(), "GET", "/api/sessions", ana);
    EXPECT_EQ(listed.status, 200u);
    EXPECT_EQ(json::parse(listed.body).as_array().size(), 1u) << listed.body;
    EXPECT_EQ(http_request(first.port(), "GET", "/api/sessions/" + *id, ana).status, 200u);
    EXPECT_EQ(http_request(first.port(), "DELETE", "/api/sessions/" + *id, ana).status, 200u);
    EXPECT_TRUE(second.process().wait_for_match("Session " + *id + " disconnected by admin[^\\n]*(ana)"))
        << second.process().output();
    // Without a token of its own, nobody gets another node's answers.
    EXPECT_EQ(http_request(first.port(), "GET", "/api/sessions/" + *id).status, 401u);

    EXPECT_EQ(http_request(first.port(), "GET", "/api/cluster", ana).status, 403u);
    // Only another node may have this one end an agent's connection, not even an administrator.
    const auto release = "/api/cluster/sessions/" + *id + "/release";
    EXPECT_EQ(http_request(second.port(), "POST", release).status, 401u);
    const auto refused = http_request(second.port(), "POST", release, {{"Authorization", token("root", "admin")}});
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "Cluster nodes only");
    EXPECT_EQ(http_request(first.port(), "GET", "/api/cluster", {{"Authorization", token("root", "admin")}}).status,
              200u);
}

TEST(Cluster, APersistentAgentThatMovesToAnotherNodeKeepsItsSession) {
    const auto database = shared_postgres().create_database("roaming");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");
    const auto owner = [&](const std::string& id) {
        return column(database, "SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE session_id = '" + id + "'");
    };
    std::string id;
    {
        WsClient agent(first.port(), "/ws/agent?agent_id=pc-roam");
        const auto created = first.process().wait_for_match(std::string("Session created: ") + uuid_pattern);
        ASSERT_TRUE(created);
        id = *created;
        ASSERT_TRUE(eventually([&] { return owner(id) == std::vector<std::string>{"node-a"}; }, 5s));
        agent.close();
        ASSERT_TRUE(eventually([&] { return owner(id) == std::vector<std::string>{"offline"}; }, 5s));
    }
    WsClient moved(second.port(), "/ws/agent?agent_id=pc-roam");
    EXPECT_TRUE(second.process().wait_for_output("Session created: " + id));
    ASSERT_TRUE(eventually([&] { return owner(id) == std::vector<std::string>{"node-b"}; }, 5s));
    EXPECT_EQ(column(database, "SELECT count(*) FROM cluster_sessions WHERE agent_id = 'pc-roam'"),
              std::vector<std::string>{"1"});

    // The node it left lists it once, online, and reads it from the node it went to.
    for (const auto* node : {&first, &second}) {
        const auto list = json::parse(http_request(node->port(), "GET", "/api/sessions").body);
        ASSERT_EQ(list.as_array().size(), 1u) << node->name() << ": " << json::serialize(list);
        EXPECT_EQ(list.as_array().at(0).at("id"), id.c_str());
        EXPECT_EQ(list.as_array().at(0).at("is_online"), true) << node->name();
    }
    EXPECT_EQ(json::parse(http_request(first.port(), "GET", "/api/sessions/" + id).body).at("is_online"), true);

    // A viewer on the node it left, which still keeps the session offline, is forwarded
    // to the agent rather than left waiting there.
    WsClient viewer(first.port(), "/ws/viewer?session_id=" + id);
    const auto start = proto::decode(moved.next_binary());
    ASSERT_TRUE(start);
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(start->payload));
}

TEST(Cluster, APersistentSessionLeftOnANodeThatLeavesIsListedOfflineByEveryOtherNode) {
    const auto database = shared_postgres().create_database("left_behind");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");
    ClusterNode third(database, "node-c");
    const auto owner = [&](const std::string& id) {
        return column(database, "SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE session_id = '" + id + "'");
    };
    const auto list = [](const ClusterNode& node) {
        return json::parse(http_request(node.port(), "GET", "/api/sessions").body).as_array();
    };
    std::string id;
    json::value left;  // the session as the node its agent left showed it
    {
        WsClient agent(first.port(), "/ws/agent?agent_id=pc-away&agent_name=Desk");
        const auto created = first.process().wait_for_match(std::string("Session created: ") + uuid_pattern);
        ASSERT_TRUE(created);
        id = *created;
        agent.send_binary(proto::encode(proto::Message{proto::AgentStatus{"DESK", "Build 7", true, 300, 2, false}}));
        ASSERT_TRUE(eventually(
            [&] {
                const auto answer = http_request(first.port(), "GET", "/api/sessions/" + id);
                return json::parse(answer.body).at("os_version") == "Build 7";
            },
            5s));
        agent.close();
        ASSERT_TRUE(eventually([&] { return owner(id) == std::vector<std::string>{"offline"}; }, 5s));
        left = json::parse(http_request(first.port(), "GET", "/api/sessions/" + id).body);
        ASSERT_EQ(left.at("is_online"), false);
    }
    first.process().signal(SIGTERM);
    ASSERT_EQ(first.process().wait_for_exit(10s), 0);

    // Every node left lists it and reads it with the fields its agent left it with, and it
    // cannot be disconnected, as an offline session on one server cannot.
    for (const auto* node : {&second, &third}) {
        const auto sessions = list(*node);
        ASSERT_EQ(sessions.size(), 1u) << node->name() << ": " << json::serialize(sessions);
        EXPECT_EQ(sessions.at(0), left) << node->name() << ": " << json::serialize(sessions);
        EXPECT_EQ(json::parse(http_request(node->port(), "GET", "/api/sessions/" + id).body), left) << node->name();
        const auto disconnected = http_request(node->port(), "DELETE", "/api/sessions/" + id);
        EXPECT_EQ(disconnected.status, 404u) << node->name();
        EXPECT_EQ(disconnected.body, "Session not found") << node->name();
    }
    EXPECT_EQ(http_request(second.port(), "GET", "/api/sessions/00000000-0000-4000-8000-000000000000").status, 404u);

    // Its agent comes back to another node: the same session, online, listed once by each.
    WsClient back(second.port(), "/ws/agent?agent_id=pc-away&agent_name=Desk");
    ASSERT_TRUE(second.process().wait_for_output("Session created: " + id));
    for (const auto* node : {&second, &third}) {
        const auto sessions = list(*node);
        ASSERT_EQ(sessions.size(), 1u) << node->name() << ": " << json::serialize(sessions);
        EXPECT_EQ(sessions.at(0).at("id"), id.c_str());
        EXPECT_EQ(sessions.at(0).at("is_online"), true) << node->name();
    }
    EXPECT_TRUE(eventually([&] { return owner(id) == std::vector<std::string>{"node-b"}; }, 5s));
    EXPECT_EQ(json::parse(http_request(third.port(), "GET", "/api/sessions/" + id).body).at("is_online"), true);
}

// A node that leaves with a persistent agent connected leaves the session's latest
// record behind.
TEST(Cluster, ANodeThatLeavesWithItsAgentConnectedLeavesItsSessionsLatestRecord) {
    const auto database = shared_postgres().create_database("left_online");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");
    WsClient agent(first.port(), "/ws/agent?agent_id=pc-on&agent_name=Desk");
    const auto created = first.process().wait_for_match(std::string("Session created: ") + uuid_pattern);
    ASSERT_TRUE(created);
    agent.send_binary(proto::encode(proto::Message{proto::AgentStatus{"DESK", "Build 8", false, 42, 3, false}}));
    ASSERT_TRUE(eventually(
        [&] {
            return json::parse(http_request(first.port(), "GET", "/api/sessions/" + *created).body).at("os_version") ==
                   "Build 8";
        },
        5s));
    first.process().signal(SIGTERM);
    EXPECT_TRUE(first.process().wait_for_output("Cluster node node-a left the directory\n"));
    ASSERT_TRUE(eventually(
        [&] { return json::parse(http_request(second.port(), "GET", "/api/sessions").body).as_array().size() == 1; },
        5s));
    const auto record = json::parse(http_request(second.port(), "GET", "/api/sessions/" + *created).body);
    EXPECT_EQ(record.at("is_online"), false);
    EXPECT_EQ(record.at("agent_name"), "Desk");
    EXPECT_EQ(record.at("os_version"), "Build 8");
    EXPECT_EQ(record.at("is_elevated"), false);
    EXPECT_EQ(record.at("uptime_secs"), 42);
    EXPECT_EQ(record.at("display_count"), 3);
    EXPECT_EQ(record.at("viewer_count"), 0);
    EXPECT_TRUE(std::regex_match(std::string(record.at("last_heartbeat").as_string()), rfc3339));
}

// Starts the shared PostgreSQL server again however the test ends, so that the tests
// after it find it running.
struct StartPostgresAgain {
    ~StartPostgresAgain() {
        if (shared_postgres().pid() == -1) shared_postgres().start();
    }
};

TEST(Cluster, TheDirectoryIsRebuiltFromWhatTheNodeHoldsWhenTheDatabaseReturns) {
    const auto database = shared_postgres().create_database("outage");
    ClusterNode node(database, "node-a");
    auto leaving = std::make_unique<WsClient>(node.port(), "/ws/agent?agent_id=pc-leaving");
    const auto left = node.process().wait_for_match(std::string("Session created: ") + uuid_pattern);
    ASSERT_TRUE(left);
    const auto owner_of = [&](const std::string& session) {
        return column(database,
                      fmt::format("SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE session_id = '{}'",
                                  session));
    };
    ASSERT_TRUE(eventually([&] { return owner_of(*left) == std::vector<std::string>{"node-a"}; }, 5s));
    leaving->send_binary(proto::encode(proto::Message{proto::AgentStatus{"DESK", "Build 9", false, 5, 1, false}}));
    ASSERT_TRUE(eventually(
        [&] {
            return json::parse(http_request(node.port(), "GET", "/api/sessions/" + *left).body).at("os_version") ==
                   "Build 9";
        },
        5s));

    const StartPostgresAgain restart;
    shared_postgres().stop();
    ASSERT_TRUE(node.process().wait_for_output("Database connection lost"));
    // While the database is away an agent comes and another goes.
    WsClient coming(node.port(), "/ws/agent?agent_id=pc-coming");
    ASSERT_TRUE(node.process().wait_for_output("Agent connected: pc-coming"));
    const auto unavailable = http_request(node.port(), "GET", "/api/sessions");
    EXPECT_EQ(unavailable.status, 503u);
    EXPECT_EQ(unavailable.body, "Database unavailable");
    leaving->close();
    ASSERT_TRUE(node.process().wait_for_output("Persistent agent pc-leaving marked offline"));
    shared_postgres().start();

    ASSERT_TRUE(node.process().wait_for_output("Database connection restored", 10s));
    // The list needs the directory, and waits for the database too.
    std::optional<std::string> came;
    const auto list = json::parse(http_request(node.port(), "GET", "/api/sessions").body);
    for (const auto& session : list.as_array())
        if (session.at("agent_id") == "pc-coming") came = session.at("id").as_string().c_str();
    ASSERT_TRUE(came);
    EXPECT_TRUE(eventually(
        [&] {
            return owner_of(*came) == std::vector<std::string>{"node-a"} &&
                   owner_of(*left) == std::vector<std::string>{"offline"};
        },
        5s))
        << node.process().output();
    EXPECT_EQ(column(database, "SELECT count(*) FROM cluster_sessions"), std::vector<std::string>{"2"});
    EXPECT_EQ(node.cluster().at("node-a").at("sessions"), 1);
    // The record the other nodes would list of the agent that left meanwhile.
    EXPECT_EQ(column(database, "SELECT os_version FROM cluster_sessions WHERE agent_id = 'pc-leaving'"),
              std::vector<std::string>{"Build 9"});
}

// A persistent agent's new connection to one node takes its session over from the node
// that held it: the earlier connection ends, and the session is online on the new node
// alone, under the same id. Back on the first node, the same the other way round.
TEST(Cluster, APersistentAgentConnectedToTwoNodesIsHeldByTheNodeItReachedLast) {
    const auto database = shared_postgres().create_database("twice");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");
    const auto owner = fmt::format("SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE agent_id = 'pc-twice'");

    auto on_first = std::make_unique<WsClient>(first.port(), "/ws/agent?agent_id=pc-twice");
    const auto id = first.process().wait_for_match(std::string("Session created: ") + uuid_pattern);
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"node-a"}; }, 5s));

    auto on_second = std::make_unique<WsClient>(second.port(), "/ws/agent?agent_id=pc-twice");
    EXPECT_TRUE(second.process().wait_for_output("Session created: " + *id)) << second.process().output();
    EXPECT_TRUE(ended_for_elsewhere(*on_first));
    EXPECT_TRUE(first.process().wait_for_output("Session " + *id + " is held by cluster node node-b now"))
        << first.process().output();
    const std::map<std::string, bool> online = {{*id, true}};
    EXPECT_TRUE(eventually([&] { return sessions_of(first, "pc-twice") == online && sessions_of(second, "pc-twice") == online; }, 5s));
    EXPECT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"node-b"}; }, 5s));
    // As held here: the node it left holds it offline.
    EXPECT_EQ(json::parse(http_request(second.port(), "GET", "/api/sessions/" + *id).body).at("is_online"), true);

    // Back to the first node, which still holds the session offline, while connected to
    // the second.
    on_first = std::make_unique<WsClient>(first.port(), "/ws/agent?agent_id=pc-twice");
    EXPECT_TRUE(first.process().wait_for_output("Agent pc-twice reconnecting to existing session " + *id));
    EXPECT_TRUE(ended_for_elsewhere(*on_second));
    EXPECT_TRUE(eventually([&] { return sessions_of(first, "pc-twice") == online && sessions_of(second, "pc-twice") == online; }, 5s));
    EXPECT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"node-a"}; }, 5s));
    // The connection that stayed is the session's: a viewer of it reaches the agent.
    WsClient viewer(first.port(), "/ws/viewer?session_id=" + *id);
    const auto start = proto::decode(on_first->next_binary());
    ASSERT_TRUE(start);
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(start->payload));
}

// Connections of one persistent agent that reach two nodes at the same moment, with and
// without a session already in the directory: one session for the agent in the
// cluster, online on one node, whose connection stays; the other connection ends.
TEST(Cluster, APersistentAgentReachingTwoNodesAtOnceEndsUpOnOne) {
    const auto database = shared_postgres().create_database("at_once");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");
    struct Case {
        std::string agent;
        bool known;  // the agent had a session in the cluster before
    };
    const std::vector<Case> cases = {{"pc-new-1", false}, {"pc-new-2", false}, {"pc-known-1", true},
                                     {"pc-known-2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        const auto target = "/ws/agent?agent_id=" + c.agent;
        const auto rows = fmt::format("SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE agent_id = '{}'",
                                      c.agent);
        if (c.known) {
            WsClient earlier(second.port(), target);
            ASSERT_TRUE(eventually([&] { return column(database, rows) == std::vector<std::string>{"node-b"}; }, 5s));
            earlier.close();
            ASSERT_TRUE(eventually([&] { return column(database, rows) == std::vector<std::string>{"offline"}; }, 5s));
        }
        std::unique_ptr<WsClient> on_second;
        std::thread connecting([&] { on_second = std::make_unique<WsClient>(second.port(), target); });
        WsClient on_first(first.port(), target);
        connecting.join();

        // Both register the same session; then one node ends its connection.
        const auto created = std::string("Agent connected: ") + c.agent + " [^\n]*\n[\\s\\S]*Session created: " + uuid_pattern;
        const auto id = first.process().wait_for_match(created);
        ASSERT_TRUE(id) << first.process().output();
        EXPECT_EQ(second.process().wait_for_match(created), id) << second.process().output();
        const auto ends = "Session " + *id + " is held by [^\n]* now: its agent connection here ends";
        const auto ended_on = [&](ClusterNode& node) { return std::regex_search(node.process().output(), std::regex(ends)); };
        ASSERT_TRUE(eventually([&] { return ended_on(first) || ended_on(second); }, 5s))
            << first.process().output() << second.process().output();
        const bool first_kept = !ended_on(first);
        auto& kept = first_kept ? first : second;
        EXPECT_TRUE(ended_for_elsewhere(first_kept ? *on_second : on_first));

        // The node whose connection stayed holds the session, online, and the directory
        // names it; both nodes list the one session online.
        EXPECT_EQ(json::parse(http_request(kept.port(), "GET", "/api/sessions/" + *id).body).at("is_online"), true)
            << first.process().output() << second.process().output();
        EXPECT_TRUE(eventually([&] { return column(database, rows) == std::vector<std::string>{kept.name()}; }, 5s));
        const std::map<std::string, bool> online = {{*id, true}};
        EXPECT_TRUE(eventually(
            [&] { return sessions_of(first, c.agent) == online && sessions_of(second, c.agent) == online; }, 5s));
        EXPECT_FALSE(ended_on(kept));
    }
}

// While the database is away a node cannot tell where else an agent is connected: it
// takes the agent as one server would, re-attaching the session it holds offline. Once
// the database is back, the node that the directory names keeps the session and the
// other ends its connection.
TEST(Cluster, AfterADatabaseOutageThePersistentSessionStaysWithTheNodeTheDirectoryNames) {
    const auto database = shared_postgres().create_database("outage_twice");
    ClusterNode first(database, "node-a");
    ClusterNode second(database, "node-b");
    const auto owner = fmt::format("SELECT coalesce(node, 'offline') FROM cluster_sessions WHERE agent_id = 'pc-out'");
    {
        WsClient left(first.port(), "/ws/agent?agent_id=pc-out");
        ASSERT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"node-a"}; }, 5s));
        left.close();
        ASSERT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"offline"}; }, 5s));
    }
    WsClient on_second(second.port(), "/ws/agent?agent_id=pc-out");
    const auto id = second.process().wait_for_match(std::string("Session created: ") + uuid_pattern);
    ASSERT_TRUE(id);
    ASSERT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"node-b"}; }, 5s));

    const StartPostgresAgain restart;
    shared_postgres().stop();
    ASSERT_TRUE(first.process().wait_for_output("Database connection lost"));
    WsClient on_first(first.port(), "/ws/agent?agent_id=pc-out");
    ASSERT_TRUE(first.process().wait_for_output("Agent pc-out reconnecting to existing session " + *id));
    shared_postgres().start();

    // At the first lease renewal that reaches the database again.
    EXPECT_TRUE(ended_for_elsewhere(on_first, 15s)) << first.process().output();
    EXPECT_TRUE(eventually([&] { return column(database, owner) == std::vector<std::string>{"node-b"}; }, 5s));
    const std::map<std::string, bool> online = {{*id, true}};
    EXPECT_TRUE(eventually(
        [&] { return sessions_of(first, "pc-out") == online && sessions_of(second, "pc-out") == online; }, 10s));
    EXPECT_EQ(json::parse(http_request(second.port(), "GET", "/api/sessions/" + *id).body).at("is_online"), true);
}

// The other nodes are asked for their sessions all at once: frozen ones hold the list up
// by one answer's wait (5 s), not by one for each of them, and are left out of it.
TEST(Cluster, FrozenNodesHoldTheSessionListUpByOneAnswersWaitInAll) {
    const auto database = shared_postgres().create_database("frozen_list");
    std::vector<std::unique_ptr<ClusterNode>> nodes;
    std::vector<std::unique_ptr<WsClient>> agents;
    for (const auto* name : {"node-a", "node-b", "node-c", "node-d"}) {
        nodes.push_back(std::make_unique<ClusterNode>(database, name));
        agents.push_back(std::make_unique<WsClient>(nodes.back()->port(), fmt::format("/ws/agent?agent_id=pc-{}", name)));
    }
    const auto listed = [&](ClusterNode& node) {
        std::set<std::string> agents_listed;
        const auto answer = http_request(node.port(), "GET", "/api/sessions");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        if (answer.status != 200) return agents_listed;
        const auto list = json::parse(answer.body);
        for (const auto& session : list.as_array())
            if (session.at("is_online") == true) agents_listed.insert(session.at("agent_id").as_string().c_str());
        return agents_listed;
    };
    ASSERT_TRUE(eventually([&] { return listed(*nodes[0]).size() == 4; }, 5s));

    nodes[2]->process().signal(SIGSTOP);
    nodes[3]->process().signal(SIGSTOP);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(listed(*nodes[0]), (std::set<std::string>{"pc-node-a", "pc-node-b"}));
    // Asked one after the other, the two frozen nodes would take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 9s);
    for (const auto* frozen : {"node-c", "node-d"})
        EXPECT_TRUE(nodes[0]->process().wait_for_output(
            fmt::format("Sessions of {} left out of the list: no answer within 5s", frozen), 1s))
            << nodes[0]->process().output();
}

}  // namespace
}  // namespace ostrivo::e2e
