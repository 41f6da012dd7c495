// The server over TLS end to end: the real binary with a certificate made in the test,
// real TLS clients that verify it, the relay over WSS, reloads and refusals.

#include "certificates.hpp"
#include "http_client.hpp"
#include "messages.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace proto = ostrivo::proto;

// The parentheses make the id a capture group, and that group is what session_of gets back from
// wait_for_match, without the log text in front of it.
constexpr const char* uuid_pattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

// A certificate authority and a work folder for the pair the server loads.
class Tls : public ::testing::Test {
protected:
    // The process id in the folder name keeps test processes that run at the same time from
    // overwriting each other's certificates.
    Tls() : dir_(std::filesystem::temp_directory_path() / ("ostrivo-tls-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    // Runs after the locals of the test body are gone, the ServerProcess among them, so no server
    // started there still needs the files.
    ~Tls() override { std::filesystem::remove_all(dir_); }

    // Signs with this fixture's authority, so clients given authority.pem() accept the result. The
    // name becomes the file names in dir_, such as good.crt and good.key, so two pairs in one test
    // need different names.
    CertificateFiles issue(const std::string& name, const CertificateOptions& options = {}) {
        return authority.issue(dir_, name, options);
    }

    // The server receives paths, not contents. That is what lets the reload test overwrite the
    // files and have a running server pick up the new pair.
    static ServerOptions serving(const CertificateFiles& files) {
        ServerOptions options;
        options.env["TLS_CERT_FILE"] = files.certificate.string();
        options.env["TLS_KEY_FILE"] = files.key.string();
        return options;
    }

    // Waits for the log line about a new session, so an agent must have connected first. On a
    // timeout the failure is recorded and an empty id is returned, because an ASSERT cannot be
    // used in a function that returns a value.
    std::string session_of(const ServerProcess& server) {
        const auto id = server.wait_for_match(std::string("Session created: ") + uuid_pattern);
        EXPECT_TRUE(id) << server.output();
        return id.value_or("");
    }

    std::string viewer_target(const std::string& session_id) { return "/ws/viewer?session_id=" + session_id; }

    // GoogleTest builds a new fixture for each test, so each test has its own authority, and a
    // certificate from one test is not accepted in another.
    TestAuthority authority;
    std::filesystem::path dir_;
};

TEST_F(Tls, ServesEveryRouteOverHttpsAndSaysWhichCertificate) {
    // The name and serial are chosen here so that both the log line and the certificate seen by a
    // client can be matched against them.
    const auto files = issue("server", {.common_name = "relay.test", .serial = 7});
    ServerProcess server(serving(files));
    // This is a regular expression, hence the escaped dot in the name. The expiry is checked for
    // its form alone, since its value depends on when the test runs.
    EXPECT_TRUE(server.wait_for_match(
        "INFO ostrivo_server: TLS enabled, certificate subject CN=relay\\.test, expires (\\d{4}-\\d{2}-\\d{2} "
        "\\d{2}:\\d{2}:\\d{2} UTC)\n"))
        << server.output();

    const auto health = https_request(server.port(), authority.pem(), "GET", "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "OK");

    const auto created = https_request(server.port(), authority.pem(), "POST", "/api/codes",
                                       {{"content-type", "application/json"}}, "{}");
    EXPECT_EQ(created.status, 200u);
    std::smatch code;
    // The raw string needs the delimiter re because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string. ASSERT stops the test here, since
    // code[1] is used in the next request.
    ASSERT_TRUE(std::regex_search(created.body, code, std::regex(R"re("code":"(\d{6})")re"))) << created.body;
    const auto valid =
        https_request(server.port(), authority.pem(), "GET", "/api/codes/" + code[1].str() + "/validate");
    EXPECT_NE(valid.body.find("\"valid\":true"), std::string::npos) << valid.body;

    const auto peer = tls_handshake(server.port(), authority.pem());
    EXPECT_EQ(peer.common_name, "relay.test");
    EXPECT_EQ(peer.serial, 7);
    EXPECT_EQ(peer.protocol, "http/1.1");
}

TEST_F(Tls, ClientsThatFailTheHandshakeAreDroppedWithoutHarm) {
    ServerProcess server(serving(issue("server")));
    // Connected and silent from the start: the handshake timeout runs meanwhile.
    RawConnection silent(server.port());
    // Taken after the silent connection is open, so the time measured can be slightly shorter than
    // the time the server has held it.
    const auto started = std::chrono::steady_clock::now();

    // Plain HTTP sent to the TLS port. Whatever comes back, if anything, must not be an HTTP
    // answer.
    const auto plain = raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(plain.find("HTTP/1.1"), std::string::npos) << plain;
    // A client that trusts another authority gets no further than the handshake.
    TestAuthority stranger;
    EXPECT_ANY_THROW(https_request(server.port(), stranger.pem(), "GET", "/health"));
    // A proper client is served while the silent one is still pending, so a stalled handshake must
    // not hold up others.
    EXPECT_EQ(https_request(server.port(), authority.pem(), "GET", "/health").body, "OK");

    // The two checks bound the timeout from both sides: the server has 20 seconds from here to
    // drop the connection, and a drop less than 9 seconds after the start fails the second check.
    EXPECT_TRUE(silent.closed_by_server(20s));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 9s);
    EXPECT_EQ(https_request(server.port(), authority.pem(), "GET", "/health").body, "OK");
    // Failed handshakes are the clients' doing, so they must leave neither an ERROR line in the
    // log nor text on standard error.
    EXPECT_EQ(server.output().find("ERROR"), std::string::npos) << server.output();
    EXPECT_EQ(server.errors(), "");
}

TEST_F(Tls, TheWholeRelayOverWss) {
    ServerProcess server(serving(issue("server")));
    WsClient agent(server.port(), "/ws/agent?agent_id=machine-9&hostname=DESK&support_code=515151", authority.pem());
    const auto session_id = session_of(server);
    WsClient first(server.port(), viewer_target(session_id), authority.pem());
    EXPECT_FALSE(agent.next_binary().empty());  // the stream starts with the first viewer
    WsClient second(server.port(), viewer_target(session_id), authority.pem());
    ASSERT_TRUE(
        server.wait_for_match("(joined session: " + session_id + "[\\s\\S]*joined session: " + session_id + ")"));

    // Small frames, one of many TLS records, and one that takes several WebSocket frames.
    std::vector<Bytes> sent;
    for (const std::size_t size :
         {std::size_t{100}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}, std::size_t{20 * 1024 * 1024}})
        sent.push_back(patterned_frame(static_cast<std::int32_t>(sent.size()), size));
    for (const auto& bytes : sent) agent.send_binary(bytes);
    for (auto* viewer : {&first, &second})
        for (const auto& expected : sent) EXPECT_TRUE(viewer->next_binary(30s) == expected);

    // The two viewers may sit on different workers, so their input is checked one viewer at a time.
    first.send_binary(mouse(10));
    EXPECT_EQ(agent.next_binary(), mouse(10));
    second.send_binary(mouse(20));
    EXPECT_EQ(agent.next_binary(), mouse(20));

    second.close();
    const auto closed = second.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed) << closed->error;
    agent.send_binary(sent[0]);
    EXPECT_EQ(first.next_binary(), sent[0]);
}

// However a client holds its session (each TLS 1.3 suite, or TLS 1.2; requests before
// its upgrade or none), frames of one record and of many go both ways, also after
// either side moved to new keys: asked for by the client alone, or by the client for
// both sides.
TEST_F(Tls, RelaysOverEverySuiteAndAcrossKeyUpdates) {
    struct Case {
        std::string suites;
        int max_version;
        int requests_first;
        std::string session;
    };
    const Case cases[] = {
        {"TLS_AES_128_GCM_SHA256", 0, 0, "TLSv1.3 TLS_AES_128_GCM_SHA256"},
        {"TLS_AES_256_GCM_SHA384", 0, 0, "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"TLS_CHACHA20_POLY1305_SHA256", 0, 0, "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS_AES_128_GCM_SHA256", 0, 3, "TLSv1.3 TLS_AES_128_GCM_SHA256"},
        {"", TLS1_2_VERSION, 0, "TLSv1.2"},
    };
    ServerProcess server(serving(issue("server")));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        const ClientTls tls{authority.pem(), c.suites, c.max_version, c.requests_first};
        const auto name = "machine-" + std::to_string(++round);
        WsClient agent(server.port(), "/ws/agent?agent_id=" + name + "&hostname=" + name, tls);
        const auto session_id = server.wait_for_match("Agent connected: " + name + " \\(" + name +
                                                      "\\)\n.*Session created: " + uuid_pattern);
        ASSERT_TRUE(session_id) << server.output();
        WsClient viewer(server.port(), viewer_target(*session_id), tls);
        EXPECT_FALSE(agent.next_binary().empty());  // StartStream
        EXPECT_EQ(agent.tls_session().substr(0, c.session.size()), c.session);

        const auto exchange = [&](std::int32_t first) {
            std::vector<Bytes> frames;
            for (const std::size_t size : {std::size_t{100}, std::size_t{64 * 1024 + 3}, std::size_t{1024 * 1024}})
                frames.push_back(patterned_frame(first + static_cast<std::int32_t>(frames.size()), size));
            for (const auto& frame : frames) agent.send_binary(frame);
            for (const auto& expected : frames) EXPECT_TRUE(viewer.next_binary(10s) == expected);
            viewer.send_binary(mouse(first));
            EXPECT_EQ(agent.next_binary(), mouse(first));
            viewer.send_binary(chat(std::string(3000, 'c')));
            EXPECT_EQ(agent.next_binary(), chat(std::string(3000, 'c')));
        };
        exchange(0);
        if (c.max_version != TLS1_2_VERSION) {
            agent.update_keys(false);
            viewer.update_keys(true);
            exchange(10);
            agent.update_keys(true);
            exchange(20);
        }
        // Both end with the closing handshake, and close_notify after it.
        for (auto* client : {&viewer, &agent}) {
            client->close();
            auto event = client->next();
            while (event && event->kind == WsEvent::Kind::binary) event = client->next();  // StopStream
            ASSERT_TRUE(event);
            EXPECT_EQ(event->kind, WsEvent::Kind::closed) << event->error;
        }
    }
    EXPECT_EQ(server.output().find("ERROR"), std::string::npos) << server.output();
}

// Bytes that are no record of the session, arriving after the upgrade: the connection
// ends with an error, its session with it, and the server goes on relaying.
TEST_F(Tls, AConnectionWhoseRecordsGoWrongEndsAloneAndTheServerGoesOn) {
    const auto record = [](std::uint8_t type, std::size_t body) {
        Bytes bytes{type, 3, 3, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
        for (std::size_t i = 0; i < body; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 13));
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"a record that fails authentication", record(23, 200)},
        {"a record too long", record(23, 16384 + 257)},
        {"a plaintext handshake record", record(22, 40)},
        {"a record too short for its tag", record(23, 5)},
    };
    ServerProcess server(serving(issue("server")));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto name = "broken-" + std::to_string(++round);
        WsClient agent(server.port(), "/ws/agent?agent_id=" + name + "&hostname=" + name, authority.pem());
        const auto session_id = server.wait_for_match("Agent connected: " + name + " \\(" + name +
                                                      "\\)\n.*Session created: " + uuid_pattern);
        ASSERT_TRUE(session_id) << server.output();
        WsClient viewer(server.port(), viewer_target(*session_id), authority.pem());
        EXPECT_FALSE(agent.next_binary().empty());  // StartStream
        agent.send_raw(c.bytes);
        const auto ended = agent.next();
        ASSERT_TRUE(ended);
        EXPECT_NE(ended->kind, WsEvent::Kind::binary);
        EXPECT_TRUE(server.wait_for_output("WebSocket error from agent " + name)) << server.output();
    }
    // A new pair relays as before.
    WsClient agent(server.port(), "/ws/agent?agent_id=after&hostname=after", authority.pem());
    const auto session_id =
        server.wait_for_match(std::string("Agent connected: after \\(after\\)\n.*Session created: ") + uuid_pattern);
    ASSERT_TRUE(session_id) << server.output();
    WsClient viewer(server.port(), viewer_target(*session_id), authority.pem());
    EXPECT_FALSE(agent.next_binary().empty());
    const auto frame = patterned_frame(1, 70000);
    agent.send_binary(frame);
    EXPECT_TRUE(viewer.next_binary() == frame);
}

// What a TLS client reads at the end of the closing handshake, whichever side starts
// it: the Close frame, then the end of the TLS session (close_notify, which Asio reports
// as eof), never a TCP connection that just ends (stream_truncated).
TEST_F(Tls, ClosingHandshakeEndsTheTlsSessionWithCloseNotify) {
    namespace ssl = boost::asio::ssl;
    namespace websocket = boost::beast::websocket;
    using tcp = boost::asio::ip::tcp;
    // 0x88 is a final frame with the Close opcode, and 0x82 is the mask bit with a length of 2.
    // The mask 1, 2, 3, 4 follows, then the status 1000 (0x03e8) with its two bytes XORed with the
    // first two mask bytes.
    const std::uint8_t client_close[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xe8 ^ 2};  // masked, status 1000
    ServerProcess server(serving(issue("server")));
    // Both directions run against the same server process, each with its own TLS connection.
    for (const bool server_closes : {false, true}) {
        SCOPED_TRACE(server_closes ? "the server closes (a cancelled code)" : "the client closes");
        std::string target = "/ws/agent?agent_id=closer";
        if (server_closes) {
            const auto created = https_request(server.port(), authority.pem(), "POST", "/api/codes",
                                               {{"Content-Type", "application/json"}}, "{}");
            std::smatch code;
            ASSERT_TRUE(std::regex_search(created.body, code, std::regex(R"re("code":"(\d{6})")re"))) << created.body;
            target += "&support_code=" + code[1].str();
            // The code is cancelled before the agent connects with it. The WebSocket handshake
            // below must still succeed, and the Close frame comes from the server afterwards.
            https_request(server.port(), authority.pem(), "POST", "/api/codes/" + code[1].str() + "/cancel");
        }
        boost::asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        context.add_certificate_authority(boost::asio::buffer(authority.pem()));
        context.set_verify_mode(ssl::verify_peer);
        ssl::stream<tcp::socket> stream(io, context);
        stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        stream.handshake(ssl::stream_base::client);
        // This holds a reference to the TLS stream and does no more than the upgrade. Later reads
        // go straight to the TLS stream, so the test sees the raw frame bytes and the exact error
        // that ends the session.
        websocket::stream<ssl::stream<tcp::socket>&> handshake_only(stream);
        handshake_only.handshake("127.0.0.1", target);
        if (!server_closes) boost::asio::write(stream, boost::asio::buffer(client_close));

        std::vector<std::uint8_t> received;
        boost::system::error_code ec;
        std::uint8_t buffer[4096];
        // When the client closes, its Close frame has already gone out, so nothing is left to
        // answer. Otherwise this flag makes sure the answer is sent just once.
        bool answered = !server_closes;
        // Reads until an error of some kind, which is how the end of the session is reported.
        // Bytes that arrive in several pieces are joined in received.
        while (!ec) {
            const auto n = stream.read_some(boost::asio::buffer(buffer), ec);
            received.insert(received.end(), buffer, buffer + n);
            // The server's Close frame (no status) ends what it sends: answer it.
            if (!answered && received.size() >= 2 && received[received.size() - 2] == 0x88 &&
                received.back() == 0x00) {
                boost::asio::write(stream, boost::asio::buffer(client_close));
                answered = true;
            }
        }
        EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
        ASSERT_GE(received.size(), 2u);
        // When the client closes, the server's Close is the first thing received, so its opcode is
        // at index 0. When the server closes, its Close is the last two bytes, 0x88 0x00, so the
        // opcode is second from the end.
        EXPECT_EQ(received[server_closes ? received.size() - 2 : 0], 0x88) << "the Close frame";
    }
}

TEST_F(Tls, KeyExchangeTakesTheFastestGroupTheClientOffers) {
    // A client whose own order puts P-384 first, as some systems' OpenSSL configuration
    // does: the server's order decides, so the exchange is X25519, several times cheaper.
    namespace ssl = boost::asio::ssl;
    using tcp = boost::asio::ip::tcp;
    ServerProcess server(serving(issue("server")));
    boost::asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set1_groups_list(context.native_handle(), "P-384:P-256:X25519"), 1);
    context.add_certificate_authority(boost::asio::buffer(authority.pem()));
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(io, context);
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    stream.handshake(ssl::stream_base::client);
    EVP_PKEY* exchanged = nullptr;
    ASSERT_EQ(SSL_get_peer_tmp_key(stream.native_handle(), &exchanged), 1);
    EXPECT_EQ(EVP_PKEY_get_id(exchanged), EVP_PKEY_X25519);
    EVP_PKEY_free(exchanged);
}

// A client that comes back resumes its session with the ticket of its first connection,
// which carries exactly one, whether its first answer was a page or a WebSocket's 101;
// a resumed session's WebSocket goes on in the server's own records too.
TEST_F(Tls, ClientsThatComeBackResumeWithTheTicketOfTheirFirstConnection) {
    namespace ssl = boost::asio::ssl;
    namespace websocket = boost::beast::websocket;
    using tcp = boost::asio::ip::tcp;
    ServerProcess server(serving(issue("server")));
    struct Case {
        const char* what;
        int max_version;
        bool websocket;
    };
    const Case cases[] = {
        {"TLS 1.3, a request", TLS1_3_VERSION, false},
        {"TLS 1.3, a WebSocket", TLS1_3_VERSION, true},
        {"TLS 1.2, a request", TLS1_2_VERSION, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        SSL_CTX_set_max_proto_version(context.native_handle(), c.max_version);
        context.add_certificate_authority(boost::asio::buffer(authority.pem()));
        context.set_verify_mode(ssl::verify_peer);
        // Counts the tickets the server sends, and keeps the last.
        struct Tickets {
            int count = 0;
            SSL_SESSION* last = nullptr;
        } tickets;
        static const int tickets_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        SSL_CTX_set_ex_data(context.native_handle(), tickets_index, &tickets);
        SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_CTX_sess_set_new_cb(context.native_handle(), [](SSL* ssl, SSL_SESSION* session) {
            auto* seen = static_cast<Tickets*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tickets_index));
            ++seen->count;
            if (seen->last) SSL_SESSION_free(seen->last);
            seen->last = session;
            return 1;  // kept
        });

        const auto connect = [&](SSL_SESSION* resume) {
            auto stream = std::make_unique<ssl::stream<tcp::socket>>(io, context);
            if (resume) SSL_set_session(stream->native_handle(), resume);
            stream->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
            stream->handshake(ssl::stream_base::client);
            if (c.websocket) {
                // The closing handshake: the server's Close frame comes in its own records.
                websocket::stream<ssl::stream<tcp::socket>&> socket(*stream);
                socket.handshake("127.0.0.1", "/ws/agent?agent_id=returning");
                boost::system::error_code ignored;  // the TCP end after it
                socket.close(websocket::close_code::normal, ignored);
                EXPECT_EQ(socket.reason().code, websocket::close_code::normal);
            } else {
                const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                boost::asio::write(*stream, boost::asio::buffer(request));
                std::string answer;
                char buffer[1024];
                while (answer.find("\r\n\r\nOK") == std::string::npos)
                    answer.append(buffer, stream->read_some(boost::asio::buffer(buffer)));
                EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
            }
            return stream;
        };

        const auto first = connect(nullptr);
        EXPECT_FALSE(SSL_session_reused(first->native_handle()));
        EXPECT_EQ(tickets.count, 1);
        ASSERT_NE(tickets.last, nullptr);
        const auto again = connect(tickets.last);
        EXPECT_TRUE(SSL_session_reused(again->native_handle()));
        if (tickets.last) SSL_SESSION_free(tickets.last);
    }
}

TEST_F(Tls, HangupLoadsANewPairAndKeepsTheOldOneWhenTheNewOneFails) {
    const auto files = issue("server", {.common_name = "before.test", .serial = 1});
    ServerProcess server(serving(files));
    WsClient agent(server.port(), "/ws/agent?agent_id=machine-3&hostname=DESK&support_code=626262", authority.pem());
    WsClient viewer(server.port(), viewer_target(session_of(server)), authority.pem());
    EXPECT_FALSE(agent.next_binary().empty());
    const auto relayed = [&](std::int32_t sequence) {
        const auto bytes = patterned_frame(sequence, 50 * 1024);
        agent.send_binary(bytes);
        EXPECT_TRUE(viewer.next_binary() == bytes) << "frame " << sequence;
        viewer.send_binary(mouse(sequence));
        EXPECT_EQ(agent.next_binary(), mouse(sequence));
    };
    relayed(1);

    // Renewed in place, as a renewal client does.
    const auto renewed = issue("renewed", {.common_name = "after.test", .serial = 2});
    std::filesystem::copy_file(renewed.certificate, files.certificate,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(renewed.key, files.key, std::filesystem::copy_options::overwrite_existing);
    server.signal(SIGHUP);
    EXPECT_TRUE(
        server.wait_for_output("INFO ostrivo_server: TLS certificate reloaded, subject CN=after.test, expires "))
        << server.output();
    const auto after = tls_handshake(server.port(), authority.pem());
    EXPECT_EQ(after.common_name, "after.test");
    EXPECT_EQ(after.serial, 2);
    relayed(2);

    // Half a renewal: a new certificate, the key of the old one.
    const auto half = issue("half", {.common_name = "half.test", .serial = 3});
    std::filesystem::copy_file(half.certificate, files.certificate, std::filesystem::copy_options::overwrite_existing);
    server.signal(SIGHUP);
    const std::string refused = "ERROR ostrivo_server: TLS certificate reload failed, keeping the one in use: "
                                "TLS_KEY_FILE " + files.key.string() + " does not match the certificate";
    EXPECT_TRUE(server.wait_for_output(refused)) << server.output();
    EXPECT_EQ(tls_handshake(server.port(), authority.pem()).serial, 2);
    EXPECT_EQ(https_request(server.port(), authority.pem(), "GET", "/health").body, "OK");
    relayed(3);
}

// The default action of SIGHUP ends a process, so a server without TLS has to handle the signal as
// well. The last check gives it 100 ms to exit and expects that it does not.
TEST(TlsUnset, HangupWithoutTlsChangesNothing) {
    ServerProcess server;
    server.signal(SIGHUP);
    EXPECT_TRUE(server.wait_for_output("INFO ostrivo_server: SIGHUP received, no TLS certificate to reload\n"));
    EXPECT_EQ(http_request(server.port(), "GET", "/health").body, "OK");
    EXPECT_FALSE(server.wait_for_exit(100ms));
}

TEST_F(Tls, StartUpStopsForAPairThatCannotBeUsed) {
    const auto good = issue("good");
    const auto other = issue("other");
    // Both limits are offsets from now, so the certificate was valid from 48 hours ago until one
    // hour ago, whenever the test runs.
    const auto expired = issue("expired", {.not_before = -std::chrono::hours(48), .not_after = -std::chrono::hours(1)});
    const auto garbage = dir_ / "garbage.pem";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before a server reads it.
    std::ofstream(garbage) << "not a certificate\n";
    // The folder exists but no file of this name is created, which gives the "No such file or
    // directory" error.
    const auto missing = (dir_ / "missing.pem").string();

    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string error;  // a regular expression for the whole of standard error
    };
    // In the patterns, \S+ stands for the work folder, whose path changes from run to run, and the
    // file name after it shows which of the two files is blamed.
    const Case cases[] = {
        {"certificate alone",
         {{"TLS_CERT_FILE", good.certificate.string()}},
         "Error: TLS_CERT_FILE is set but TLS_KEY_FILE is not: set both or neither\n"},
        {"key alone",
         {{"TLS_KEY_FILE", good.key.string()}},
         "Error: TLS_KEY_FILE is set but TLS_CERT_FILE is not: set both or neither\n"},
        {"missing certificate",
         {{"TLS_CERT_FILE", missing}, {"TLS_KEY_FILE", good.key.string()}},
         "Error: TLS_CERT_FILE \\S+missing\\.pem cannot be read: No such file or directory\n"},
        {"missing key",
         {{"TLS_CERT_FILE", good.certificate.string()}, {"TLS_KEY_FILE", missing}},
         "Error: TLS_KEY_FILE \\S+missing\\.pem cannot be read: No such file or directory\n"},
        {"not PEM",
         {{"TLS_CERT_FILE", garbage.string()}, {"TLS_KEY_FILE", good.key.string()}},
         "Error: TLS_CERT_FILE \\S+garbage\\.pem holds no usable PEM certificate: .+\n"},
        {"key of another certificate",
         {{"TLS_CERT_FILE", good.certificate.string()}, {"TLS_KEY_FILE", other.key.string()}},
         "Error: TLS_KEY_FILE \\S+other\\.key does not match the certificate in TLS_CERT_FILE \\S+good\\.crt\n"},
        {"expired",
         {{"TLS_CERT_FILE", expired.certificate.string()}, {"TLS_KEY_FILE", expired.key.string()}},
         "Error: the certificate in TLS_CERT_FILE \\S+expired\\.crt expired on "
         "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} UTC\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions options;
        options.env.insert(c.env.begin(), c.env.end());
        // These servers exit before they listen, so the constructor must not wait for them to
        // become ready.
        options.wait_until_listening = false;
        ServerProcess server(options);
        EXPECT_EQ(server.wait_for_exit(), 1);
        // regex_match has to cover the whole text, so one extra line on standard error fails the
        // case even when the expected message is there.
        EXPECT_TRUE(std::regex_match(server.errors(), std::regex(c.error))) << server.errors();
        EXPECT_EQ(server.output().find("Server listening"), std::string::npos) << server.output();
    }
}

}  // namespace
}  // namespace ostrivo::e2e
