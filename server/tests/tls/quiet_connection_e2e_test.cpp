// A WSS connection that went quiet has let go of its TLS buffers; when traffic comes
// back it must arrive whole, large and small, in both directions, also when the
// records reach the server in pieces with pauses between them.

#include "certificates.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace ostrivo::e2e {
namespace {

namespace asio = boost::asio;
namespace proto = ostrivo::proto;
using tcp = asio::ip::tcp;

constexpr const char* uuid_pattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

// Bytes that differ from one position to the next, so that a byte lost, repeated or
// moved shows.
std::string pattern(std::size_t size, int seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
}

Bytes frame(std::int32_t sequence, std::size_t size) {
    proto::VideoFrame video;
    video.sequence = sequence;
    const auto data = pattern(size, sequence);
    video.encoding = proto::RawFrame{.width = 640, .height = 0, .data = Bytes(data.begin(), data.end())};
    return proto::encode(proto::Message{std::move(video)});
}

Bytes chat(int seed, std::size_t size) {
    return proto::encode(proto::Message{proto::ChatMessage{.id = std::to_string(seed), .sender = "tech",
                                                           .content = pattern(size, seed), .timestamp = seed}});
}

// Passes one connection on to the server: the server's bytes at once, the client's in
// pieces with a pause after each, so that TLS records, and their headers, reach the
// server in parts while its reads wait for the rest. The pieces' sizes go round tiny
// and large ones, so that the cuts fall all over the records.
class Trickle {
public:
    explicit Trickle(unsigned short server_port)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), client_(io_), server_(io_) {
        thread_ = std::thread([this, server_port] { run(server_port); });
    }
    ~Trickle() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        ::shutdown(client_.native_handle(), SHUT_RDWR);
        ::shutdown(server_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void run(unsigned short server_port) {
        boost::system::error_code ec;
        acceptor_.accept(client_, ec);
        if (ec || stopping_) return;
        server_.connect({asio::ip::address_v4::loopback(), server_port}, ec);
        if (ec) return;
        client_.set_option(tcp::no_delay(true));
        server_.set_option(tcp::no_delay(true));
        std::thread back([this] { copy(server_, client_, false); });
        copy(client_, server_, true);
        ::shutdown(client_.native_handle(), SHUT_RDWR);
        ::shutdown(server_.native_handle(), SHUT_RDWR);
        back.join();
    }

    static void copy(tcp::socket& from, tcp::socket& to, bool trickle) {
        constexpr std::size_t pieces[] = {1, 4, 16411, 2, 4093, 5};
        std::size_t turn = 0;
        std::vector<char> buffer(64 * 1024);
        boost::system::error_code ec;
        for (;;) {
            const auto got = from.read_some(asio::buffer(buffer), ec);
            if (ec) return;
            for (std::size_t at = 0, piece = got; at < got; at += piece) {
                if (trickle) piece = pieces[turn++ % std::size(pieces)];
                asio::write(to, asio::buffer(buffer.data() + at, std::min(piece, got - at)), ec);
                if (ec) return;
                if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket client_;
    tcp::socket server_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

class QuietConnection : public ::testing::Test {
protected:
    QuietConnection() : dir_(std::filesystem::temp_directory_path() / ("ostrivo-quiet-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        const auto files = authority_.issue(dir_, "server");
        options_.env["TLS_CERT_FILE"] = files.certificate.string();
        options_.env["TLS_KEY_FILE"] = files.key.string();
    }
    ~QuietConnection() override { std::filesystem::remove_all(dir_); }

    // An agent and its viewer over WSS, each through a trickle when asked, relaying in
    // both directions, with a quiet time before each round after the first.
    void relay_after_quiet_times(bool trickle) {
        ServerProcess server(options_);
        std::optional<Trickle> agent_path, viewer_path;
        if (trickle) agent_path.emplace(server.port());
        WsClient agent(agent_path ? agent_path->port() : server.port(), "/ws/agent?agent_id=quiet-machine",
                       authority_.pem());
        const auto session_id = server.wait_for_match(std::string("Session created: ") + uuid_pattern);
        ASSERT_TRUE(session_id) << server.output();
        if (trickle) viewer_path.emplace(server.port());
        WsClient viewer(viewer_path ? viewer_path->port() : server.port(), "/ws/viewer?session_id=" + *session_id,
                        authority_.pem());
        EXPECT_FALSE(agent.next_binary().empty());  // StartStream: the viewer has joined

        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // The quiet time itself: nothing moves, every read of the server waits and
            // its session holds no buffer.
            if (round > 0) std::this_thread::sleep_for(300ms);
            const std::size_t sizes[] = {1, 100, 17 * 1024, 64 * 1024, 1024 * 1024};
            std::vector<Bytes> frames, chats;
            for (const auto size : sizes) {
                frames.push_back(frame(round * 10 + static_cast<int>(frames.size()), size));
                chats.push_back(chat(round * 10 + static_cast<int>(chats.size()), size));
            }
            for (const auto& bytes : frames) agent.send_binary(bytes);
            for (const auto& bytes : chats) viewer.send_binary(bytes);
            for (const auto& expected : frames) EXPECT_TRUE(viewer.next_binary(30s) == expected);
            for (const auto& expected : chats) EXPECT_TRUE(agent.next_binary(30s) == expected);
        }
    }

    TestAuthority authority_;
    std::filesystem::path dir_;
    ServerOptions options_;
};

TEST_F(QuietConnection, RelaysWholeFramesBothWaysAfterItWasQuiet) { relay_after_quiet_times(false); }

TEST_F(QuietConnection, RecordsThatArriveInPiecesAcrossQuietTimesStayWhole) { relay_after_quiet_times(true); }

}  // namespace
}  // namespace ostrivo::e2e
