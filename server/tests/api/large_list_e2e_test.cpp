// A list of a hundred thousand codes, fetched over and over from the real
// binary, must not hold up the other requests of its worker.

#include "http_client.hpp"
#include "server_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ostrivo::e2e {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A keep-alive connection of its own, for requests one after the other.
class Connection {
public:
    // All calls block, so io_ is never run. It only serves the socket, which is built on it, and
    // therefore has to be declared first.
    explicit Connection(unsigned short port) : socket_(io_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

    // Sends `count` copies of `request` at once and reads every answer; answers their statuses.
    std::vector<unsigned> pipeline(const std::string& request, std::size_t count) {
        std::string batch;
        for (std::size_t i = 0; i < count; ++i) batch += request;
        // The whole batch goes out before the first answer is read. Keep count moderate: if unread
        // answers filled the socket buffers, both sides could end up waiting for each other. A
        // thousand of the 90-byte requests used below make 90,000 bytes.
        asio::write(socket_, asio::buffer(batch));
        std::vector<unsigned> statuses;
        for (std::size_t i = 0; i < count; ++i) statuses.push_back(read().result_int());
        return statuses;
    }

    bhttp::response<bhttp::string_body> get(const std::string& target) {
        asio::write(socket_, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        return read();
    }

private:
    bhttp::response<bhttp::string_body> read() {
        // A parser serves one message only, so each answer gets a new one. The buffer belongs to
        // the connection, because a read may already have taken in the start of the next pipelined
        // answer, which would be lost with a local buffer.
        bhttp::response_parser<bhttp::string_body> parser;
        // Without this the parser would give up on a response body above its default of 8 MB.
        parser.body_limit(boost::none);
        bhttp::read(socket_, buffer_, parser);
        return parser.release();
    }

    asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// The same list must come chunked to a client that speaks HTTP/1.1 and with a Content-Length to
// one that speaks 1.0, which knows no chunks. Both ways must add up to the same 600 records.
TEST(LargeLists, ALongListIsChunkedForHttp11AndWholeForHttp10) {
    ServerProcess server;
    Connection filler(server.port());
    const std::string create =
        "POST /api/codes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(filler.pipeline(create, 600), std::vector<unsigned>(600, 200));

    struct Case {
        std::string request;
        bool chunked;
        bool body;
    };
    // A HEAD answer has the header fields of the GET but no body. Both 1.1 requests ask for the
    // connection to be closed, which is already the default in HTTP/1.0.
    const Case cases[] = {
        {"GET /api/codes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, true},
        {"HEAD /api/codes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, false},
        {"GET /api/codes HTTP/1.0\r\n\r\n", false, true},
    };
    for (const auto& c : cases) {
        const auto raw = raw_exchange(server.port(), c.request);
        const auto head_end = raw.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.request;
        const auto head = raw.substr(0, head_end);
        EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
        // Exactly one of the two fields may tell the length; both together or neither would leave
        // the end of the body in doubt.
        EXPECT_EQ(head.find("Content-Length: ") != std::string::npos, !c.chunked) << head;
        if (!c.body) {
            // The 4 is the blank line that ends the header; not a byte may follow it.
            EXPECT_EQ(raw.size(), head_end + 4) << c.request;
            continue;
        }
        // Undo the chunking by hand: sizes in hexadecimal, each chunk followed by CRLF.
        std::string body = raw.substr(head_end + 4);
        if (c.chunked) {
            std::string joined;
            std::size_t at = 0;
            // For 5, CRLF, hello, CRLF, the size line ends at 1, the text starts at 3 and the next
            // size line at 1 + 2 + 5 + 2 = 10. A chunk of size 0 ends the body.
            for (;;) {
                const auto line_end = body.find("\r\n", at);
                ASSERT_NE(line_end, std::string::npos);
                const auto size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
                if (size == 0) break;
                joined += body.substr(line_end + 2, size);
                at = line_end + 2 + size + 2;
            }
            body = joined;
        }
        EXPECT_EQ(boost::json::parse(body).as_array().size(), 600u) << c.request;
    }
}

// One thread fetches the long list three times while the main thread keeps asking every probe
// connection for /health. The slowest probe is then held against the slowest list, so the bound
// follows the speed of the machine.
TEST(LargeLists, HealthStaysQuickWhileAHundredThousandCodesAreListed) {
    constexpr std::size_t codes = 100'000;
    ServerProcess server;
    {
        Connection filler(server.port());
        const std::string create =
            "POST /api/codes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        // A hundred batches of a thousand. codes has to stay a multiple of 1000, or more codes are
        // made than the count checked at the end.
        for (std::size_t made = 0; made < codes; made += 1000) {
            const auto statuses = filler.pipeline(create, 1000);
            ASSERT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](unsigned s) { return s == 200; }));
        }
    }

    // One connection per worker: connections go to the workers in turn, so
    // these cover the list's worker whichever it is.
    std::vector<std::unique_ptr<Connection>> probes;
    // hardware_concurrency may answer 0 when it cannot tell, hence at least one probe.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        probes.push_back(std::make_unique<Connection>(server.port()));

    // Only this flag is shared while both threads run. slowest_list and listed are written by the
    // lister alone and read after join(), which orders the accesses, so they need no lock.
    std::atomic<bool> listing{true};
    Clock::duration slowest_list{};
    std::size_t listed = 0;
    std::thread lister([&] {
        for (int round = 0; round < 3; ++round) {
            const auto started = Clock::now();
            const auto list = http_request(server.port(), "GET", "/api/codes");
            slowest_list = std::max(slowest_list, Clock::now() - started);
            EXPECT_EQ(list.status, 200u);
            EXPECT_EQ(list.header("content-type"), "application/json");
            // Parsed once, and after the time has been taken, so the client's own work on the text
            // is not counted as the list's.
            if (round == 0) listed = boost::json::parse(list.body).as_array().size();
        }
        listing = false;
    });

    Clock::duration slowest_health{};
    std::size_t probed = 0;
    // The probes are asked in turn and each answer is timed by itself. A worker that is held up
    // shows in its own probe's time and is not averaged away.
    while (listing) {
        for (auto& probe : probes) {
            const auto started = Clock::now();
            const auto health = probe->get("/health");
            slowest_health = std::max(slowest_health, Clock::now() - started);
            EXPECT_EQ(health.body(), "OK");
            ++probed;
        }
        std::this_thread::sleep_for(1ms);
    }
    lister.join();

    EXPECT_EQ(listed, codes);
    // Had no probe run while the list was made, slowest_health would still be zero and the bound
    // below would hold without proving anything.
    EXPECT_GT(probed, 0u);
    // Were the list made in one go, a probe on its worker would wait for most of it.
    // Generous for a loaded machine: a quarter of the list's time, or 200 ms.
    const auto bound = std::max<Clock::duration>(slowest_list / 4, 200ms);
    EXPECT_LT(slowest_health, bound) << "slowest /health "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_health).count()
                                     << " ms, slowest list "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_list).count()
                                     << " ms";
}

}  // namespace
}  // namespace ostrivo::e2e
