// Viewers across nodes: real nodes sharing a real PostgreSQL database, an agent on one
// node and its viewer on another.

#include "certificates.hpp"
#include "cluster/link_messages.hpp"
#include "cluster/peer_token.hpp"
#include "http_client.hpp"
#include "messages.hpp"
#include "jwt_mint.hpp"
#include "postgres_server.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

constexpr std::string_view cluster_secret = "the cluster's own secret, thirty-two bytes or more";
constexpr std::string_view jwt_secret = "end-to-end secret, thirty-two bytes or more";
constexpr const char* uuid_pattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

std::string viewer_target(const std::string& session_id) { return "/ws/viewer?session_id=" + session_id; }

// A token as the identity system would mint it with JWT_SECRET.
std::string token(const std::string& claims) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    return test::mint(test::hs256_header, fmt::format(R"({{{},"iat":{},"exp":{}}})", claims, now, now + 600),
                      jwt_secret);
}

// One node of the cluster, started as an operator would start it: its own address as
// its node URL, the shared database and secret.
class Node {
public:
    // With TLS_CERT_FILE in `extra`, the node speaks TLS and its node URL is https://.
    Node(std::string name, const std::string& database_url, Env extra = {})
        : name_(std::move(name)), port_(free_port()) {
        const auto port = port_;
        const auto scheme = extra.contains("TLS_CERT_FILE") ? "https" : "http";
        Env env{{"NO_COLOR", "1"},
                {"DATABASE_URL", database_url},
                {"LISTEN_ADDR", fmt::format("127.0.0.1:{}", port)},
                {"CLUSTER_NODE_URL", fmt::format("{}://127.0.0.1:{}", scheme, port)},
                {"CLUSTER_SECRET", std::string(cluster_secret)},
                {"CLUSTER_NODE_NAME", name_}};
        env.merge(extra);
        process_ = std::make_unique<ServerProcess>(ServerOptions{.env = env});
    }

    const std::string& name() const { return name_; }
    unsigned short port() const { return port_; }
    ServerProcess& process() { return *process_; }

    // The first capture of `pattern` in the log, waiting for it.
    std::string from_log(const std::string& pattern) {
        auto found = process_->wait_for_match(pattern);
        if (!found) ADD_FAILURE() << name_ << " logged no line matching " << pattern << "\n" << process_->output();
        return found.value_or(std::string());
    }
    bool logged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        if (process_->wait_for_output(text, timeout)) return true;
        ADD_FAILURE() << name_ << " never logged: " << text << "\n" << process_->output();
        return false;
    }

    // One sample of the metrics, or -1 when it is not there.
    double metric(const std::string& sample) {
        const auto answer = http_request(port(), "GET", "/metrics");
        std::smatch match;
        const std::regex line("(?:^|\n)" + std::regex_replace(sample, std::regex(R"([{}"])"), R"(\$&)") +
                              " ([0-9.e+]+)");
        if (!std::regex_search(answer.body, match, line)) return -1;
        return std::stod(match[1]);
    }

    // The session's viewer_count in this node's record of it, or -1 without one.
    int viewer_count(const std::string& session_id) {
        const auto answer = http_request(port(), "GET", "/api/sessions/" + session_id);
        std::smatch match;
        if (!std::regex_search(answer.body, match, std::regex(R"("viewer_count"\s*:\s*([0-9]+))"))) return -1;
        return std::stoi(match[1]);
    }

    // The ids of the session's viewers that joined here, in the order they joined.
    std::vector<std::string> joined(const std::string& session_id) {
        const auto output = process_->output();
        const std::regex line(std::string("Viewer ") + uuid_pattern + " joined session: " + session_id);
        std::vector<std::string> ids;
        for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
            ids.push_back((*it)[1]);
        return ids;
    }

    // Waits for a metric's sample to reach `value`.
    bool metric_reaches(const std::string& sample, double value, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        double seen = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            if ((seen = metric(sample)) == value) return true;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << name_ << ": " << sample << " stayed at " << seen << ", not " << value;
        return false;
    }

private:
    std::string name_;
    unsigned short port_;
    std::unique_ptr<ServerProcess> process_;
};

class Forwarding : public testing::Test {
protected:
    void SetUp() override { fresh_database(); }

    // A database of the test's own, for nodes started from now on.
    void fresh_database(const std::string& suffix = {}) {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("forward_") + test->name() + suffix;
        for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
        database_url_ = shared_postgres().create_database(name);
    }

    std::unique_ptr<Node> node(const std::string& name, Env extra = {}) {
        return std::make_unique<Node>(name, database_url_, std::move(extra));
    }

    // A persistent agent on `owner`, and its session's id.
    static std::pair<std::unique_ptr<WsClient>, std::string> agent_on(Node& owner, const std::string& agent_id,
                                                                       const std::string& query_extra = {},
                                                                       const std::optional<std::string>& tls = {}) {
        auto agent = std::make_unique<WsClient>(
            owner.port(), "/ws/agent?agent_id=" + agent_id + "&hostname=DESK" + query_extra, tls);
        auto session_id = owner.from_log(std::string("Session created: ") + uuid_pattern);
        return {std::move(agent), session_id};
    }

    // A viewer on `entry` that `owner` has seated in the session: the session's place in
    // the directory may follow the agent's registration by a moment, and until then the
    // viewer is turned away as a viewer of an unknown session.
    static std::unique_ptr<WsClient> viewer_through(Node& entry, Node& owner, const std::string& session_id,
                                                    const std::string& query_extra = {},
                                                    const std::optional<std::string>& tls = {}) {
        const auto joined = "joined session: " + session_id;
        const auto before = occurrences(owner.process().output(), joined);
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto viewer = std::make_unique<WsClient>(entry.port(), viewer_target(session_id) + query_extra, tls);
            const auto deadline = std::chrono::steady_clock::now() + 500ms;
            while (std::chrono::steady_clock::now() < deadline) {
                if (occurrences(owner.process().output(), joined) > before) return viewer;
                std::this_thread::sleep_for(20ms);
            }
        }
        ADD_FAILURE() << owner.name() << " never seated a viewer from " << entry.name() << "\n"
                      << entry.process().output() << owner.process().output();
        return nullptr;
    }

    std::string database_url_;
};

TEST_F(Forwarding, AViewerOnAnotherNodeWatchesAndControlsTheAgent) {
    auto owner = node("node-1");
    auto entry = node("node-2");
    auto [agent, session_id] = agent_on(*owner, "desk-1");

    auto viewer = viewer_through(*entry, *owner, session_id);
    ASSERT_TRUE(viewer);
    const auto viewer_id = owner->from_log(std::string("Viewer ") + uuid_pattern + " joined session: " + session_id);
    const auto start = decoded(agent->next_binary());
    ASSERT_TRUE(std::holds_alternative<proto::StartStream>(start.payload));
    EXPECT_EQ(std::get<proto::StartStream>(start.payload).viewer_id, viewer_id);
    EXPECT_TRUE(entry->logged("forwarded to node node-1 for session: " + session_id));
    EXPECT_EQ(entry->metric(R"(ostrivo_cluster_forwarded_viewers{direction="out"})"), 1);
    EXPECT_EQ(owner->metric(R"(ostrivo_cluster_forwarded_viewers{direction="in"})"), 1);
    EXPECT_EQ(entry->metric(R"(ostrivo_cluster_forwarded_viewers{direction="in"})"), 0);

    // Up to the message limit: the large frame crosses in several WebSocket frames.
    const std::vector<Bytes> sent = {patterned_frame(1, 100), chat("hello from the desk"), patterned_frame(2, 6 * 1024 * 1024 + 13),
                                     patterned_frame(3, 0), patterned_frame(4, 64 * 1024 * 1024 - 64)};
    for (const auto& bytes : sent) agent->send_binary(bytes);
    for (const auto& expected : sent) {
        const auto got = viewer->next_binary(20s);
        ASSERT_EQ(got.size(), expected.size()) << entry->process().output() << owner->process().output();
        EXPECT_TRUE(got == expected);
    }

    const std::vector<Bytes> input = {mouse(10), key(65), chat("technician here"), mouse(20)};
    for (const auto& bytes : input) viewer->send_binary(bytes);
    for (const auto& expected : input) EXPECT_EQ(agent->next_binary(), expected);
    EXPECT_TRUE(owner->logged("Chat from technician: technician here\n"));
    EXPECT_GT(entry->metric(R"(ostrivo_cluster_forwarded_bytes_total{direction="out"})"), 70.0 * 1024 * 1024);
    EXPECT_GT(owner->metric(R"(ostrivo_cluster_forwarded_bytes_total{direction="in"})"), 70.0 * 1024 * 1024);

    viewer->close();
    const auto closed = viewer->next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
    EXPECT_TRUE(owner->logged("Viewer " + viewer_id + " left session: " + session_id + "\n"));
    const auto stop = decoded(agent->next_binary());
    EXPECT_TRUE(std::holds_alternative<proto::StopStream>(stop.payload));
    EXPECT_TRUE(entry->logged("left session: " + session_id));
    EXPECT_EQ(entry->metric(R"(ostrivo_cluster_forwarded_viewers{direction="out"})"), 0);
}

// The first viewer in the whole cluster starts the stream and only the last one stops it,
// wherever each of them came in.
TEST_F(Forwarding, TheStreamFollowsTheViewersOfEveryNode) {
    auto owner = node("node-1");
    auto entry = node("node-2");
    auto [agent, session_id] = agent_on(*owner, "desk-2");

    auto remote = viewer_through(*entry, *owner, session_id);
    ASSERT_TRUE(remote);
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(decoded(agent->next_binary()).payload));
    auto local = viewer_through(*owner, *owner, session_id);
    ASSERT_TRUE(local);

    const auto sent = patterned_frame(7, 4096);
    agent->send_binary(sent);
    EXPECT_EQ(remote->next_binary(), sent);
    EXPECT_EQ(local->next_binary(), sent);

    local->close();
    const auto local_left = "left session: " + session_id;
    EXPECT_TRUE(owner->logged(local_left));
    EXPECT_FALSE(agent->next(300ms)) << "a viewer on another node still watches";
    remote->close();
    const auto stop = decoded(agent->next_binary());
    EXPECT_TRUE(std::holds_alternative<proto::StopStream>(stop.payload));
}

// A node's viewers of one session reach the owner over one connection, and the owner
// still seats, counts and logs each of them: each gets every frame, its input reaches the
// agent, it keeps its own lag, and it leaves without disturbing the others.
TEST_F(Forwarding, ViewersOnOneNodeShareOneConnectionToTheOwner) {
    auto owner = node("node-1");
    auto entry = node("node-2");
    auto [agent, session_id] = agent_on(*owner, "desk-9");
    const std::string connections_here = R"(ostrivo_websocket_connections{endpoint="viewer"})";

    std::vector<std::unique_ptr<WsClient>> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(viewer_through(*entry, *owner, session_id));
        ASSERT_TRUE(viewers.back());
    }
    const auto ids = owner->joined(session_id);
    ASSERT_EQ(ids.size(), 3u);
    const auto start = decoded(agent->next_binary());
    ASSERT_TRUE(std::holds_alternative<proto::StartStream>(start.payload));
    EXPECT_EQ(std::get<proto::StartStream>(start.payload).viewer_id, ids[0]);
    EXPECT_EQ(owner->viewer_count(session_id), 3);
    EXPECT_EQ(owner->metric(connections_here), 1) << "one connection for all three";
    EXPECT_EQ(owner->metric(R"(ostrivo_cluster_forwarded_viewers{direction="in"})"), 3);
    EXPECT_EQ(entry->metric(R"(ostrivo_cluster_forwarded_viewers{direction="out"})"), 3);

    const std::vector<Bytes> sent = {patterned_frame(1, 100), chat("hello from the desk"), patterned_frame(2, 3 * 1024 * 1024 + 5),
                                     patterned_frame(3, 0)};
    for (const auto& bytes : sent) agent->send_binary(bytes);
    for (const auto& viewer : viewers)
        for (const auto& expected : sent) {
            const auto got = viewer->next_binary(10s);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    // Each viewer's input reaches the agent; a second StartStream would come first.
    for (int i = 0; i < 3; ++i) {
        viewers[i]->send_binary(mouse(100 + i));
        EXPECT_EQ(agent->next_binary(), mouse(100 + i)) << "viewer " << i;
    }
    viewers[1]->send_binary(chat("from the second technician"));
    EXPECT_EQ(agent->next_binary(), chat("from the second technician"));

    // The last viewer stops reading and loses its feed on its own node; the others get
    // every frame, and pace the agent.
    auto& slow = *viewers[2];
    slow.stop_reading();
    const auto big = patterned_frame(4, 1024 * 1024);
    constexpr int burst = 120;
    for (int i = 0; i < burst; ++i) {
        agent->send_binary(big);
        for (int fast = 0; fast < 2; ++fast) ASSERT_TRUE(viewers[fast]->next_binary(10s) == big) << i;
    }
    slow.send_binary(mouse(5));
    EXPECT_EQ(agent->next_binary(), mouse(5)) << "input goes on while the feed is held up";
    slow.resume_reading();
    int frames = 0;
    while (auto event = slow.next(2s)) {
        if (event->kind != WsEvent::Kind::binary) break;
        ++frames;
    }
    EXPECT_LT(frames, burst);
    EXPECT_EQ(entry->metric("ostrivo_viewer_feeds_lost_total"), 1);
    EXPECT_EQ(owner->metric("ostrivo_viewer_feeds_lost_total"), 0);

    // One leaves: the owner sees it go, and the others stay seated and streaming.
    viewers[0]->close();
    EXPECT_TRUE(owner->logged("Viewer " + ids[0] + " left session: " + session_id + "\n"));
    EXPECT_EQ(owner->viewer_count(session_id), 2);
    viewers[1]->send_binary(mouse(7));
    EXPECT_EQ(agent->next_binary(), mouse(7)) << "no StopStream while viewers remain";
    agent->send_binary(patterned_frame(5, 500));
    EXPECT_EQ(viewers[1]->next_binary(), patterned_frame(5, 500));
    viewers[2]->close();
    EXPECT_TRUE(owner->logged("Viewer " + ids[2] + " left session: " + session_id + "\n"));

    // The last one leaving stops the stream and closes the connection. Viewers that come
    // just after get a fresh one, and those that come while it is being opened (the
    // owner, held still, cannot answer until it goes on) wait for it.
    viewers[1]->close();
    EXPECT_TRUE(std::holds_alternative<proto::StopStream>(decoded(agent->next_binary()).payload));
    EXPECT_TRUE(owner->logged("Viewer " + ids[1] + " left session: " + session_id + "\n"));
    owner->process().signal(SIGSTOP);
    std::vector<std::unique_ptr<WsClient>> later;
    for (int i = 0; i < 3; ++i)
        later.push_back(std::make_unique<WsClient>(entry->port(), viewer_target(session_id)));
    owner->process().signal(SIGCONT);
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(decoded(agent->next_binary()).payload));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (owner->joined(session_id).size() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(owner->joined(session_id).size(), 6u);
    EXPECT_TRUE(owner->metric_reaches(connections_here, 1));
    EXPECT_EQ(owner->viewer_count(session_id), 3);
    agent->send_binary(patterned_frame(6, 2000));
    for (const auto& viewer : later) EXPECT_EQ(viewer->next_binary(), patterned_frame(6, 2000));
    EXPECT_EQ(entry->metric(R"(ostrivo_cluster_forwarded_viewers{direction="out"})"), 3);
}

TEST_F(Forwarding, TheTechnicianGoesAlongToTheOwner) {
    const Env auth{{"JWT_SECRET", std::string(jwt_secret)}};
    auto owner = node("node-1", auth);
    auto entry = node("node-2", auth);
    const auto agent_token = token(R"("sub":"desk-3","role":"agent")");
    auto [agent, session_id] = agent_on(*owner, "desk-3", "&access_token=" + agent_token);

    // Without a sign-in the viewer's own node turns it away, as ever.
    const auto refused = try_upgrade(entry->port(), viewer_target(session_id));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);

    // Two technicians on one node share its connection to the owner, each known as who it is.
    const auto ana = token(R"("sub":"ana","name":"ana","role":"technician")");
    auto viewer = viewer_through(*entry, *owner, session_id, "&access_token=" + ana);
    ASSERT_TRUE(viewer);
    owner->from_log("Viewer " + std::string(uuid_pattern) + " joined session: " + session_id + " technician=ana\n");
    const auto bea = token(R"("sub":"bea","name":"bea","role":"technician")");
    auto second = viewer_through(*entry, *owner, session_id, "&access_token=" + bea);
    ASSERT_TRUE(second);
    owner->from_log("Viewer " + std::string(uuid_pattern) + " joined session: " + session_id + " technician=bea\n");
    EXPECT_EQ(occurrences(owner->process().output(), "technician=ana"), 1u);
}

TEST_F(Forwarding, AViewerThatNoNodeHoldsIsTurnedAway) {
    auto entry = node("node-2");
    const std::string unknown = "0b8e5f1c-3f55-4a9e-9d55-0c8b0f3d2a11";
    WsClient viewer(entry->port(), viewer_target(unknown));
    const auto event = viewer.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, WsEvent::Kind::ended) << "no Close frame, as for any unknown session";
    EXPECT_TRUE(entry->logged("Session not found: " + unknown));
}

// Another node's header is judged by its token alone, even with authentication off; a
// forwarded viewer of a session the node does not hold is refused before its upgrade.
TEST_F(Forwarding, APeerTokenIsJudgedByItself) {
    auto owner = node("node-1");
    auto [agent, session_id] = agent_on(*owner, "desk-4");
    const cluster::PeerTokens ours{std::string(cluster_secret)};
    const cluster::PeerTokens foreign{"another cluster's secret, thirty-two bytes long"};
    const auto claims_for = [](const std::string& session) {
        return cluster::PeerClaims{
            .node = "node-2", .request = "GET " + viewer_target(session), .technician = "ana"};
    };
    const auto claims = claims_for(session_id);
    auto for_link = claims;
    for_link.request = "GET " + cluster::link_target(session_id);
    for_link.technician.reset();
    auto other_request = claims;
    other_request.request = "DELETE /api/sessions/" + session_id;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string unknown = "0b8e5f1c-3f55-4a9e-9d55-0c8b0f3d2a11";
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* what;
        Headers headers;
        std::string session;
        unsigned status;  // 0: upgraded
        bool link = false;  // the target of a node's connection for all its viewers of the session
    } cases[] = {
        {"garbage", {{"X-Ostrivo-Peer", "not a token"}}, session_id, 401},
        {"empty", {{"X-Ostrivo-Peer", ""}}, session_id, 401},
        {"a sign-in token", {{"X-Ostrivo-Peer", token(R"("sub":"ana","role":"admin")")}}, session_id, 401},
        {"another cluster's", {{"X-Ostrivo-Peer", foreign.mint(claims)}}, session_id, 401},
        {"expired", {{"X-Ostrivo-Peer", ours.mint_at(claims, now - 120)}}, session_id, 401},
        {"good, but for another request", {{"X-Ostrivo-Peer", ours.mint(other_request)}}, session_id, 401},
        {"good, for another session's viewer", {{"X-Ostrivo-Peer", ours.mint(claims_for(unknown))}}, session_id, 401},
        {"good, for a session held elsewhere or nowhere", {{"X-Ostrivo-Peer", ours.mint(claims_for(unknown))}},
         unknown, 404},
        {"good, for one viewer, on a link's target", {{"X-Ostrivo-Peer", ours.mint(claims)}}, session_id, 401, true},
        {"good, for a link, on one viewer's target", {{"X-Ostrivo-Peer", ours.mint(for_link)}}, session_id, 401},
        {"good, for a link", {{"X-Ostrivo-Peer", ours.mint(for_link)}}, session_id, 0, true},
        {"good", {{"X-Ostrivo-Peer", ours.mint(claims)}}, session_id, 0},
    };
    for (const auto& c : cases) {
        const auto target = c.link ? cluster::link_target(c.session) : viewer_target(c.session);
        const auto refused = try_upgrade(owner->port(), target, c.headers);
        if (c.status == 0) {
            EXPECT_FALSE(refused) << c.what << ": " << refused->status;
            continue;
        }
        ASSERT_TRUE(refused) << c.what;
        EXPECT_EQ(refused->status, c.status) << c.what;
        EXPECT_EQ(refused->body, c.status == 401 ? "Unauthorized" : "Session not found") << c.what;
    }
    owner->from_log("Viewer " + std::string(uuid_pattern) + " joined session: " + session_id + " technician=ana\n");

    // Without a peer's token a link's target serves an ordinary viewer, which cannot
    // speak for other viewers: what it says of them is ignored, its input is its own.
    WsClient impostor(owner->port(), cluster::link_target(session_id));
    impostor.send_text(R"({"join":0,"technician":"mallory"})");
    impostor.send_binary(mouse(9));
    bool input_arrived = false;
    for (int i = 0; i < 8 && !input_arrived; ++i) input_arrived = agent->next_binary() == mouse(9);
    EXPECT_TRUE(input_arrived);
    EXPECT_EQ(occurrences(owner->process().output(), "mallory"), 0u);
}

// Without CLUSTER_NODE_URL nothing of the cluster shows.
TEST_F(Forwarding, ALoneServerShowsNoForwarding) {
    ServerProcess lone;
    const auto answer = http_request(lone.port(), "GET", "/metrics");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.find("ostrivo_cluster_"), std::string::npos);
}

// The owner goes with viewers watching: killed, shut down or frozen (its connection
// stays open but nothing comes: the keep-alive finds it out). The viewers' node closes
// every viewer forwarded over it with 1001, so that the consoles reconnect, and counts
// them no more.
TEST_F(Forwarding, TheOwnerGoingClosesTheForwardedViewers) {
    const struct {
        const char* what;
        int signal;
        const char* logged;  // on the viewer's node
        std::chrono::seconds within;
    } cases[] = {
        {"killed", SIGKILL, "under forwarded viewer", 5s},
        {"shut down", SIGTERM, "closed forwarded viewer", 5s},
        {"frozen", SIGSTOP, "under forwarded viewer", 15s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_database(std::to_string(c.signal));
        auto owner = node("node-1");
        auto entry = node("node-2");
        auto [agent, session_id] = agent_on(*owner, "desk-5");
        // Two viewers, on the one connection that their node keeps to the owner.
        std::unique_ptr<WsClient> viewers[] = {viewer_through(*entry, *owner, session_id),
                                               viewer_through(*entry, *owner, session_id)};
        for (const auto& viewer : viewers) ASSERT_TRUE(viewer);
        agent->send_binary(patterned_frame(1, 1000));
        for (const auto& viewer : viewers) EXPECT_EQ(viewer->next_binary(), patterned_frame(1, 1000));

        if (c.signal == SIGKILL) owner->process().kill();
        else owner->process().signal(c.signal);
        for (const auto& viewer : viewers) {
            const auto event = viewer->next(c.within);
            ASSERT_TRUE(event);
            ASSERT_EQ(event->kind, WsEvent::Kind::closed);
            EXPECT_EQ(event->close_code, 1001);
        }
        EXPECT_TRUE(entry->logged(c.logged));
        EXPECT_TRUE(entry->logged("left session: " + session_id));
        EXPECT_TRUE(entry->metric_reaches(R"(ostrivo_cluster_forwarded_viewers{direction="out"})", 0));
        owner->process().kill();
    }
}

// The viewer's own node shuts down: the viewer gets its 1001 as any viewer there does, the
// owner sees it leave, and the node does not wait out its shutdown timeout.
TEST_F(Forwarding, TheViewersNodeShuttingDownLetsTheOwnerKnow) {
    auto owner = node("node-1");
    auto entry = node("node-2");
    auto [agent, session_id] = agent_on(*owner, "desk-8");
    auto viewer = viewer_through(*entry, *owner, session_id);
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(decoded(agent->next_binary()).payload));

    const auto asked = std::chrono::steady_clock::now();
    entry->process().signal(SIGTERM);
    const auto event = viewer->next();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, WsEvent::Kind::closed);
    EXPECT_EQ(event->close_code, 1001);
    EXPECT_TRUE(std::holds_alternative<proto::StopStream>(decoded(agent->next_binary()).payload));
    EXPECT_TRUE(owner->logged("left session: " + session_id));
    EXPECT_EQ(entry->process().wait_for_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

// Nodes that speak TLS reach each other over TLS, and only when each trusts the other's
// certificate.
TEST_F(Forwarding, NodesOverTlsCheckEachOthersCertificates) {
    const TestAuthority authority;
    const TestAuthority stranger;
    std::string folder_template = (std::filesystem::temp_directory_path() / "forwarding-tls-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(folder_template.data()));
    const std::filesystem::path folder = folder_template;
    const auto files = authority.issue(folder, "node");
    const auto ca_file = folder / "ca.pem";
    const auto stranger_file = folder / "stranger.pem";
    std::ofstream(ca_file) << authority.pem();
    std::ofstream(stranger_file) << stranger.pem();
    const Env tls{{"TLS_CERT_FILE", files.certificate.string()}, {"TLS_KEY_FILE", files.key.string()}};

    auto owner = node("node-1", tls);
    Env trusting = tls;
    trusting["CLUSTER_CA_FILE"] = ca_file.string();
    auto entry = node("node-2", trusting);
    Env suspicious = tls;
    suspicious["CLUSTER_CA_FILE"] = stranger_file.string();
    auto doubter = node("node-3", suspicious);
    auto [agent, session_id] = agent_on(*owner, "desk-7", {}, authority.pem());

    auto viewer = viewer_through(*entry, *owner, session_id, {}, authority.pem());
    ASSERT_TRUE(viewer);
    const auto sent = patterned_frame(1, 3 * 1024 * 1024);
    agent->send_binary(sent);
    EXPECT_TRUE(viewer->next_binary(10s) == sent);
    viewer->send_binary(mouse(3));
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(decoded(agent->next_binary()).payload));
    EXPECT_EQ(agent->next_binary(), mouse(3));

    WsClient turned_away(doubter->port(), viewer_target(session_id), authority.pem());
    const auto event = turned_away.next(12s);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->kind == WsEvent::Kind::ended || event->kind == WsEvent::Kind::error)
        << "neither a message nor a Close frame: " << static_cast<int>(event->kind);
    EXPECT_TRUE(doubter->logged("Cannot forward a viewer of session " + session_id + " to node node-1: "));
    std::filesystem::remove_all(folder);
}

// A forwarded viewer that stops reading loses its feed on its own node, which holds no
// more than a frame channel's worth for it; its input still reaches the agent.
TEST_F(Forwarding, ASlowForwardedViewerLosesItsFeed) {
    auto owner = node("node-1");
    auto entry = node("node-2");
    auto [agent, session_id] = agent_on(*owner, "desk-6");
    auto viewer = viewer_through(*entry, *owner, session_id);
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(std::holds_alternative<proto::StartStream>(decoded(agent->next_binary()).payload));

    // At a pace the viewer's node keeps up with, so that the viewer falls behind there
    // and not on the owner. The viewer's node learns that the feed is lost once the
    // write that the viewer holds up ends.
    viewer->stop_reading();
    const auto big = patterned_frame(1, 1024 * 1024);
    constexpr int sent = 120;
    for (int i = 0; i < sent; ++i) {
        agent->send_binary(big);
        std::this_thread::sleep_for(10ms);
    }
    viewer->send_binary(mouse(5));
    EXPECT_EQ(agent->next_binary(), mouse(5)) << "input goes on while the feed is held up";

    viewer->resume_reading();
    int frames = 0;
    while (auto event = viewer->next(2s)) {
        if (event->kind != WsEvent::Kind::binary) break;
        ++frames;
    }
    EXPECT_LT(frames, sent);
    EXPECT_EQ(entry->metric("ostrivo_viewer_feeds_lost_total"), 1);
    EXPECT_EQ(owner->metric("ostrivo_viewer_feeds_lost_total"), 0);
}

}  // namespace
}  // namespace ostrivo::e2e
