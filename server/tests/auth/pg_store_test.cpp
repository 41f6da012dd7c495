// Accounts and attempt limits in a real PostgreSQL database: the account cases every
// store passes, and the limits counted where all servers sharing the database see them.

#include "account_store_cases.hpp"
#include "auth/attempts.hpp"
#include "postgres_server.hpp"
#include "store/pg/database.hpp"
#include "store/pg_account_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace ostrivo::store {
namespace {

using namespace std::chrono_literals;

// A fresh database of the shared server for each test.
std::string fresh_database() {
    static std::atomic<int> count{0};
    return e2e::shared_postgres().create_database("accounts_" + std::to_string(count++));
}

// A database whose statement threads run.
std::shared_ptr<pg::Database> started(const std::string& url) {
    auto database = std::make_shared<pg::Database>(pg::DatabaseOptions{.url = url, .connections = 1});
    database->start();
    return database;
}

// Each connection is a database of its own, as each server opens: statement threads
// and a listening connection.
struct PostgresBackend {
    std::string url = fresh_database();
    std::shared_ptr<AccountStore> open() {
        auto database = std::make_shared<pg::Database>(pg::DatabaseOptions{.url = url, .connections = 1});
        auto store = std::make_shared<PgAccountStore>(database);
        database->start();
        return store;
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, AccountStoreCases, PostgresBackend);

// Notifications sent while a server's listening connection is away are lost: when it is
// back, the server reads its copy again.
TEST(PgAccountStore, ChangesMissedWhileTheListeningConnectionWasAwayAreReadWhenItIsBack) {
    PostgresBackend backend;
    auth::Accounts server(backend.open());
    auth::Accounts tool(backend.open());
    ASSERT_TRUE(tool.add("al", auth::Role::technician, "first password"));
    const auto account = tool.check_password("al", "first password");
    ASSERT_TRUE(account);
    ASSERT_TRUE(within_two_seconds([&] { return server.is_current("al", account->stamp); }));

    // Every other connection ends, and the stamp changes before they can be back.
    pg::Connection admin(backend.url, std::chrono::seconds(5));
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
               "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    admin.exec("UPDATE accounts SET stamp = 'changed meanwhile' WHERE name = 'al'");
    EXPECT_TRUE(within_two_seconds([&] { return server.is_current("al", "changed meanwhile"); }));
    EXPECT_FALSE(server.is_current("al", account->stamp));
}

// Runs a coroutine to its end. The context outlives every database: a statement
// thread may let go of a finished statement's timer after the coroutine has resumed.
template <class Value>
Value run(boost::asio::awaitable<Value> work) {
    static auto* const context = new boost::asio::io_context;
    context->restart();
    auto result = boost::asio::co_spawn(*context, std::move(work), boost::asio::use_future);
    context->run();
    return result.get();
}

// Where the limits are kept, as each server would keep them.
struct LimitPlace {
    const char* name;
    std::function<auth::AttemptLimits()> open;
};

class AttemptLimits : public ::testing::TestWithParam<LimitPlace> {};

TEST_P(AttemptLimits, RefuseFromTheLimitUntilTheLimitThLatestFailureLeavesTheWindow) {
    const auto limits = GetParam().open();
    const auto limit = limits({"login_name", 3, 60s});
    EXPECT_FALSE(run(limit->blocked("a")));
    run(limit->fail("a"));
    run(limit->fail("a"));
    EXPECT_FALSE(run(limit->blocked("a")));
    run(limit->fail("a"));
    const auto wait = run(limit->blocked("a"));
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait, 59s);
    EXPECT_LE(*wait, 60s);
    EXPECT_FALSE(run(limit->blocked("b")));  // keys are counted apart
    // So are scopes, with the same key.
    EXPECT_FALSE(run(limits({"login_address", 3, 60s})->blocked("a")));

    run(limit->clear("a"));
    EXPECT_FALSE(run(limit->blocked("a")));
}

TEST_P(AttemptLimits, FailuresLeaveTheWindowAsTimePasses) {
    const auto limit = GetParam().open()({"code_lookup", 1, 1s});
    run(limit->fail("a"));
    EXPECT_EQ(run(limit->blocked("a")), 1s);  // rounded up, never 0
    EXPECT_TRUE(within_two_seconds([&] { return !run(limit->blocked("a")); }));
}

INSTANTIATE_TEST_SUITE_P(Places, AttemptLimits,
                         ::testing::Values(LimitPlace{"memory", [] { return auth::attempt_limits_in_memory(); }},
                                           LimitPlace{"postgres",
                                                      [] {
                                                          return auth::attempt_limits_in(started(fresh_database()));
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A database and a direct connection to it, to look at the table beneath the limits.
struct SharedLimits {
    std::string url = fresh_database();
    std::shared_ptr<pg::Database> database = started(url);

    std::int64_t rows(std::string_view where) {
        return database->run_here([&](pg::Connection& connection) {
            return connection.exec("SELECT count(*) FROM failed_attempts WHERE " + std::string(where)).integer(0, 0);
        });
    }
};

TEST(SharedAttemptLimits, ServersSharingTheDatabaseCountTogether) {
    SharedLimits shared;
    const auto first = auth::attempt_limits_in(shared.database)({"login_name", 3, 60s});
    const auto second = auth::attempt_limits_in(started(shared.url))({"login_name", 3, 60s});
    run(first->fail("a"));
    run(second->fail("a"));
    EXPECT_FALSE(run(first->blocked("a")));
    run(second->fail("a"));
    EXPECT_TRUE(run(first->blocked("a")));
    EXPECT_TRUE(run(second->blocked("a")));
    run(first->clear("a"));
    EXPECT_FALSE(run(second->blocked("a")));
}

TEST(SharedAttemptLimits, FailuresThatLeftTheirWindowArePruned) {
    SharedLimits shared;
    shared.database->run_here([](pg::Connection& connection) {
        for (const char* key : {"old", "older"})
            connection.exec("INSERT INTO failed_attempts (scope, key, at) VALUES ('login_name', $1, 0)", {key});
        connection.exec("INSERT INTO failed_attempts (scope, key, at) VALUES ('code_lookup', 'old', 0)");
    });
    const auto limits = auth::attempt_limits_in(shared.database);
    const auto names = limits({"login_name", 5, 900s});
    run(names->fail("new"));  // the first failure sweeps its scope
    EXPECT_EQ(shared.rows("scope = 'login_name' AND key LIKE 'old%'"), 0);
    EXPECT_EQ(shared.rows("scope = 'login_name' AND key = 'new'"), 1);
    EXPECT_EQ(shared.rows("scope = 'code_lookup'"), 1);  // another scope, another sweep

    // Later failures take their own key's old ones with them.
    shared.database->run_here([](pg::Connection& connection) {
        connection.exec("INSERT INTO failed_attempts (scope, key, at) VALUES ('login_name', 'new', 0)");
    });
    run(names->fail("new"));
    EXPECT_EQ(shared.rows("scope = 'login_name'"), 2);
}

}  // namespace
}  // namespace ostrivo::store
