// The send side of a relay connection over a real TCP connection on loopback: every
// item leaves whole and in order, the Close frame is the last thing sent, and a peer
// that stops reading holds nothing up beyond the close deadline.

#include "relay/peer_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace ostrivo::relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t frame_limit = 1 << 20;

// One frame as the peer sees it.
struct Frame {
    bool fin;
    std::uint8_t opcode;
    Bytes payload;
};

// Splits what the server sent into frames; a frame cut short ends the list.
std::vector<Frame> parse_frames(const Bytes& bytes, bool* cut_short = nullptr) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    if (cut_short) *cut_short = false;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) break;
        const bool fin = bytes[at] & 0x80;
        const std::uint8_t opcode = bytes[at] & 0x0f;
        EXPECT_EQ(bytes[at + 1] & 0x80, 0) << "a server never masks";
        std::uint64_t length = bytes[at + 1] & 0x7f;
        std::size_t header = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (bytes.size() - at < header + extra) break;
        if (extra > 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[at + 2 + i];
            header += extra;
        }
        if (bytes.size() - at - header < length) {
            if (cut_short) *cut_short = true;
            break;
        }
        frames.push_back({fin, opcode, Bytes(bytes.begin() + at + header, bytes.begin() + at + header + length)});
        at += header + length;
    }
    if (cut_short && at < bytes.size()) *cut_short = true;
    return frames;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// The messages in `frames`, joined from their continuation frames; control frames in place.
std::vector<Frame> messages(const std::vector<Frame>& frames) {
    std::vector<Frame> joined;
    bool open = false;
    for (const auto& frame : frames) {
        if (frame.opcode == 0x0) {
            EXPECT_TRUE(open) << "a continuation without a message";
            joined.back().payload.insert(joined.back().payload.end(), frame.payload.begin(), frame.payload.end());
            joined.back().fin = frame.fin;
        } else {
            joined.push_back(frame);
        }
        open = (frame.opcode == 0x0 || frame.opcode == 0x2) && !frame.fin;
    }
    return joined;
}

class OutboxTest : public testing::Test {
protected:
    void SetUp() override {
        // Small buffers, set before the connection is made, so that a large message takes
        // many partial sends and a peer that does not read holds it up.
        tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        tls::WorkerSocket server(context.get_executor());
        peer_side.open(tcp::v4());
        peer_side.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        peer_side.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        server.set_option(asio::socket_base::send_buffer_size(16 * 1024));
        socket = std::make_shared<PeerSocket>(Transport(std::move(server)), frame_limit);
        socket->set_owner(socket);
    }

    // Reads everything the server sends until it closes the connection; `pause` after
    // each chunk makes a slow reader.
    void read_all(std::chrono::milliseconds pause = 0ms, std::size_t chunk = 64 * 1024) {
        asio::co_spawn(
            context,
            [this, pause, chunk]() -> asio::awaitable<void> {
                asio::steady_timer timer(context);
                std::vector<std::uint8_t> buffer(chunk);
                for (;;) {
                    auto [ec, n] = co_await peer_side.async_read_some(asio::buffer(buffer), use_tuple);
                    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                    if (ec) break;
                    if (pause.count() > 0) {
                        timer.expires_after(pause);
                        co_await timer.async_wait(use_tuple);
                    }
                }
                peer_closed = true;
            },
            asio::detached);
    }

    // Sends `message` and records how its send completed.
    void send(Bytes message, std::vector<std::pair<boost::system::error_code, std::size_t>>& outcomes) {
        socket->async_send(OutMessage::owned(std::move(message)),
                           [&outcomes](boost::system::error_code ec, std::size_t n) { outcomes.emplace_back(ec, n); });
    }

    void run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) {
            context.restart();
            context.run_for(10ms);
        }
        ASSERT_TRUE(done()) << "timed out";
    }

    asio::io_context context;
    tcp::socket peer_side{context};
    std::shared_ptr<PeerSocket> socket;
    Bytes received;
    bool peer_closed = false;
};

TEST_F(OutboxTest, MessagesLeaveWholeAndInOrderToASlowReaderThroughPartialSends) {
    std::vector<std::pair<boost::system::error_code, std::size_t>> outcomes;
    const std::vector<Bytes> sent = {pattern(3 * frame_limit + 5, 1), pattern(10, 2), pattern(70000, 3), {}};
    for (const auto& message : sent) send(message, outcomes);
    socket->ping();
    read_all(1ms, 7000);
    run_until([&] { return outcomes.size() == sent.size(); });
    socket->end_now();
    run_until([&] { return peer_closed; });

    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_FALSE(outcomes[i].first) << i;
        EXPECT_EQ(outcomes[i].second, sent[i].size()) << i;
    }
    const auto frames = parse_frames(received);
    // The first message is split at the frame limit: three full frames and the rest.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0].payload.size(), frame_limit);
    EXPECT_FALSE(frames[0].fin);
    const auto got = messages(frames);
    ASSERT_EQ(got.size(), sent.size() + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].opcode, 0x2) << i;
        EXPECT_TRUE(got[i].payload == sent[i]) << i;
    }
    EXPECT_EQ(got.back().opcode, 0x9);
}

TEST_F(OutboxTest, CloseQueuedBehindALargeMessageFollowsItAndIsTheLastThingSent) {
    std::vector<std::pair<boost::system::error_code, std::size_t>> outcomes, notices, after_close;
    const auto large = pattern(4 * frame_limit, 7);
    send(large, outcomes);
    // Two notices at once, as a cancelled code and a shutdown would send them.
    send(pattern(48, 9), notices);
    socket->send_close({}, 10s);
    socket->send_close({1001, "Server shutting down"}, 10s);
    socket->ping();
    send(pattern(5, 1), after_close);
    EXPECT_TRUE(socket->closing());

    read_all(1ms, 9000);
    run_until([&] { return outcomes.size() == 1 && after_close.size() == 1; });
    // The peer has all of it once the Close frame has arrived; the server ends then.
    run_until([&] {
        const auto got = messages(parse_frames(received));
        return !got.empty() && got.back().opcode == 0x8;
    });
    socket->end_now();
    run_until([&] { return peer_closed; });

    EXPECT_FALSE(outcomes[0].first);
    EXPECT_EQ(after_close[0].first, boost::beast::websocket::error::closed);
    const auto got = messages(parse_frames(received));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].payload == large);
    EXPECT_TRUE(got[1].payload == pattern(48, 9));
    EXPECT_EQ(got[2].opcode, 0x8);
    EXPECT_TRUE(got[2].payload.empty()) << "the first close wins: no status";
}

TEST_F(OutboxTest, ShutdownInTheMiddleOfAMessageEndsTheConnectionAtTheDeadlineWithoutInterleaving) {
    std::vector<std::pair<boost::system::error_code, std::size_t>> outcomes;
    const auto large = pattern(8 * frame_limit, 3);
    send(large, outcomes);
    // The peer reads nothing yet: the message is stuck part-way, with the Close behind it.
    context.run_for(100ms);
    socket->send_close({1001, "Server shutting down"}, 300ms);
    run_until([&] { return socket->cut(); });
    run_until([&] { return outcomes.size() == 1; });
    EXPECT_TRUE(outcomes[0].first) << "the stuck message fails";

    read_all();
    run_until([&] { return peer_closed; });
    bool cut_short = false;
    const auto frames = parse_frames(received, &cut_short);
    EXPECT_TRUE(cut_short) << "the connection ended inside the message";
    for (const auto& frame : frames) EXPECT_NE(frame.opcode, 0x8) << "no Close frame inside a message";
}

TEST_F(OutboxTest, TheLayersOwnWritesAfterTheCloseFrameAreDroppedAsDone) {
    socket->send_close({1000, ""}, 10s);
    std::optional<std::pair<boost::system::error_code, std::size_t>> layer;
    const std::uint8_t pong[] = {0x8a, 0x00};
    socket->async_write_some(asio::buffer(pong),
                             [&](boost::system::error_code ec, std::size_t n) { layer.emplace(ec, n); });
    read_all();
    run_until([&] { return layer.has_value() && !received.empty(); });
    socket->end_now();
    run_until([&] { return peer_closed; });
    EXPECT_FALSE(layer->first);
    EXPECT_EQ(layer->second, sizeof pong);
    const auto frames = parse_frames(received);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 0x8);
}

}  // namespace
}  // namespace ostrivo::relay
