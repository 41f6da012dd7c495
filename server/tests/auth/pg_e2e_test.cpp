// The real binary with its accounts in PostgreSQL: the account tool, and two servers
// sharing one database, where a password change, a logout and failed logins on one
// count on the other.

#include "account_store_cases.hpp"
#include "http_client.hpp"
#include "postgres_server.hpp"
#include "server_process.hpp"
#include "temp_dir.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

namespace ostrivo::e2e {
namespace {

namespace json = boost::json;
using Env = std::map<std::string, std::string>;
using store::within_two_seconds;

Env postgres_env(const std::string& url) {
    return {{"NO_COLOR", "1"}, {"JWT_SECRET", "end-to-end secret, thirty-two bytes or more"}, {"DATABASE_URL", url}};
}

TEST(AccountToolOnPostgres, ManagesUsers) {
    const auto env = postgres_env(shared_postgres().create_database("tool"));
    test::TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
        std::string err;
    } steps[] = {
        {{"user", "add", "al"}, "first password\n", 0, "User al added (technician)\n", ""},
        {{"user", "add", "bo", "--role", "admin"}, "first password\n", 0, "User bo added (admin)\n", ""},
        {{"user", "add", "al"}, "other password\n", 1, "", "Error: user al already exists\n"},
        {{"user", "add", "cy"}, "short\n", 1, "", "Error: the password must have at least 8 characters\n"},
        {{"user", "list"}, "", 0, "al technician\nbo admin\n", ""},
        {{"user", "password", "al"}, "second password\n", 0, "Password of al changed\n", ""},
        {{"user", "password", "nobody"}, "second password\n", 1, "", "Error: no user named nobody\n"},
        {{"user", "remove", "bo"}, "", 0, "User bo removed\n", ""},
        {{"user", "remove", "bo"}, "", 1, "", "Error: no user named bo\n"},
        {{"user", "list"}, "", 0, "al technician\n", ""},
    };
    for (const auto& step : steps) {
        const auto result = run_server_command(step.args, step.input, env, dir.file(""));
        const auto label = fmt::format("{}", fmt::join(step.args, " "));
        EXPECT_EQ(result.status, step.status) << label;
        EXPECT_EQ(result.out, step.out) << label;
        EXPECT_EQ(result.err, step.err) << label;
    }
    const auto token = run_server_command({"token", "agent", "agent-7"}, "", env, dir.file(""));
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(std::count(token.out.begin(), token.out.end(), '.'), 2);
}

// The tool and the server alike.
TEST(AccountsOnPostgres, SayWhyTheyCannotConnectWithoutShowingThePassword) {
    test::TempDir dir;
    const auto env =
        postgres_env(fmt::format("postgres://ostrivo:hunter2-secret@127.0.0.1:{}/ostrivo", free_port()));
    const auto result = run_server_command({"user", "list"}, "", env, dir.file(""));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: cannot connect to the database: ")) << result.err;
    EXPECT_NE(result.err.find("127.0.0.1"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");

    ServerProcess server(ServerOptions{.env = env, .wait_until_listening = false});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_TRUE(server.errors().starts_with("Error: cannot connect to the database: ")) << server.errors();
    EXPECT_EQ(server.errors().find("hunter2"), std::string::npos) << server.errors();
    EXPECT_EQ(server.output().find("hunter2"), std::string::npos) << server.output();
}

// Two servers on one database, started once for the cases below; each case has users
// of its own.
class TwoServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env = postgres_env(shared_postgres().create_database("two_servers"));
        first = std::make_unique<ServerProcess>(ServerOptions{.env = env});
        second = std::make_unique<ServerProcess>(ServerOptions{.env = env});
    }
    static void TearDownTestSuite() {
        first.reset();
        second.reset();
    }

    static void add_user(const std::string& name, const std::string& password) {
        test::TempDir dir;
        const auto result = run_server_command({"user", "add", name}, password + "\n", env, dir.file(""));
        ASSERT_EQ(result.status, 0) << result.err;
    }

    static HttpResponse login(const ServerProcess& server, const std::string& name, const std::string& password) {
        return http_request(server.port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                            fmt::format(R"({{"username":"{}","password":"{}"}})", name, password));
    }

    static std::string token(const ServerProcess& server, const std::string& name, const std::string& password) {
        const auto answer = login(server, name, password);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        if (answer.status != 200) return {};
        return std::string(json::parse(answer.body).at("token").as_string());
    }

    static unsigned status_with(const ServerProcess& server, const std::string& token) {
        return http_request(server.port(), "GET", "/api/sessions", {{"Authorization", "Bearer " + token}}).status;
    }

    static inline Env env;
    static inline std::unique_ptr<ServerProcess> first;
    static inline std::unique_ptr<ServerProcess> second;
};

TEST_F(TwoServers, NameTheirDatabaseWithoutItsPassword) {
    const auto& url = env.at("DATABASE_URL");
    const auto password = url.substr(url.find(':', 11) + 1, url.find('@') - url.find(':', 11) - 1);
    ASSERT_FALSE(password.empty());
    for (const auto* server : {first.get(), second.get()}) {
        EXPECT_TRUE(server->wait_for_output("Authentication enabled, accounts and support codes in PostgreSQL "
                                            "database postgres://ostrivo:****@127.0.0.1:"));
        EXPECT_EQ(server->output().find(password), std::string::npos);
        EXPECT_EQ(server->errors().find(password), std::string::npos);
    }
}

TEST_F(TwoServers, APasswordChangedWithTheToolEndsTheTokensOnEveryServer) {
    add_user("al", "first password");
    const auto issued = token(*first, "al", "first password");
    ASSERT_EQ(status_with(*second, issued), 200u);

    test::TempDir dir;
    const auto changed = run_server_command({"user", "password", "al"}, "second password\n", env, dir.file(""));
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_TRUE(within_two_seconds([&] { return status_with(*second, issued) == 401u; }));
    EXPECT_TRUE(within_two_seconds([&] { return status_with(*first, issued) == 401u; }));
    EXPECT_EQ(status_with(*second, token(*second, "al", "second password")), 200u);
}

TEST_F(TwoServers, ALogoutOnOneServerEndsTheTokenOnTheOther) {
    add_user("bo", "first password");
    const auto issued = token(*first, "bo", "first password");
    const auto kept = token(*first, "bo", "first password");
    ASSERT_EQ(status_with(*second, issued), 200u);

    const auto logout =
        http_request(second->port(), "POST", "/api/auth/logout", {{"Authorization", "Bearer " + issued}});
    ASSERT_EQ(logout.status, 204u) << logout.body;
    EXPECT_EQ(status_with(*second, issued), 401u);  // where it was signed out, at once
    EXPECT_TRUE(within_two_seconds([&] { return status_with(*first, issued) == 401u; }));
    EXPECT_EQ(status_with(*first, kept), 200u);  // the account's other tokens stay
}

TEST_F(TwoServers, FailedLoginsSpreadOverTheServersShareOneLimit) {
    add_user("cy", "first password");
    // Five failures per name, whichever server saw them.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto& server = attempt % 2 == 0 ? *first : *second;
        EXPECT_EQ(login(server, "cy", "wrong password").status, 401u) << attempt;
    }
    for (const auto* server : {first.get(), second.get()}) {
        const auto refused = login(*server, "cy", "first password");
        EXPECT_EQ(refused.status, 429u);
        EXPECT_EQ(refused.body, "Too many login attempts");
        const auto wait = std::stoi(refused.header("retry-after"));
        EXPECT_GT(wait, 890);
        EXPECT_LE(wait, 900);
    }
}

}  // namespace
}  // namespace ostrivo::e2e
