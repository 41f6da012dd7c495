// A reconnect storm against the real binary over TLS: thousands of agents connecting at
// once, as after a restart. Every one must be registered, established sessions must go
// on relaying and /health must answer meanwhile; when descriptors run out, accepting
// pauses and the storm still completes as connections end.

#include "certificates.hpp"
#include "http_client.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <thread>

namespace ostrivo::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Agent = beast::websocket::stream<ssl::stream<tcp::socket>>;

// `count` agents over WSS. Their TCP connections all start at once, so that the
// server's listening socket sees the storm; their TLS and WebSocket handshakes follow
// in the order the connections were made, `in_parallel` at a time, as so many machines
// would each do their own at once while this one thread can only do a few. Each agent
// stays connected or, with `leave`, closes as soon as its upgrade is answered. An agent
// whose attempt fails tries again a second later, as a real one does: on a machine
// short of CPU, a server may rightly drop handshakes that outlast its timeout.
class AgentStorm {
public:
    AgentStorm(unsigned short port, const std::string& authority, std::size_t count, bool leave)
        : port_(port), context_(ssl::context::tls_client), agents_(count), attempts_(count), connected_(io_) {
        context_.add_certificate_authority(asio::buffer(authority));
        context_.set_verify_mode(ssl::verify_peer);
        for (std::size_t i = 0; i < count; ++i) connect(i);
        for (std::size_t i = 0; i < std::min(count, in_parallel); ++i)
            asio::co_spawn(io_, handshakes(leave), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~AgentStorm() {
        io_.stop();
        thread_.join();
    }
    AgentStorm(const AgentStorm&) = delete;
    AgentStorm& operator=(const AgentStorm&) = delete;

    // Waits until every agent has finished connecting (and leaving); the ones that gave
    // up after all their attempts.
    std::size_t wait(std::chrono::seconds timeout) {
        for (const auto end = std::chrono::steady_clock::now() + timeout;
             finished_ < agents_.size() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(finished_, agents_.size()) << "agents still connecting";
        EXPECT_EQ(failed_, 0u) << "the first failure: " << first_failure_;
        ::testing::Test::RecordProperty("failed_attempts", static_cast<int>(failed_attempts_.load()));
        return failed_;
    }
    bool done() const { return finished_ == agents_.size(); }

private:
    static constexpr std::size_t in_parallel = 32;
    static constexpr int attempts = 10;

    void connect(std::size_t index) {
        agents_[index] = std::make_unique<Agent>(io_, context_);
        beast::get_lowest_layer(*agents_[index])
            .async_connect({asio::ip::address_v4::loopback(), port_}, [this, index](boost::system::error_code ec) {
                if (ec) return failed(index, "connecting: " + ec.message());
                ready_.push_back(index);
                connected_.cancel_one();
            });
    }

    void failed(std::size_t index, const std::string& failure) {
        ++failed_attempts_;
        if (++attempts_[index] == attempts) return finish(index, failure);
        auto pause = std::make_shared<asio::steady_timer>(io_, 1s);
        pause->async_wait([this, index, pause](boost::system::error_code) { connect(index); });
    }

    asio::awaitable<void> handshakes(bool leave) {
        while (finished_ < agents_.size()) {
            if (ready_.empty()) {
                connected_.expires_at(asio::steady_timer::time_point::max());
                co_await connected_.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            const auto index = ready_.front();
            ready_.pop_front();
            auto& agent = *agents_[index];
            try {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(agent.next_layer().native_handle()), "127.0.0.1");
                co_await agent.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
                co_await agent.async_handshake("127.0.0.1", "/ws/agent?agent_id=storm-" + std::to_string(index),
                                               asio::use_awaitable);
            } catch (const std::exception& failure) {
                failed(index, failure.what());
                continue;
            }
            // Registered once the upgrade is answered; how the closing ends is of no interest here.
            if (leave)
                co_await agent.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            finish(index, "");
        }
        connected_.cancel();
    }

    void finish(std::size_t index, const std::string& failure) {
        if (!failure.empty() && failed_++ == 0) first_failure_ = "agent " + std::to_string(index) + ": " + failure;
        ++finished_;
    }

    asio::io_context io_{1};
    unsigned short port_;
    ssl::context context_;
    std::vector<std::unique_ptr<Agent>> agents_;
    std::vector<int> attempts_;      // failed ones, per agent
    std::deque<std::size_t> ready_;  // connected, handshakes still to come
    asio::steady_timer connected_;   // wakes a handshaking task when `ready_` gains one
    std::atomic<std::size_t> finished_ = 0;
    std::atomic<std::size_t> failed_ = 0;
    std::atomic<std::size_t> failed_attempts_ = 0;
    std::string first_failure_;  // written before `finished_` counts its agent
    std::thread thread_;
};

// The server's open descriptors as /metrics shows them (the request's own connection included).
std::size_t open_descriptors(unsigned short port, const std::string& authority) {
    const auto metrics = https_request(port, authority, "GET", "/metrics").body;
    const auto at = metrics.find("\nprocess_open_fds ");
    return at == std::string::npos ? 0 : std::stoul(metrics.substr(at + 18));
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

// Whether the server sends a session ticket on a connection that asks for /health.
bool gets_a_ticket(unsigned short port, const std::string& authority) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(authority));
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(io, context);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    stream.next_layer().connect({asio::ip::address_v4::loopback(), port});
    stream.handshake(ssl::stream_base::client);
    asio::write(stream, asio::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
    std::string response;
    std::array<char, 4096> piece;
    boost::system::error_code ec;
    while (!ec) response.append(piece.data(), stream.read_some(asio::buffer(piece), ec));
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    // A ticket that arrived replaced the handshake's session with one that holds it.
    return SSL_SESSION_has_ticket(SSL_get0_session(stream.native_handle())) == 1;
}

Bytes frame(std::int32_t sequence) {
    proto::VideoFrame video;
    video.sequence = sequence;
    video.encoding = proto::RawFrame{.width = 640, .height = 0, .data = Bytes(32 * 1024, std::uint8_t(sequence))};
    return proto::encode(proto::Message{std::move(video)});
}

class Storm : public ::testing::Test {
protected:
    Storm() : dir_(std::filesystem::temp_directory_path() / ("ostrivo-storm-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        const auto files = authority_.issue(dir_, "server");
        options_.env["TLS_CERT_FILE"] = files.certificate.string();
        options_.env["TLS_KEY_FILE"] = files.key.string();
        // The agents' side of the storm needs a descriptor each, too.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~Storm() override { std::filesystem::remove_all(dir_); }

    TestAuthority authority_;
    std::filesystem::path dir_;
    ServerOptions options_;
};

TEST_F(Storm, EveryAgentIsRegisteredWhileEstablishedSessionsAndHealthCarryOn) {
    constexpr std::size_t agents = 2000;
    ServerProcess server(options_);
    WsClient established(server.port(), "/ws/agent?agent_id=established", authority_.pem());
    const auto session_id = server.wait_for_match("Session created: ([0-9a-f-]{36})");
    ASSERT_TRUE(session_id) << server.output();
    WsClient viewer(server.port(), "/ws/viewer?session_id=" + *session_id, authority_.pem());
    EXPECT_FALSE(established.next_binary().empty());  // StartStream: the viewer has joined

    AgentStorm storm(server.port(), authority_.pem(), agents, false);
    std::int32_t sequence = 0;
    while (!storm.done()) {
        EXPECT_EQ(https_request(server.port(), authority_.pem(), "GET", "/health").body, "OK");
        established.send_binary(frame(++sequence));
        EXPECT_TRUE(viewer.next_binary(30s) == frame(sequence)) << "frame " << sequence;
    }
    EXPECT_EQ(storm.wait(60s), 0u);

    const auto sessions = https_request(server.port(), authority_.pem(), "GET", "/api/sessions");
    EXPECT_EQ(count(sessions.body, "\"agent_id\":\"storm-"), agents);
    EXPECT_EQ(count(sessions.body, "\"agent_id\":\"established\""), 1u);
    established.send_binary(frame(++sequence));
    EXPECT_TRUE(viewer.next_binary() == frame(sequence));
    EXPECT_EQ(server.output().find("ERROR"), std::string::npos) << server.output();
}

// More silent peers than handshakes run at once take every turn, so that the connections
// after them wait in the server for theirs; those that give up meanwhile must be let go,
// their descriptors with them, and the agents behind them still get in.
TEST_F(Storm, ConnectionsThatGiveUpWhileWaitingForTheirHandshakeAreLetGo) {
    constexpr std::size_t silent_peers = 300;
    constexpr std::size_t given_up = 500;
    constexpr std::size_t agents = 200;
    ServerProcess server(options_);
    WsClient established(server.port(), "/ws/agent?agent_id=established", authority_.pem());
    // The lower of two looks: an earlier request's connection may still be closing.
    const auto before =
        std::min(open_descriptors(server.port(), authority_.pem()), open_descriptors(server.port(), authority_.pem()));
    ASSERT_GT(before, 0u);

    std::vector<std::unique_ptr<RawConnection>> silent;
    for (std::size_t i = 0; i < silent_peers; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
    for (std::size_t i = 0; i < given_up; ++i) RawConnection(server.port());
    AgentStorm storm(server.port(), authority_.pem(), agents, false);
    EXPECT_EQ(storm.wait(60s), 0u);
    silent.clear();

    std::size_t open = 0;
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        open = open_descriptors(server.port(), authority_.pem());
        if (open <= before + agents) break;
    }
    EXPECT_EQ(open, before + agents);
    EXPECT_EQ(count(server.output(), "Session created: "), agents + 1);
    EXPECT_EQ(server.output().find("ERROR"), std::string::npos) << server.output();
}

// While connections wait for a turn, the handshakes that start spare themselves the
// session ticket: of clients that queue behind silent peers, only the one that leaves
// nobody waiting gets one, and so does a client once the queue is gone.
TEST_F(Storm, HandshakesThatStartWhileOthersWaitForATurnIssueNoTicket) {
    constexpr std::size_t silent_peers = 300;  // more than the handshakes run at once
    constexpr std::size_t queued = 4;
    ServerProcess server(options_);
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (std::size_t i = 0; i < silent_peers; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));

    // They wait until the silent peers have stalled the handshakes for a second.
    std::array<bool, queued> tickets{};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < queued; ++i)
        clients.emplace_back([&, i] { tickets[i] = gets_a_ticket(server.port(), authority_.pem()); });
    for (auto& client : clients) client.join();
    EXPECT_EQ(std::count(tickets.begin(), tickets.end(), true), 1);

    silent.clear();
    EXPECT_TRUE(gets_a_ticket(server.port(), authority_.pem()));
}

TEST_F(Storm, WhenDescriptorsRunOutAcceptingPausesAndTheStormCompletesAsConnectionsEnd) {
    constexpr std::size_t agents = 1000;
    options_.open_files = 200;
    ServerProcess server(options_);
    AgentStorm storm(server.port(), authority_.pem(), agents, true);
    EXPECT_EQ(storm.wait(60s), 0u);
    EXPECT_NE(server.output().find("ERROR ostrivo_server: accept error: Too many open files"), std::string::npos)
        << "the storm never ran out of descriptors";
    EXPECT_EQ(count(server.output(), "Session created: "), agents);
    EXPECT_EQ(https_request(server.port(), authority_.pem(), "GET", "/health").body, "OK");
}

}  // namespace
}  // namespace ostrivo::e2e
