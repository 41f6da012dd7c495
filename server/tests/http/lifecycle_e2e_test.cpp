// The life of the real binary beyond a single request: orderly shutdown on a signal,
// its timeouts, and a server that runs out of file descriptors.

#include "http_client.hpp"
#include "server_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace ostrivo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Adds to the variables that ServerOptions sets by default; insert leaves a name that is already
// there unchanged. Pass false for wait when the server is expected to end before it listens.
ServerOptions with_env(std::map<std::string, std::string> env, bool wait = true) {
    ServerOptions options;
    options.env.insert(env.begin(), env.end());
    options.wait_until_listening = wait;
    return options;
}

// Does not ask for the connection to be closed, so after the answer it stays open and idle, ready
// for the next request.
const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
// A request whose two-byte body has not been sent yet: the handler waits for it.
const std::string half_sent_post =
    "POST /api/codes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Moves on by one character after each find, so overlapping occurrences count separately: "aa"
    // is found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// The log up to `text`; a failure with the whole log when it never comes.
std::string log_through(const ServerProcess& server, const std::string& text, std::chrono::milliseconds wait = 5s) {
    if (auto log = server.wait_for_output(text, wait)) return *log;
    // Marks the test as failed but lets it go on, so callers get the log as it stands and their
    // later checks still run.
    ADD_FAILURE() << "never logged: " << text << "\n" << server.output() << server.errors();
    return server.output();
}

TEST(Shutdown, EitherSignalEndsAnIdleServerAtOnceWithStatusZero) {
    for (int number : {SIGTERM, SIGINT}) {
        ServerProcess server;
        const auto signalled = Clock::now();
        server.signal(number);
        // The result is an optional status: a server that is still running after the wait gives an
        // empty one, which does not equal 0 and fails here too.
        EXPECT_EQ(server.wait_for_exit(3s), 0) << number;
        EXPECT_LT(Clock::now() - signalled, 2s) << number;
        const auto log = server.output();
        const auto shutting_down = log.find(" INFO ostrivo_server: Shutting down\n");
        const auto complete = log.find(" INFO ostrivo_server: Shutdown complete\n");
        EXPECT_NE(shutting_down, std::string::npos) << log;
        EXPECT_LT(shutting_down, complete) << log;
        EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    }
}

TEST(Shutdown, AnswersRequestsInProgressClosesIdleConnectionsAndStopsListening) {
    ServerProcess server;
    RawConnection idle(server.port());
    idle.send(health);
    // Once it has had an answer, this connection is a kept-alive one between two requests, which
    // the shutdown may close at once.
    ASSERT_NE(idle.receive_until("\r\n\r\nOK").find("HTTP/1.1 200 OK"), std::string::npos);
    RawConnection busy(server.port());
    busy.send(half_sent_post);
    std::this_thread::sleep_for(200ms);  // the handler is now waiting for the body

    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    // From here on the signal is known to have been handled, so the checks below do not race with
    // its delivery.
    log_through(server, "Shutting down");
    // The port may close a moment after the log line, so it is polled for up to a second.
    const auto refused_by = Clock::now() + 1s;
    while (!connection_refused(server.port()) && Clock::now() < refused_by) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(connection_refused(server.port()));
    EXPECT_TRUE(idle.closed_by_server(1s));
    // An empty result means the process is still alive: the half-sent request holds up the exit.
    EXPECT_FALSE(server.wait_for_exit(300ms)) << "ended before answering the request in progress";

    // These are the two bytes that Content-Length announced; the handler can now finish.
    busy.send("{}");
    const auto answer = busy.receive_until("\"code\":");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    // The request did not ask for this. The server announces the close itself because it is
    // shutting down.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(busy.closed_by_server(3s));
    EXPECT_EQ(server.wait_for_exit(5s), 0);
    EXPECT_LT(Clock::now() - signalled, 5s);
    const auto log = server.output();
    EXPECT_LT(log.find("Created support code"), log.find("Shutdown complete")) << log;
}

TEST(Shutdown, CutsWhatIsStillOpenWhenTheTimeoutIsUp) {
    // The body is never sent in this test, so only the timeout of one second can end the wait.
    ServerProcess server(with_env({{"SHUTDOWN_TIMEOUT", "1"}}));
    RawConnection busy(server.port());
    busy.send(half_sent_post);
    std::this_thread::sleep_for(200ms);
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    // Cutting connections at the timeout still counts as an orderly end, with status 0.
    EXPECT_EQ(server.wait_for_exit(5s), 0);
    const auto waited = Clock::now() - signalled;
    // The lower bound, a little under the full second to allow for timing, shows that the server
    // did wait; the upper one shows that it did not wait much longer.
    EXPECT_GT(waited, 900ms);
    EXPECT_LT(waited, 3s);
    const auto log = server.output();
    EXPECT_NE(log.find("WARN ostrivo_server: Shutdown timeout of 1s reached, cutting 1 open connections\n"),
              std::string::npos)
        << log;
    EXPECT_LT(log.find("Shutdown timeout"), log.find("Shutdown complete")) << log;
    EXPECT_TRUE(busy.closed_by_server(1s));
}

TEST(Shutdown, ASecondSignalEndsTheWaitAtOnceWithAFailureStatus) {
    ServerProcess server;
    RawConnection busy(server.port());
    busy.send(half_sent_post);
    std::this_thread::sleep_for(200ms);
    server.signal(SIGTERM);
    // The second signal has to arrive when the first has already been handled, or it would not be
    // a second one to the server.
    log_through(server, "Shutting down");
    const auto second = Clock::now();
    // The other signal this time: the two need not be the same to end the wait.
    server.signal(SIGINT);
    const auto status = server.wait_for_exit(2s);
    // The status is read through the optional below, so the test must stop if the process has not
    // ended.
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_LT(Clock::now() - second, 1s);
    EXPECT_EQ(server.output().find("Shutdown complete"), std::string::npos);
}

TEST(Timeouts, AValueThatIsNotWholeSecondsEndsStartUp) {
    // The server is expected to give up before it listens, so the test must not wait for that.
    ServerProcess server(with_env({{"SHUTDOWN_TIMEOUT", "1.5"}}, false));
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.errors().rfind("Error: SHUTDOWN_TIMEOUT must be a whole number of seconds", 0), 0u)
        << server.errors();
    EXPECT_EQ(server.output().find("Server listening"), std::string::npos);
}

// The server's side of a loopback connection from `client_port`, as /proc/net/tcp
// shows it: its timer field ("02:..." while a keep-alive timer runs) and its inode.
struct ServerSide {
    std::string timer = "no such socket";
    std::string inode;
};
ServerSide server_side(unsigned short server_port, unsigned short client_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char local[32];
    char remote[32];
    std::snprintf(local, sizeof local, ":%04X ", server_port);
    std::snprintf(remote, sizeof remote, ":%04X ", client_port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if ((local_address + " ").find(local) != std::string::npos &&
            (remote_address + " ").find(remote) != std::string::npos)
            return {timer, inode};
    }
    return {};
}

// A copy of the descriptor that process `pid` holds for the socket `inode`; -1 if none.
int copy_of_descriptor(int pid, const std::string& inode) {
    const auto process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return -1;
    int copy = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]")
            copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename()), 0));
    }
    ::close(process);
    return copy;
}

// From the first connection on: the options come from the listening socket.
TEST(Descriptors, AcceptedConnectionsHaveKernelKeepAliveAndSendWithoutDelay) {
    ServerProcess server;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    std::this_thread::sleep_for(200ms);  // accepted meanwhile
    const auto side = server_side(server.port(), client.local_endpoint().port());
    EXPECT_EQ(side.timer.substr(0, 3), "02:");

    const int accepted = copy_of_descriptor(server.pid(), side.inode);
    ASSERT_GE(accepted, 0) << "the server's end of the connection was not found";
    int no_delay = 0, keep_alive = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    size = sizeof keep_alive;
    ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &keep_alive, &size), 0);
    ::close(accepted);
    EXPECT_NE(no_delay, 0);
    EXPECT_NE(keep_alive, 0);
}

TEST(Descriptors, AcceptingPausesWhenTheyRunOutAndResumesWhenSomeAreFree) {
    ServerOptions options;
    options.open_files = 64;
    ServerProcess server(options);
    const auto metrics = http_request(server.port(), "GET", "/metrics").body;
    // Shows that the limit has reached the process before the test relies on it.
    EXPECT_NE(metrics.find("\nprocess_max_fds 64\n"), std::string::npos) << metrics;

    // Connections that each had an answer, until one waits in vain.
    std::vector<std::unique_ptr<RawConnection>> open;
    std::unique_ptr<RawConnection> waiting;
    // The server needs descriptors for itself as well, so it cannot hold 64 connections under this
    // limit and the loop is bound to find one that waits.
    while (!waiting && open.size() < 64) {
        auto next = std::make_unique<RawConnection>(server.port());
        next->send(health);
        // The kernel completes the connection before the server accepts it, so connecting and
        // sending succeed even then. Only the missing answer shows that it was not accepted.
        const bool answered = next->receive_until("\r\n\r\nOK", 500ms).find("200 OK") != std::string::npos;
        if (answered) open.push_back(std::move(next));
        else waiting = std::move(next);
    }
    ASSERT_TRUE(waiting) << "every connection was answered under a limit of 64 descriptors";
    log_through(server, "ERROR ostrivo_server: accept error: Too many open files\n");

    // Open connections keep working; the loop does not spin meanwhile.
    const auto errors_before = count(server.output(), "accept error");
    // Takes about 900 ms in all, during which at most three more accept errors may be logged; a
    // loop that retried without a pause would log far more.
    for (int i = 0; i < 3; ++i) {
        open.front()->send(health);
        EXPECT_NE(open.front()->receive_until("\r\n\r\nOK").find("200 OK"), std::string::npos);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LE(count(server.output(), "accept error") - errors_before, 3u);

    // Destroys the last four connections, which closes them and frees descriptors in the server.
    open.resize(open.size() - 4);
    // The request was sent long before and has been waiting in the socket's buffer, so it is
    // answered as soon as the connection is accepted, without being sent again.
    EXPECT_NE(waiting->receive_until("\r\n\r\nOK", 3s).find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace ostrivo::e2e
