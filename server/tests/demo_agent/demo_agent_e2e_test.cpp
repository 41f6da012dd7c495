// The demo agent binary against the real server: a viewer of its own sees its
// frames, its input and its chat answers; a Disconnect ends it with status 0.

#include "http_client.hpp"
#include "input.hpp"
#include "proto/message.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace proto = ostrivo::proto;

// A program run with `argv`, its standard output and error in one file.
class ChildProcess {
public:
    // Starts the program named by args[0], which must be a path because execv does not search
    // PATH. The child sends both outputs to the log file and is killed if its parent dies first.
    // If the program cannot be started, the child ends with status 127, which wait_for_exit then
    // reports.
    explicit ChildProcess(std::vector<std::string> args) {
        // mkstemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/ostrivo-demo-agent-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        log_ = pattern;
        // The pointers lead into the strings of args, which must stay unchanged until execv. The
        // list is built before the fork to keep allocation out of the child, and execv needs the
        // null at its end.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fd);
    }
    ~ChildProcess() {
        // Without a recorded status the child may still run, so it is killed and then waited for,
        // leaving no zombie. With one, the child has been reaped and its pid may belong to another
        // process.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(log_);
    }

    // Reads the whole file anew on each call, through a stream of its own that does not disturb
    // the child's writing position.
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Looks every 10 ms through everything printed since the start, so text that appeared before
    // the call counts at once. It therefore cannot wait for a second occurrence of the same text.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output().find(text) == std::string::npos) {
            // Checked after the search, so even a timeout of zero looks once.
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Polls without blocking and returns nothing on timeout, leaving the child running for the
    // destructor. A comparison with 0 then fails as well, so a hanging program is not mistaken for
    // a good exit.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            // waitpid returns 0 while the child runs and its pid once it has ended. Death by a
            // signal is reported as shells do it: SIGKILL, number 9, becomes 137.
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            else
                std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

private:
    std::filesystem::path log_;
    int pid_ = -1;
    // Filled once, when the child is reaped, which can happen only one time; later calls answer
    // from here.
    std::optional<int> status_;
};

// ostrivo-demo-agent run with `args`.
class AgentProcess : public ChildProcess {
public:
    explicit AgentProcess(std::vector<std::string> args) : ChildProcess(with_binary(std::move(args))) {}

private:
    // Static because it runs before the base class is constructed. The binary goes to the front,
    // where ChildProcess expects the program path.
    static std::vector<std::string> with_binary(std::vector<std::string> args) {
        args.insert(args.begin(), OSTRIVO_DEMO_AGENT_BINARY);
        return args;
    }
};

std::string url(const ServerProcess& server) { return "ws://127.0.0.1:" + std::to_string(server.port()); }

std::string create_code(const ServerProcess& server) {
    const auto answer = http_request(server.port(), "POST", "/api/codes", {{"Content-Type", "application/json"}}, "{}");
    // at() and as_string() throw when the answer has no such string, so a failed request stops the
    // test here.
    return std::string(boost::json::parse(answer.body).at("code").as_string());
}

boost::json::array sessions(const ServerProcess& server) {
    return boost::json::parse(http_request(server.port(), "GET", "/api/sessions").body).as_array();
}

// The id of the one session the server has, once it has one.
std::string only_session(const ServerProcess& server) {
    // The agent registers in its own time, so the list is asked for until it fills or five seconds
    // pass. A timeout is not reported here; the count below catches it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sessions(server).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const auto list = sessions(server);
    // None is as wrong as two, and the message shows what was listed.
    if (list.size() != 1) throw std::runtime_error("expected one session, got " + boost::json::serialize(list));
    return std::string(list[0].at("id").as_string());
}

// Bytes that do not decode end the test with the decoder's own text, so callers can rely on a real
// message.
proto::Message next_message(WsClient& viewer) {
    auto decoded = proto::decode(viewer.next_binary());
    if (!decoded) throw std::runtime_error(decoded.error().text());
    return *decoded;
}

// The next video frame the viewer gets, its JPEG decoded into RGB.
struct Picture {
    proto::VideoFrame frame;
    int width = 0;
    int height = 0;
    // Three bytes per pixel, row after row with no gap between rows.
    std::vector<std::uint8_t> rgb;
    // The point must lie inside the picture. In a 320-pixel-wide one, (98, 78) starts at byte (78
    // * 320 + 98) * 3 = 75174. The limits are loose because JPEG does not keep colours exactly.
    bool red_at(int x, int y) const {
        const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return p[0] > 180 && p[1] < 100 && p[2] < 120;
    }
};

// Reads on until a video frame comes and drops every other message on the way, so it must not be
// used while a chat answer is awaited.
Picture next_picture(WsClient& viewer) {
    for (;;) {
        auto message = next_message(viewer);
        auto* frame = std::get_if<proto::VideoFrame>(&message.payload);
        if (!frame) continue;
        auto* encoded = std::get_if<proto::Encoded1>(&frame->encoding);
        if (!encoded) throw std::runtime_error("a frame without encoded1");
        // The frame is copied, while `encoded` still points into `message`, which lives until this
        // round of the loop ends.
        Picture picture{*frame};
        const auto& jpeg = encoded->frame.data;
        tjhandle handle = tjInitDecompress();
        int subsampling = 0, colourspace = 0;
        // The header gives the size, which is needed before the pixel buffer can be made.
        if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &picture.width, &picture.height, &subsampling,
                                &colourspace) != 0)
            throw std::runtime_error("encoded1 is not a JPEG");
        picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
        // The row length of 0 tells the library to pack rows tightly, which is the layout red_at
        // counts on.
        tjDecompress2(handle, jpeg.data(), jpeg.size(), picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB,
                      0);
        tjDestroy(handle);
        return picture;
    }
}

TEST(DemoAgentE2E, StreamsWhileWatchedAppliesInputAnswersChatAndLeavesOnDisconnect) {
    ServerProcess server;
    const auto code = create_code(server);
    AgentProcess agent({"--url", url(server), "--code", code, "--name", "Front desk", "--size", "320x240", "--fps", "20"});
    // The agent prints this line once it has joined, and the code in it shows that it used the
    // right one.
    ASSERT_TRUE(agent.wait_for_output("with support code " + code)) << agent.output();
    const auto session = only_session(server);
    // The agent's own status report names it and its system.
    ASSERT_TRUE(server.wait_for_output("Agent status update: Front desk - streaming=false")) << server.output();
    const auto listed = sessions(server)[0].as_object();
    EXPECT_EQ(listed.at("agent_name").as_string(), "Front desk");
    EXPECT_EQ(listed.at("os_version").as_string(), "Ostrivo demo desktop");

    // Up to here the agent reported streaming=false; a viewer joining is what starts the frames.
    WsClient viewer(server.port(), "/ws/viewer?session_id=" + session);
    ASSERT_TRUE(agent.wait_for_output("Streaming for viewer")) << agent.output();
    const auto first = next_picture(viewer);
    EXPECT_EQ(first.width, 320);
    EXPECT_EQ(first.height, 240);
    // A stamp in seconds would be about a thousand times smaller and fail here.
    EXPECT_GT(first.frame.timestamp, 1'700'000'000'000) << "stamped in milliseconds since 1970";
    const auto second = next_picture(viewer);
    // next_picture passes over no video frame, so consecutive pictures must have consecutive
    // numbers.
    EXPECT_EQ(second.frame.sequence, first.frame.sequence + 1);

    // A click: the frames after it show its mark (radius 4 at this size) up and to the left
    // of the pointer, whose tip is at the click.
    EXPECT_FALSE(second.red_at(98, 78));
    proto::MouseEvent click;
    // The pixel tested is (98, 78), two to the left of the click and two above it, well within the
    // mark. It was not red in the frame before, so red there afterwards comes from the click.
    click.x = 100;
    click.y = 80;
    click.event_type = demo::mouse_button_down;
    click.buttons = proto::MouseButtons{.left = true};
    viewer.send_binary(proto::encode(proto::Message{click}));
    bool marked = false;
    // Frames already on their way when the click was sent do not show it yet, so up to 20 are
    // looked at, about a second's worth at 20 frames per second.
    for (int i = 0; i < 20 && !marked; ++i) marked = next_picture(viewer).red_at(98, 78);
    EXPECT_TRUE(marked);

    proto::ChatMessage chat;
    chat.id = "1";
    chat.sender = "Dana";
    chat.content = "Hello there";
    viewer.send_binary(proto::encode(proto::Message{chat}));
    std::optional<proto::ChatMessage> answer;
    // Video frames keep arriving between the messages, so up to 40 messages of any kind are read
    // before giving up.
    for (int i = 0; i < 40 && !answer; ++i) {
        auto message = next_message(viewer);
        if (auto* c = std::get_if<proto::ChatMessage>(&message.payload)) answer = *c;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sender, "Front desk");
    EXPECT_EQ(answer->content, "Demo agent here. You wrote: Hello there");
    EXPECT_FALSE(answer->id.empty());
    EXPECT_TRUE(agent.wait_for_output("Chat from Dana: Hello there"));

    // Only the viewer leaves. The agent stops streaming but keeps its session, which the DELETE
    // below still finds.
    viewer.close();
    EXPECT_TRUE(agent.wait_for_output("Streaming stopped: no viewer left")) << agent.output();

    EXPECT_EQ(http_request(server.port(), "DELETE", "/api/sessions/" + session).status, 200u);
    EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
    // The status alone does not say why the agent left; the text shows that it was the
    // administrator's request.
    EXPECT_NE(agent.output().find("Disconnected by the server: Disconnected by administrator"), std::string::npos);
    EXPECT_TRUE(server.wait_for_output("Session " + session + " ended")) << server.output();
}

TEST(DemoAgentE2E, WithAnAgentIdTheSessionIsPersistent) {
    ServerProcess server;
    AgentProcess agent({"--url", url(server), "--agent-id", "lab-pc-3", "--size", "64x64"});
    // No --name was given, so the name in brackets is the agent's default.
    ASSERT_TRUE(agent.wait_for_output("as agent lab-pc-3 (Demo desktop)")) << agent.output();
    // Called for its waiting and for its check that there is exactly one session; the id is not
    // needed.
    only_session(server);
    const auto listed = sessions(server)[0].as_object();
    EXPECT_EQ(listed.at("agent_id").as_string(), "lab-pc-3");
    EXPECT_TRUE(listed.at("is_persistent").as_bool());
}

TEST(DemoAgentE2E, ACancelledCodeEndsTheAgentWithStatusZero) {
    ServerProcess server;
    const auto code = create_code(server);
    // Cancelled before the agent starts, so the agent learns of it when it tries to join, not in
    // the middle of a session.
    ASSERT_EQ(http_request(server.port(), "POST", "/api/codes/" + code + "/cancel").status, 200u);
    AgentProcess agent({"--url", url(server), "--code", code});
    EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
    EXPECT_NE(agent.output().find("Disconnected by the server: Support session was cancelled by technician"),
              std::string::npos)
        << agent.output();
}

TEST(DemoAgentE2E, AServerShuttingDownEndsTheAgentWithStatusZero) {
    ServerProcess server;
    AgentProcess agent({"--url", url(server), "--agent-id", "lab-pc-4", "--size", "64x64"});
    // Without this wait the signal could stop the server before the agent had joined, and the
    // agent would fail to connect instead.
    ASSERT_TRUE(agent.wait_for_output("Connected to")) << agent.output();
    server.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0) << agent.output();
    EXPECT_NE(agent.output().find("Disconnected by the server: Server shutting down"), std::string::npos)
        << agent.output();
}

TEST(DemoAgentE2E, FailuresEndWithANonZeroStatus) {
    // No server is started on this port, so the connection attempt has nothing to reach.
    const auto port = std::to_string(free_port());
    AgentProcess unreachable({"--url", "ws://127.0.0.1:" + port, "--code", "123456"});
    EXPECT_EQ(unreachable.wait_for_exit(), 1);
    EXPECT_NE(unreachable.output().find("Error: "), std::string::npos) << unreachable.output();

    ServerProcess server;
    AgentProcess lost({"--url", url(server), "--agent-id", "a"});
    ASSERT_TRUE(lost.wait_for_output("Connected to")) << lost.output();
    // Unlike the SIGTERM in the test above, this leaves the agent without a Disconnect message, so
    // it counts the end as a failure and exits with 1.
    server.kill();
    EXPECT_EQ(lost.wait_for_exit(), 1);
    EXPECT_NE(lost.output().find("Connection ended: "), std::string::npos) << lost.output();

    AgentProcess usage({"--fps", "0", "--code", "1"});
    // Bad arguments have a status of their own, apart from the 1 of a failed connection.
    EXPECT_EQ(usage.wait_for_exit(), 2);
    EXPECT_NE(usage.output().find("Error: --fps"), std::string::npos) << usage.output();
}

TEST(DemoAgentE2E, WssRefusesAServerWhoseCertificateItCannotVerify) {
    // A real TLS server with a self-signed certificate that no trust store holds.
    const auto dir = std::filesystem::temp_directory_path() / ("ostrivo-tls-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    std::filesystem::create_directories(dir);
    const auto key = (dir / "key.pem").string();
    const auto cert = (dir / "cert.pem").string();
    // -nodes leaves the key unencrypted, so the server below can load it without asking for a
    // passphrase.
    ChildProcess make_cert({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
    // Making an RSA key can be slow, hence the longer limit. Both files must be complete before
    // the server reads them.
    ASSERT_EQ(make_cert.wait_for_exit(30s), 0) << make_cert.output();
    const auto port = std::to_string(free_port());
    ChildProcess tls_server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", cert, "-key",
                             key, "-www", "-naccept", "1"});
    // The server prints this when it is listening. An agent started earlier could be turned away
    // at the port and never get as far as the certificate.
    ASSERT_TRUE(tls_server.wait_for_output("ACCEPT")) << tls_server.output();

    AgentProcess agent({"--url", "wss://127.0.0.1:" + port, "--code", "123456"});
    EXPECT_EQ(agent.wait_for_exit(10s), 1);
    // An unreachable server also gives status 1, so this text is what ties the failure to the
    // certificate.
    EXPECT_NE(agent.output().find("certificate verify failed"), std::string::npos) << agent.output();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrivo::e2e
