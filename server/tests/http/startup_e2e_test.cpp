// Start-up of the real binary: listening address forms and errors, the log format.

#include "http_client.hpp"
#include "server_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

namespace ostrivo::e2e {
namespace {

// The map replaces the default environment whole, so a test that wants plain text has to name
// NO_COLOR again. Pass `wait` as false where the server is expected to exit during start-up; it
// never gets to listening then, so there is nothing to wait for.
ServerOptions with_env(std::map<std::string, std::string> env, bool wait = true) {
    ServerOptions options;
    options.env = std::move(env);
    options.wait_until_listening = wait;
    return options;
}

// Half the hard limit on descriptors as the soft one, so that the server raises it.
ServerOptions with_open_file_limit_to_raise() {
    rlimit limit{};
    // EXPECT, not ASSERT: a fatal assertion returns without a value and so compiles only in
    // functions returning void.
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ServerOptions options;
    options.open_files = static_cast<unsigned>(limit.rlim_max);
    // With a hard limit of 4096, for example, the server starts with a soft limit of 2048 and has
    // room to raise it.
    options.soft_open_files = static_cast<unsigned>(limit.rlim_max / 2);
    return options;
}

TEST(Startup, LogsExactlyTheBannerAndBothAddressLinesInOrder) {
    // The open file limit is raised on the way, without a word in the log.
    ServerProcess server(with_open_file_limit_to_raise());
    const auto log = server.output();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const std::regex lines("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ostrivo_server: Ostrivo Server v0\\.1\\.0\n"
                           "\\S+  INFO ostrivo_server: Loaded configuration, listening on " + address + "\n"
                           "\\S+  INFO ostrivo_server: Server listening on " + address + "\n");
    // regex_match has to cover the whole text, so one extra, missing or reordered line fails the
    // test. Only the first line spells out the timestamp, with six digits of fraction and a Z; the
    // other two accept any run of non-blanks there.
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(http_request(server.port(), "GET", "/health").body, "OK");
}

TEST(Startup, IgnoresArgumentsThatNameNoToolCommand) {
    const std::vector<std::string> cases[] = {
        {"--port", "1", "--listen", "127.0.0.1:1", "extra"},
        {"frobnicate"},
        {"--help"},
        {"users", "list"},
    };
    for (const auto& args : cases) {
        ServerOptions options;
        options.args = args;
        ServerProcess server(options);
        const auto label = args.front();
        EXPECT_NE(server.output().find("Server listening on 127.0.0.1:" + std::to_string(server.port()) + "\n"),
                  std::string::npos)
            << label;
        EXPECT_EQ(http_request(server.port(), "GET", "/health").body, "OK") << label;
        EXPECT_EQ(server.errors(), "") << label;
    }
}

TEST(Startup, ColoursStayOnUnlessNoColorHasAValue) {
    for (const auto& [value, coloured] : {std::pair{"", true}, std::pair{"1", false}}) {
        ServerProcess server(with_env({{"NO_COLOR", value}}));
        EXPECT_EQ(server.output().find("\x1b[") != std::string::npos, coloured) << "NO_COLOR=" << value;
    }
    // A variable that is absent altogether cannot be written as a value in the loop above, so it
    // gets a server of its own.
    ServerProcess unset(with_env({}));
    EXPECT_NE(unset.output().find("\x1b["), std::string::npos);
}

TEST(Startup, ListensOnBracketedIpv6) {
    // LISTEN_ADDR has to hold the complete address, so the port is picked before the server
    // starts.
    const auto port = free_port();
    const std::string address = "[::1]:" + std::to_string(port);
    ServerOptions options = with_env({{"NO_COLOR", "1"}, {"LISTEN_ADDR", address}});
    ServerProcess server(options);
    EXPECT_NE(server.output().find("Server listening on " + address + "\n"), std::string::npos);

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // http_request is given a port but no address, so the IPv6 side is tried with a bare
    // connection. make_address takes the address without the brackets that LISTEN_ADDR needs.
    socket.connect({boost::asio::ip::make_address("::1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(Startup, PortZeroIsLoggedAsGiven) {
    ServerProcess server(with_env({{"NO_COLOR", "1"}, {"LISTEN_ADDR", "127.0.0.1:0"}}));
    EXPECT_NE(server.output().find("Server listening on 127.0.0.1:0\n"), std::string::npos);
    // The log shows 0 and not the port that the system picked, so the test has no port to connect
    // to. Still running after 200 ms stands in for a request.
    EXPECT_FALSE(server.wait_for_exit(std::chrono::milliseconds(200)));
}

TEST(Startup, DefaultAddressIsAllInterfacesOnPort3002) {
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v4());
    probe.bind({boost::asio::ip::address_v4::any(), 3002}, ec);
    // Another program holding the port says nothing about the server, so the test is skipped
    // instead of failed.
    if (ec) GTEST_SKIP() << "port 3002 is taken on this machine";
    // The probe must let go of the port first, or the server's own bind would fail with the
    // address in use.
    probe.close();

    ServerOptions options = with_env({{"NO_COLOR", "1"}, {"DEBUG", "TRUE"}});
    options.pick_port = false;
    ServerProcess server(options);
    const auto log = server.output();
    EXPECT_NE(log.find("Loaded configuration, listening on 0.0.0.0:3002\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Server listening on 0.0.0.0:3002\n"), std::string::npos) << log;
    EXPECT_EQ(http_request(3002, "GET", "/health").status, 200u);
}

TEST(Startup, UnusableAddressesEndWithStatusOne) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free one. The acceptor has to outlive the loop below,
    // because the `busy` case relies on the port staying taken.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

    struct Case {
        std::string address;
        std::string error;
    };
    const Case cases[] = {
        {"", "Error: invalid socket address syntax\n"},
        {"localhost:3002", "Error: invalid socket address syntax\n"},
        {"127.0.0.1", "Error: invalid socket address syntax\n"},
        {"::1:3002", "Error: invalid socket address syntax\n"},
        {busy, "Error: Address already in use\n"},
        {"192.0.2.1:3002", "Error: Cannot assign requested address\n"},
    };
    for (const auto& c : cases) {
        ServerProcess server(with_env({{"NO_COLOR", "1"}, {"LISTEN_ADDR", c.address}}, false));
        EXPECT_EQ(server.wait_for_exit(), 1) << c.address;
        EXPECT_EQ(server.errors(), c.error) << c.address;
        const auto log = server.output();
        EXPECT_NE(log.find("Ostrivo Server v0.1.0\n"), std::string::npos) << c.address;
        // The address is logged as it was given, before it is known to be usable, so even one that
        // does not parse shows up here. Only the "Server listening" line depends on success.
        EXPECT_NE(log.find("Loaded configuration, listening on " + c.address + "\n"), std::string::npos)
            << c.address;
        EXPECT_EQ(log.find("Server listening"), std::string::npos) << c.address;
    }
}

TEST(Startup, AnUnusableSupportUrlEndsStartUp) {
    for (const char* url : {"ws://relay.example/ws/support", "wss://relay.example/ws/agent", "not a url", ""}) {
        ServerProcess server(with_env({{"NO_COLOR", "1"}, {"SUPPORT_URL", url}}, false));
        EXPECT_EQ(server.wait_for_exit(), 1) << url;
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // rest of the message is left open.
        EXPECT_EQ(server.errors().rfind("Error: SUPPORT_URL", 0), 0u) << url << ": " << server.errors();
        EXPECT_EQ(server.output().find("Server listening"), std::string::npos) << url;
    }
    // The counterpart to the refusals: the wss scheme together with the /ws/support path is
    // accepted, also with an explicit port. Each refused relay URL above differs from it in one of
    // those two parts.
    ServerProcess accepted(with_env({{"NO_COLOR", "1"}, {"SUPPORT_URL", "wss://relay.example:8443/ws/support"}}));
    EXPECT_EQ(http_request(accepted.port(), "GET", "/health").body, "OK");
}

}  // namespace
}  // namespace ostrivo::e2e
