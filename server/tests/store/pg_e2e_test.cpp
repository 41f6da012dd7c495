// The real binary with its support codes in PostgreSQL: start-up against good and bad
// databases, codes across restarts and kills, two servers sharing one database, and a
// database that goes away under running sessions and comes back.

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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace ostrivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Env = std::map<std::string, std::string>;

constexpr std::string_view secret = "end-to-end secret, thirty-two bytes or more";
constexpr const char* plain = "text/plain; charset=utf-8";
constexpr const char* uuid_pattern = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

// A technician's token as another identity system would mint it with the shared secret:
// judged by its signature and claims alone.
std::string technician_token() {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    return test::mint(test::hs256_header,
                      fmt::format(R"({{"sub":"ana","name":"ana","role":"technician","iat":{},"exp":{}}})", now,
                                  now + 600),
                      secret);
}

Env postgres_env(const std::string& url) {
    return {{"NO_COLOR", "1"}, {"JWT_SECRET", std::string(secret)}, {"DATABASE_URL", url}};
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

Bytes video_frame(std::int32_t sequence) {
    proto::VideoFrame video;
    video.sequence = sequence;
    proto::RawFrame raw;
    raw.width = 64;
    raw.data.assign(256, static_cast<std::uint8_t>(sequence));
    video.encoding = raw;
    return proto::encode(proto::Message{video});
}

Bytes mouse(std::int32_t x) {
    proto::MouseEvent event;
    event.x = x;
    return proto::encode(proto::Message{event});
}

const Bytes& cancellation_notice() {
    static const Bytes notice =
        proto::encode(proto::Message{proto::Disconnect{"Support session was cancelled by technician"}});
    return notice;
}

std::string agent_target(const std::string& agent_id, const std::string& code) {
    return "/ws/agent?agent_id=" + agent_id + "&support_code=" + code;
}

// The server binary on one database and one listening address, which it keeps from one
// run to the next: that address is part of the server's identity in the database.
class CodeServer {
public:
    explicit CodeServer(std::string url, bool wait_until_listening = true)
        : url_(std::move(url)), port_(free_port()) {
        start(wait_until_listening);
    }

    void start(bool wait_until_listening = true) {
        auto env = postgres_env(url_);
        env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(port_);
        process_.reset();  // the last run, if still running, gives up the address first
        process_ = std::make_unique<ServerProcess>(
            ServerOptions{.env = env, .wait_until_listening = wait_until_listening});
    }

    ServerProcess& process() { return *process_; }
    unsigned short port() const { return port_; }

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {}) {
        Headers headers{{"Authorization", "Bearer " + token_}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return http_request(port_, method, target, headers, body);
    }

    // The new code's record, as the server wrote it.
    std::string create_code() {
        const auto answer = call("POST", "/api/codes", "{}");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return answer.body;
    }

    // Every active code's record by its number, as the server wrote it.
    std::map<std::string, std::string> listed() {
        const auto answer = call("GET", "/api/codes");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        std::map<std::string, std::string> codes;
        if (answer.status != 200) return codes;
        const auto list = json::parse(answer.body);
        for (const auto& record : list.as_array())
            codes.emplace(record.at("code").as_string().c_str(), json::serialize(record));
        return codes;
    }

    json::object validate(const std::string& code) {
        const auto answer = call("GET", "/api/codes/" + code + "/validate");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return json::parse(answer.body).as_object();
    }

    // The session the agent with this code got, once the server has linked them.
    std::string linked_session(const std::string& code) {
        auto session = process_->wait_for_match("Linking support code " + code + " to session " + uuid_pattern);
        if (!session) ADD_FAILURE() << "code " << code << " never linked\n" << process_->output();
        return session.value_or("");
    }

    const std::string& token() const { return token_; }

private:
    std::string url_;
    unsigned short port_;
    std::string token_ = technician_token();
    std::unique_ptr<ServerProcess> process_;
};

std::string code_of(const std::string& record) { return json::parse(record).at("code").as_string().c_str(); }

constexpr std::string_view used_code = "This code has expired or been used";

// Why validation refused the code, or "valid".
std::string refusal_of(const json::object& validation) {
    if (validation.at("valid") == true) return "valid";
    return validation.at("error").as_string().c_str();
}

// --- Start-up ---------------------------------------------------------------------------------

TEST(PostgresStartup, NamesTheDatabaseWithThePasswordMasked) {
    auto& postgres = shared_postgres();
    const auto url = postgres.create_database("startup_log");
    CodeServer server(url);
    const auto log = server.process().wait_for_output("Authentication enabled");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find(fmt::format("INFO ostrivo_server: Authentication enabled, accounts and support codes in "
                                    "PostgreSQL database postgres://ostrivo:****@127.0.0.1:{}/startup_log\n",
                                    postgres.port())),
              std::string::npos)
        << *log;
    const auto ready = http_request(server.port(), "GET", "/ready");
    EXPECT_EQ(ready.status, 200u);
    EXPECT_EQ(ready.body, "OK");
    server.create_code();
    for (const auto& text : {server.process().output(), server.process().errors()})
        EXPECT_EQ(text.find(postgres.password()), std::string::npos) << text;
}

TEST(PostgresStartup, EndsWhenTheDatabaseCannotBeUsed) {
    auto& postgres = shared_postgres();
    const auto newer = postgres.create_database("newer_schema");
    {
        std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(newer.c_str()), &PQfinish);
        ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
        std::unique_ptr<PGresult, decltype(&PQclear)> done(
            PQexec(connection.get(), "CREATE TABLE schema_version (version integer NOT NULL); "
                                     "INSERT INTO schema_version VALUES (99)"),
            &PQclear);
        ASSERT_EQ(PQresultStatus(done.get()), PGRES_COMMAND_OK) << PQerrorMessage(connection.get());
    }
    const struct {
        const char* label;
        std::string url;
        std::string error;  // the beginning of standard error
    } cases[] = {
        {"nothing listens", fmt::format("postgres://ostrivo:{}@127.0.0.1:{}/ostrivo", postgres.password(), free_port()),
         "Error: cannot connect to the database: "},
        {"newer schema", newer,
         "Error: cannot use the database: its schema version 99 is newer than this server's 3\n"},
    };
    for (const auto& c : cases) {
        ServerProcess server(ServerOptions{.env = postgres_env(c.url), .wait_until_listening = false});
        EXPECT_EQ(server.wait_for_exit(10s), 1) << c.label;
        EXPECT_TRUE(server.errors().starts_with(c.error)) << c.label << ": " << server.errors();
        EXPECT_EQ(server.errors().find(postgres.password()), std::string::npos) << c.label;
        EXPECT_EQ(server.output().find("Server listening"), std::string::npos) << c.label;
    }
}

TEST(PostgresStartup, TwoServersSetUpAnEmptyDatabaseTogether) {
    const auto url = shared_postgres().create_database("together");
    CodeServer first(url, false);
    CodeServer second(url, false);
    for (auto* server : {&first, &second})
        ASSERT_TRUE(server->process().wait_for_output("Server listening on", 15s))
            << server->process().output() << server->process().errors();
    const auto code = code_of(first.create_code());
    EXPECT_EQ(second.validate(code).at("valid"), true);
}

// --- Restarts ---------------------------------------------------------------------------------

TEST(PostgresRestart, CodesOutliveTheServer) {
    CodeServer server(shared_postgres().create_database("restart"));
    const auto pending = server.create_code();
    const auto pending_code = code_of(pending);
    const auto in_use = code_of(server.create_code());
    const auto session_before = json::parse(pending).at("session_id");
    ASSERT_EQ(server.listed().at(pending_code), pending);
    {
        WsClient agent(server.port(), agent_target("pc-1", in_use));
        server.linked_session(in_use);
        server.process().signal(SIGTERM);
        EXPECT_EQ(server.process().wait_for_exit(10s), 0) << server.process().output();
        EXPECT_NE(server.process().output().find("Support code " + in_use + " marked as completed\n"),
                  std::string::npos)
            << server.process().output();
    }

    server.start();
    const auto listed = server.listed();
    ASSERT_TRUE(listed.contains(pending_code));
    EXPECT_EQ(listed.at(pending_code), pending);  // created_at to the nanosecond
    EXPECT_FALSE(listed.contains(in_use));
    const auto valid = server.validate(pending_code);
    EXPECT_EQ(valid.at("valid"), true);
    EXPECT_EQ(valid.at("session_id"), session_before);
    EXPECT_EQ(refusal_of(server.validate(in_use)), used_code);

    WsClient agent(server.port(), agent_target("pc-2", pending_code));
    server.linked_session(pending_code);
}

TEST(PostgresRestart, CodesOfAKilledServerAreCompletedAtItsNextStart) {
    CodeServer server(shared_postgres().create_database("killed"));
    const auto in_use = code_of(server.create_code());
    const auto pending = code_of(server.create_code());
    {
        WsClient agent(server.port(), agent_target("pc-1", in_use));
        server.linked_session(in_use);
        server.process().kill();
    }
    server.start();
    EXPECT_TRUE(server.process().wait_for_output(
        "INFO ostrivo_server: Completed 1 support codes that agents were using when this server last stopped\n"))
        << server.process().output();
    EXPECT_EQ(refusal_of(server.validate(in_use)), used_code);
    EXPECT_EQ(server.validate(pending).at("valid"), true);
    const auto listed = server.listed();
    EXPECT_FALSE(listed.contains(in_use));
    EXPECT_TRUE(listed.contains(pending));
}

// --- Two servers on one database -------------------------------------------------------------

class TwoServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto url = shared_postgres().create_database("two_servers");
        first = std::make_unique<CodeServer>(url);
        second = std::make_unique<CodeServer>(url);
    }
    static void TearDownTestSuite() {
        first.reset();
        second.reset();
    }
    static inline std::unique_ptr<CodeServer> first;
    static inline std::unique_ptr<CodeServer> second;
};

TEST_F(TwoServers, EachListsTheOthersCodes) {
    const auto one = first->create_code();
    const auto other = second->create_code();
    for (auto* server : {first.get(), second.get()}) {
        const auto listed = server->listed();
        ASSERT_TRUE(listed.contains(code_of(one)) && listed.contains(code_of(other)));
        EXPECT_EQ(listed.at(code_of(one)), one);
        EXPECT_EQ(listed.at(code_of(other)), other);
    }
}

TEST_F(TwoServers, NeverHandOutTheSameNumberTwice) {
    constexpr int clients = 8;
    constexpr int creates = 50;
    std::mutex mutex;
    std::multiset<std::string> codes;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&, server = client % 2 == 0 ? first.get() : second.get()] {
            for (int i = 0; i < creates; ++i) {
                const auto answer = server->call("POST", "/api/codes", "{}");
                std::lock_guard lock(mutex);
                if (answer.status == 200) codes.insert(code_of(answer.body));
                else failures.push_back(std::to_string(answer.status) + " " + answer.body);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(codes.size(), std::size_t{clients * creates});
    for (const auto& code : codes) EXPECT_EQ(codes.count(code), 1u) << code;
}

TEST_F(TwoServers, ACancelOnOneEndsTheAgentOnTheOther) {
    const auto code = code_of(second->create_code());
    WsClient agent(first->port(), agent_target("pc-cancel", code));
    first->linked_session(code);

    const auto cancelled = second->call("POST", "/api/codes/" + code + "/cancel");
    EXPECT_EQ(cancelled.status, 200u);
    EXPECT_EQ(cancelled.body, "Code cancelled");
    EXPECT_EQ(agent.next_binary(2s), cancellation_notice());
    const auto closed = agent.next(2s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
    EXPECT_TRUE(first->process().wait_for_output("Support code " + code + " was cancelled, disconnecting agent\n"));
}

// --- The database goes away ------------------------------------------------------------------

// Starts the shared PostgreSQL server again however the test ends, so that the tests
// after it find it running.
struct StartPostgresAgain {
    ~StartPostgresAgain() {
        if (shared_postgres().pid() == -1) shared_postgres().start();
    }
};

TEST(PostgresOutage, RunningSessionsCarryOnAndTheServerRecovers) {
    CodeServer server(shared_postgres().create_database("outage"));
    auto& log = server.process();
    const auto code = code_of(server.create_code());
    const auto waiting = code_of(server.create_code());
    WsClient agent(server.port(), agent_target("pc-outage", code));
    const auto session = server.linked_session(code);
    WsClient viewer(server.port(), "/ws/viewer?session_id=" + session + "&access_token=" + server.token());
    ASSERT_TRUE(log.wait_for_output("joined session: " + session));
    agent.next_binary();  // StartStream
    agent.send_binary(video_frame(1));
    ASSERT_EQ(viewer.next_binary(), video_frame(1));

    const StartPostgresAgain restart;
    shared_postgres().stop();
    // At once, before the server's watch has seen the loss: a statement finds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto refused = server.call("POST", "/api/codes", "{}");
        EXPECT_EQ(refused.status, 503u);
        EXPECT_EQ(refused.body, "Database unavailable");
        EXPECT_EQ(refused.header("content-type"), plain);
    }
    EXPECT_TRUE(log.wait_for_output("WARN ostrivo_server: Database unavailable for POST /api/codes: "));
    EXPECT_EQ(server.call("GET", "/api/codes").status, 503u);

    ASSERT_TRUE(log.wait_for_output("WARN ostrivo_server: Database connection lost: ", 5s)) << log.output();
    const auto not_ready = http_request(server.port(), "GET", "/ready");
    EXPECT_EQ(not_ready.status, 503u);
    EXPECT_EQ(not_ready.body, "Not ready");
    const auto health = http_request(server.port(), "GET", "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "OK");

    // The guard looks the code up before the upgrade: the agent is refused for the
    // database's sake, and no session is made.
    const auto refusal = try_upgrade(server.port(), agent_target("pc-late", waiting));
    ASSERT_TRUE(refusal) << "upgraded while the database was away";
    EXPECT_EQ(refusal->status, 503u);
    EXPECT_EQ(refusal->body, "Database unavailable");
    EXPECT_EQ(log.output().find("Linking support code " + waiting), std::string::npos);

    // Frames and input go on between the agent and viewer already connected.
    for (int i = 2; i <= 4; ++i) agent.send_binary(video_frame(i));
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(viewer.next_binary(), video_frame(i));
    viewer.send_binary(mouse(7));
    EXPECT_EQ(agent.next_binary(), mouse(7));
    EXPECT_EQ(occurrences(log.output(), "Database connection lost"), 1u) << log.output();

    shared_postgres().start();
    ASSERT_TRUE(log.wait_for_output("INFO ostrivo_server: Database connection restored\n", 10s)) << log.output();
    const auto ready = http_request(server.port(), "GET", "/ready");
    EXPECT_EQ(ready.status, 200u);
    EXPECT_EQ(ready.body, "OK");
    const auto again = server.create_code();
    EXPECT_TRUE(server.listed().contains(code_of(again)));
    agent.send_binary(video_frame(5));
    EXPECT_EQ(viewer.next_binary(), video_frame(5));
    WsClient late(server.port(), agent_target("pc-late", waiting));
    server.linked_session(waiting);
    // The server listens for cancels again: one reaches the agent connected all along.
    EXPECT_EQ(server.call("POST", "/api/codes/" + code + "/cancel").status, 200u);
    EXPECT_EQ(agent.next_binary(2s), cancellation_notice());

    const auto output = log.output();
    EXPECT_EQ(occurrences(output, "Database connection lost"), 1u) << output;
    EXPECT_EQ(occurrences(output, "Database connection restored"), 1u) << output;
    EXPECT_FALSE(log.wait_for_exit(0ms)) << output << log.errors();
}

// Lets the shared PostgreSQL server go on however the test ends.
struct ThawPostgres {
    ~ThawPostgres() { shared_postgres().thaw(); }
};

TEST(PostgresOutage, AFrozenDatabaseHoldsUpNoFrameNorInputAndIsFoundOut) {
    CodeServer server(shared_postgres().create_database("frozen"));
    auto& log = server.process();
    const auto code = code_of(server.create_code());
    WsClient agent(server.port(), agent_target("pc-frozen", code));
    const auto session = server.linked_session(code);
    WsClient viewer(server.port(), "/ws/viewer?session_id=" + session + "&access_token=" + server.token());
    ASSERT_TRUE(log.wait_for_output("joined session: " + session));
    agent.next_binary();  // StartStream

    const ThawPostgres thaw;
    shared_postgres().freeze();
    // Connections to it stay open and nothing answers: no error reaches the server, only
    // silence, while frames and input go on.
    for (int i = 1; i <= 3; ++i) {
        agent.send_binary(video_frame(i));
        EXPECT_EQ(viewer.next_binary(2s), video_frame(i));
        viewer.send_binary(mouse(i));
        EXPECT_EQ(agent.next_binary(2s), mouse(i));
        EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 200u);
    }
    ASSERT_TRUE(log.wait_for_output("WARN ostrivo_server: Database connection lost: the database did not answer", 10s))
        << log.output();
    EXPECT_EQ(http_request(server.port(), "GET", "/ready").status, 503u);
    // Known to be away: refused at once, not after waiting for an answer.
    const auto refused = server.call("POST", "/api/codes", "{}");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "Database unavailable");
    agent.send_binary(video_frame(4));
    EXPECT_EQ(viewer.next_binary(2s), video_frame(4));

    shared_postgres().thaw();
    ASSERT_TRUE(log.wait_for_output("INFO ostrivo_server: Database connection restored\n", 10s)) << log.output();
    EXPECT_EQ(http_request(server.port(), "GET", "/ready").status, 200u);
    server.create_code();
    EXPECT_EQ(server.call("POST", "/api/codes/" + code + "/cancel").status, 200u);
    EXPECT_EQ(agent.next_binary(2s), cancellation_notice());
    EXPECT_EQ(occurrences(log.output(), "Database connection lost"), 1u) << log.output();
}

}  // namespace
}  // namespace ostrivo::e2e
