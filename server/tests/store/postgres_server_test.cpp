// The PostgreSQL server that the store's tests run against: reached over loopback TCP
// with a password, stopped and started under its clients, and gone without a trace.

#include "postgres_server.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace ostrivo::e2e {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection connect(const std::string& url) { return {PQconnectdb(url.c_str()), &PQfinish}; }

// The first value of the first row that `sql` returns, or the error message.
std::string query(PGconn* connection, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK) return "";
    if (status != PGRES_TUPLES_OK) return std::string("error: ") + PQerrorMessage(connection);
    return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "(no rows)";
}

std::string with_password(const PostgresServer& server, const std::string& password) {
    return "postgres://ostrivo:" + password + "@127.0.0.1:" + std::to_string(server.port()) + "/ostrivo";
}

TEST(PostgresServer, LogsInWithTheAccountsPasswordOnly) {
    auto& server = shared_postgres();
    {
        auto connection = connect(server.url());
        ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
        EXPECT_EQ(query(connection.get(), "SELECT 1"), "1");
        EXPECT_EQ(query(connection.get(), "SELECT current_user"), "ostrivo");
        EXPECT_EQ(query(connection.get(), "SELECT current_database()"), "ostrivo");
    }
    const struct {
        const char* name;
        std::string url;
        const char* error;
    } refused[] = {
        {"wrong password", with_password(server, "not-the-password"), "password authentication failed"},
        {"no password", "postgres://ostrivo@127.0.0.1:" + std::to_string(server.port()) + "/ostrivo",
         "no password supplied"},
    };
    for (const auto& attempt : refused) {
        auto connection = connect(attempt.url);
        EXPECT_EQ(PQstatus(connection.get()), CONNECTION_BAD) << attempt.name;
        EXPECT_NE(std::string(PQerrorMessage(connection.get())).find(attempt.error), std::string::npos)
            << attempt.name << ": " << PQerrorMessage(connection.get());
    }
}

TEST(PostgresServer, KeepsItsDataAndPortAcrossStopAndStart) {
    auto& server = shared_postgres();
    const auto url = server.create_database("restart");
    auto before = connect(url);
    ASSERT_EQ(PQstatus(before.get()), CONNECTION_OK) << PQerrorMessage(before.get());
    ASSERT_EQ(query(before.get(), "CREATE TABLE codes (code text); INSERT INTO codes VALUES ('123456')"), "");

    const auto port = server.port();
    server.stop();
    EXPECT_EQ(server.pid(), -1);
    EXPECT_EQ(PQping(url.c_str()), PQPING_NO_RESPONSE);
    EXPECT_NE(query(before.get(), "SELECT 1").find("error: "), std::string::npos);

    server.start();
    EXPECT_EQ(server.port(), port);
    auto after = connect(url);
    ASSERT_EQ(PQstatus(after.get()), CONNECTION_OK) << PQerrorMessage(after.get());
    EXPECT_EQ(query(after.get(), "SELECT code FROM codes"), "123456");
}

TEST(PostgresServer, CreatesAFreshDatabaseEachTime) {
    auto& server = shared_postgres();
    const auto url = server.create_database("fresh");
    const auto other_url = server.create_database("other");
    auto other = connect(other_url);
    ASSERT_EQ(query(other.get(), "CREATE TABLE kept (id int)"), "");
    auto used = connect(url);
    ASSERT_EQ(query(used.get(), "CREATE TABLE dropped (id int)"), "");

    // Made again while a client still holds the old one open.
    EXPECT_EQ(server.create_database("fresh"), url);
    auto fresh = connect(url);
    ASSERT_EQ(PQstatus(fresh.get()), CONNECTION_OK) << PQerrorMessage(fresh.get());
    EXPECT_EQ(query(fresh.get(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
    EXPECT_EQ(query(other.get(), "SELECT count(*) FROM kept"), "0");

    for (const char* name : {"", "Upper", "with-dash", "x; DROP DATABASE ostrivo", "9starts_with_digit"})
        EXPECT_THROW(server.create_database(name), std::invalid_argument) << name;
}

TEST(PostgresServer, ListensOnLoopbackTcpOnlyAndLeavesNothingBehind) {
    std::filesystem::path folder;
    std::string url;
    int pid = -1;
    {
        PostgresServer server;
        folder = server.folder();
        url = server.url();
        pid = server.pid();
        auto connection = connect(server.superuser_url());
        ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
        EXPECT_EQ(query(connection.get(), "SHOW listen_addresses"), "127.0.0.1");
        EXPECT_EQ(query(connection.get(), "SHOW unix_socket_directories"), "");
        const auto socket = ".s.PGSQL." + std::to_string(server.port());
        for (const std::filesystem::path dir : {"/var/run/postgresql", "/tmp"})
            EXPECT_FALSE(std::filesystem::exists(dir / socket)) << dir;
        EXPECT_TRUE(std::filesystem::exists(folder / "data" / "PG_VERSION"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(PQping(url.c_str()), PQPING_NO_RESPONSE);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ostrivo::e2e
