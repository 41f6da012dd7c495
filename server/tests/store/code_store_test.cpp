// The support-code stores, the one in memory and the one in PostgreSQL, held to the
// same cases: what each operation answers in each state, the cancel that races an
// agent's admission, lifetimes, and numbers drawn by several servers at once.

#include "postgres_server.hpp"
#include "store/memory_code_store.hpp"
#include "store/pg/database.hpp"
#include "store/pg_code_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace ostrivo::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support_codes::CodeLifetimes;

constexpr std::string_view support_url = "wss://relay.example/ws/support";

// Runs a store operation to its end on `io` and gives its answer.
template <class T>
T finish(asio::io_context& io, awaitable<T> operation) {
    auto answer = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    while (answer.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
    return answer.get();
}

// What an agent connection keeps with the code: told of a cancel on its own io_context.
struct Agent {
    std::atomic<int> told = 0;
    static void cancelled(std::shared_ptr<Agent> agent) { ++agent->told; }
};

util::Notice notice_to(const std::shared_ptr<Agent>& agent, asio::io_context& io) {
    return util::Notice::to<Agent, &Agent::cancelled>(agent, io.get_executor());
}

// One store of either kind, with the database behind it when there is one.
struct Store {
    std::shared_ptr<pg::Database> database;
    std::shared_ptr<CodeStore> codes;
};

enum class Kind { memory, postgres };

Store make_store(Kind kind, const std::string& database_url, CodeLifetimes lifetimes = {},
                 std::string holder = "test") {
    if (kind == Kind::memory)
        return {nullptr, std::make_shared<MemoryCodeStore>(
                             support_codes::SupportCodeManager(std::string(support_url), {}, lifetimes))};
    auto database = std::make_shared<pg::Database>(pg::DatabaseOptions{.url = database_url});
    auto codes = std::make_shared<PgCodeStore>(
        database, PgCodeSettings{std::string(support_url), lifetimes, std::move(holder)});
    database->start();
    return {database, codes};
}

class CodeStores : public ::testing::TestWithParam<Kind> {
public:
    void SetUp() override {
        if (GetParam() == Kind::postgres) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string name = std::string("codes_") + test->name();
            for (auto& c : name) c = c == '/' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            database_url = e2e::shared_postgres().create_database(name.substr(0, 60));
        }
        store = make_store(GetParam(), database_url);
    }

    CodeStore& codes() { return *store.codes; }
    SupportCode create(std::optional<std::string> name = "Ana") {
        auto code = finish(io, codes().create_code({.technician_name = std::move(name)}));
        EXPECT_TRUE(code);
        return code.value_or(SupportCode{});
    }
    std::string validation(const std::string& code) {
        const auto answer = finish(io, codes().validate_code(code));
        return answer.valid ? "valid" : *answer.error;
    }
    std::vector<SupportCode> listed() {
        std::vector<SupportCode> all;
        std::optional<std::uint32_t> from = 0;
        while (from) {
            auto page = finish(io, codes().list_active_codes(*from, 2));
            all.insert(all.end(), page.codes.begin(), page.codes.end());
            from = page.next;
        }
        return all;
    }
    bool is_listed(const std::string& code) {
        const auto all = listed();
        return std::any_of(all.begin(), all.end(), [&](const SupportCode& c) { return c.code == code; });
    }
    Admission admit(const std::string& code) { return finish(io, codes().admit_agent(code, "Front desk", "agent-1")); }

    asio::io_context io;
    std::string database_url;
    Store store;
};

INSTANTIATE_TEST_SUITE_P(Stores, CodeStores, ::testing::Values(Kind::memory, Kind::postgres),
                         [](const auto& info) { return info.param == Kind::memory ? "Memory" : "Postgres"; });

TEST_P(CodeStores, ANewCodeIsPendingListedAndValidWithItsTimesExactToTheNanosecond) {
    for (const auto& [name, created_by] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"Ana", "Ana"}, {"", ""}, {std::nullopt, "Unknown"}}) {
        const auto code = create(name);
        EXPECT_EQ(code.created_by, created_by);
        EXPECT_EQ(code.status, CodeStatus::pending);
        ASSERT_EQ(code.code.size(), 6u);
        const auto number = std::stoi(code.code);
        EXPECT_TRUE(number >= 100000 && number <= 999998) << code.code;

        const auto answer = finish(io, codes().validate_code(code.code));
        EXPECT_TRUE(answer.valid);
        EXPECT_EQ(answer.session_id, code.session_id.to_string());
        EXPECT_EQ(answer.server_url, std::string(support_url));
        EXPECT_EQ(finish(io, codes().status(code.code)), CodeStatus::pending);
        const auto all = listed();
        const auto found = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.code == code.code; });
        ASSERT_NE(found, all.end());
        EXPECT_EQ(*found, code) << "the record as listed is the record as created";
        EXPECT_EQ(util::format_rfc3339_z(found->created_at), util::format_rfc3339_z(code.created_at));
    }
}

TEST_P(CodeStores, EachOperationAnswersAsTheCodesStateSays) {
    struct Case {
        std::string label;
        std::function<void(CodeStores&, const std::string&)> bring;  // into the state under test
        std::optional<CodeStatus> status;
        std::string validation;
        bool listed;
        bool cancels;
        Admission admission;
    };
    const auto connected = [](CodeStores& t, const std::string& code) { t.admit(code); };
    const auto completed = [](CodeStores& t, const std::string& code) {
        t.admit(code);
        finish(t.io, t.codes().release_code(code));
    };
    const auto cancelled = [](CodeStores& t, const std::string& code) { finish(t.io, t.codes().cancel_code(code)); };
    const std::vector<Case> cases = {
        {"pending", [](CodeStores&, const std::string&) {}, CodeStatus::pending, "valid", true, true,
         Admission::connected},
        {"connected", connected, CodeStatus::connected, "valid", true, true, Admission::connected},
        // A completed code that an agent uses again is connected again.
        {"completed", completed, CodeStatus::completed, "This code has expired or been used", false, false,
         Admission::connected},
        {"cancelled", cancelled, CodeStatus::cancelled, "This code has expired or been used", false, false,
         Admission::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto code = create().code;
        c.bring(*this, code);
        EXPECT_EQ(finish(io, codes().status(code)), c.status);
        EXPECT_EQ(validation(code), c.validation);
        EXPECT_EQ(is_listed(code), c.listed);
        EXPECT_EQ(admit(code), c.admission);
        // The admission may have changed the state: cancelling is tried on a fresh one.
        const auto again = create().code;
        c.bring(*this, again);
        EXPECT_EQ(finish(io, codes().cancel_code(again)), c.cancels);
        EXPECT_FALSE(finish(io, codes().cancel_code(again))) << "a second cancel";
    }

    for (const std::string unknown : {"100000", "999999", "12345", "0123456", " 123456", "abcdef", ""}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(validation(unknown), "Invalid code");
        EXPECT_EQ(finish(io, codes().status(unknown)), std::nullopt);
        EXPECT_FALSE(finish(io, codes().cancel_code(unknown)));
        EXPECT_EQ(admit(unknown), Admission::unknown);
    }
}

TEST_P(CodeStores, AnAdmittedAgentMakesTheCodeConnectedAndItsEndCompletesIt) {
    const auto code = create();
    const auto before = util::now_utc();
    EXPECT_EQ(admit(code.code), Admission::connected);
    const auto session = util::Uuid::random_v4();
    auto agent = std::make_shared<Agent>();
    finish(io, codes().link_session(code.code, session, notice_to(agent, io)));

    const auto all = listed();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, CodeStatus::connected);
    EXPECT_EQ(all[0].client_name, "Front desk");
    EXPECT_EQ(all[0].client_machine, "agent-1");
    ASSERT_TRUE(all[0].connected_at);
    EXPECT_GE(*all[0].connected_at, before);
    EXPECT_EQ(finish(io, codes().validate_code(code.code)).session_id, session.to_string());

    EXPECT_TRUE(finish(io, codes().release_code(code.code)));
    EXPECT_EQ(finish(io, codes().status(code.code)), CodeStatus::completed);
    EXPECT_EQ(agent->told, 0);
}

TEST_P(CodeStores, ACancelReachesTheAgentsUsingTheCodeAndTheirEndLeavesItCancelled) {
    const auto code = create().code;
    auto agent = std::make_shared<Agent>();
    ASSERT_EQ(admit(code), Admission::connected);
    finish(io, codes().link_session(code, util::Uuid::random_v4(), notice_to(agent, io)));

    EXPECT_TRUE(finish(io, codes().cancel_code(code)));
    // From the database, the cancel comes back as a notification.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (agent->told == 0 && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_EQ(agent->told, 1);
    EXPECT_FALSE(finish(io, codes().release_code(code))) << "a cancelled code is not completed by its agent leaving";
    EXPECT_EQ(finish(io, codes().status(code)), CodeStatus::cancelled);
}

// The agent is refused, or admitted and then told of the cancel; never left connected with
// a cancelled code.
TEST_P(CodeStores, ACancelRacingAnAgentsAdmissionEitherRefusesOrReachesIt) {
    asio::io_context agents;
    auto work = asio::make_work_guard(agents);
    std::thread agent_thread([&] { agents.run(); });
    const int rounds = GetParam() == Kind::memory ? 500 : 150;
    for (int round = 0; round < rounds; ++round) {
        const auto code = create().code;
        auto agent = std::make_shared<Agent>();
        auto connecting = asio::co_spawn(
            agents,
            [](std::shared_ptr<CodeStore> codes, std::string code, util::Notice notice) -> awaitable<bool> {
                if (co_await codes->admit_agent(code, "PC", "agent") != Admission::connected) co_return false;
                co_await codes->link_session(code, util::Uuid::random_v4(), std::move(notice));
                co_return true;
            }(store.codes, code, notice_to(agent, agents)),
            asio::use_future);
        EXPECT_TRUE(finish(io, codes().cancel_code(code)));
        const bool admitted = connecting.get();
        if (admitted) {
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (agent->told == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(agent->told.load(), admitted ? 1 : 0) << "round " << round;
        EXPECT_EQ(finish(io, codes().status(code)), CodeStatus::cancelled);
    }
    work.reset();
    agent_thread.join();
}

TEST_P(CodeStores, APendingCodeExpiresAfterItsTimeToLiveAndIsGoneAfterItsRetention) {
    store = make_store(GetParam(), database_url, {.ttl = 1s, .retention = 1s});
    const auto code = create().code;
    EXPECT_EQ(validation(code), "valid");
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1100ms);
    EXPECT_EQ(validation(code), "This code has expired or been used");
    EXPECT_FALSE(is_listed(code));
    EXPECT_EQ(admit(code), Admission::refused);
    EXPECT_FALSE(finish(io, codes().cancel_code(code)));
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(validation(code), "Invalid code");
    EXPECT_EQ(finish(io, codes().status(code)), std::nullopt);
}

// Several servers sharing one database draw numbers at the same time.
TEST(PgCodeStores, ServersCreatingCodesAtOnceNeverGetTheSameNumber) {
    const auto url = e2e::shared_postgres().create_database("codes_servers_at_once");
    std::vector<Store> servers;
    for (int i = 0; i < 2; ++i) servers.push_back(make_store(Kind::postgres, url, {}, "server-" + std::to_string(i)));
    constexpr int clients_per_server = 4, codes_per_client = 60;
    std::mutex mutex;
    std::multiset<std::string> issued;
    std::vector<std::thread> clients;
    for (const auto& server : servers) {
        for (int i = 0; i < clients_per_server; ++i) {
            clients.emplace_back([&, codes = server.codes] {
                asio::io_context io;
                for (int n = 0; n < codes_per_client; ++n) {
                    const auto code = finish(io, codes->create_code({}));
                    std::lock_guard lock(mutex);
                    issued.insert(code ? code->code : "none");
                }
            });
        }
    }
    for (auto& client : clients) client.join();
    ASSERT_EQ(issued.size(), std::size_t{2 * clients_per_server * codes_per_client});
    EXPECT_EQ(issued.count("none"), 0u);
    EXPECT_EQ(std::set<std::string>(issued.begin(), issued.end()).size(), issued.size()) << "a number given twice";

    // Each server sees the other's codes.
    asio::io_context io;
    const auto one = finish(io, servers[0].codes->create_code({.technician_name = "Ana"}));
    ASSERT_TRUE(one);
    EXPECT_TRUE(finish(io, servers[1].codes->validate_code(one->code)).valid);
}

// A server that ended while its agents used codes completes them at its next start.
TEST(PgCodeStores, AServerCompletesTheCodesItsAgentsLeftConnectedWhenItLastEnded) {
    const auto url = e2e::shared_postgres().create_database("codes_left_connected");
    asio::io_context io;
    std::string ours, theirs;
    {
        auto crashed = make_store(Kind::postgres, url, {}, "host/127.0.0.1:1");
        auto other = make_store(Kind::postgres, url, {}, "host/127.0.0.1:2");
        ours = finish(io, crashed.codes->create_code({}))->code;
        theirs = finish(io, other.codes->create_code({}))->code;
        ASSERT_EQ(finish(io, crashed.codes->admit_agent(ours, "PC", "a")), Admission::connected);
        ASSERT_EQ(finish(io, other.codes->admit_agent(theirs, "PC", "b")), Admission::connected);
    }
    auto restarted = make_store(Kind::postgres, url, {}, "host/127.0.0.1:1");
    EXPECT_EQ(std::static_pointer_cast<PgCodeStore>(restarted.codes)->complete_abandoned_codes(), 1u);
    EXPECT_EQ(finish(io, restarted.codes->status(ours)), CodeStatus::completed);
    EXPECT_EQ(finish(io, restarted.codes->status(theirs)), CodeStatus::connected) << "another server's agent";
}

}  // namespace
}  // namespace ostrivo::store
