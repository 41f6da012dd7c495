// The server's route table as it is served with authentication on: every route and
// method with who may call it, against the access table of the README.

#include "auth/guard.hpp"
#include "cluster/node.hpp"
#include "route_table.hpp"
#include "store/memory_code_store.hpp"
#include "store/sqlite_account_store.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace ostrivo {
namespace {

using http::Access;

std::string rule_name(Access access) {
    switch (access) {
    case Access::anyone: return "anyone";
    case Access::code_lookup: return "code_lookup";
    case Access::staff: return "staff";
    case Access::metrics_readers: return "metrics_readers";
    case Access::admins: return "admins";
    case Access::agent: return "agent";
    }
    return "unknown rule " + std::to_string(static_cast<int>(access));
}

using test::TempDir;

TEST(RouteTable, EveryRouteHasTheRuleOfTheAccessTable) {
    const AppState state{session::SessionManager(), std::make_shared<store::MemoryCodeStore>(
                                                        support_codes::SupportCodeManager("wss://relay.example/ws/support"))};
    Workers workers(1);
    auto metrics = std::make_shared<metrics::Metrics>("test", [] { return metrics::RegistryGauges{}; });
    auto router = build_routes(state, workers, relay::Lifecycle{Shutdown(), std::chrono::seconds(0)},
                               relay::FirstViewer::with_agent, std::move(metrics));
    TempDir dir;
    auth::Settings settings{.secret = std::string(32, 's')};
    auth::Guard(settings,
                std::make_shared<auth::Accounts>(std::make_shared<store::SqliteAccountStore>(dir.file("accounts.db"))),
                state.support_codes, auth::attempt_limits_in_memory())
        .protect(router);

    const std::map<std::string, std::string> documented = {
        {"GET /health", "anyone"},
        {"GET /ready", "anyone"},
        {"GET /login", "anyone"},
        {"GET /dashboard", "anyone"},
        {"POST /api/auth/login", "anyone"},
        {"GET /api/auth/mode", "anyone"},
        // Open to the route check: the handler itself checks the token it ends.
        {"POST /api/auth/logout", "anyone"},
        {"GET /api/codes/:code/validate", "code_lookup"},
        {"POST /api/codes", "staff"},
        {"GET /api/codes", "staff"},
        {"POST /api/codes/:code/cancel", "staff"},
        {"GET /api/sessions", "staff"},
        {"GET /api/sessions/:id", "staff"},
        {"DELETE /api/sessions/:id", "staff"},
        {"GET /ws/viewer", "staff"},
        {"GET /metrics", "metrics_readers"},
        {"GET /ws/agent", "agent"},
    };
    std::map<std::string, std::string> registered;
    for (const auto& rule : router.rules()) {
        const auto route = std::string(http::bhttp::to_string(rule.method)) + " " + rule.pattern;
        EXPECT_TRUE(registered.emplace(route, rule_name(rule.access)).second) << route << " is listed twice";
    }
    EXPECT_EQ(registered, documented);
}

TEST(RouteTable, AClusterNodeAddsItsDirectoryForAdministrators) {
    AppState state{session::SessionManager(), std::make_shared<store::MemoryCodeStore>(
                                                  support_codes::SupportCodeManager("wss://relay.example/ws/support"))};
    boost::asio::io_context unused;
    // Never started: the route table only holds on to it.
    state.cluster = std::make_shared<cluster::Node>(
        nullptr, config::Cluster{.node_url = "http://127.0.0.1:3011", .secret = std::string(32, 'c'), .node_name = "a"},
        state.sessions, unused.get_executor());
    Workers workers(1);
    auto metrics = std::make_shared<metrics::Metrics>("test", [] { return metrics::RegistryGauges{}; });
    auto router = build_routes(state, workers, relay::Lifecycle{Shutdown(), std::chrono::seconds(0)},
                               relay::FirstViewer::with_agent, std::move(metrics));
    std::map<std::string, std::string> cluster_routes;
    for (const auto& rule : router.rules())
        if (rule.pattern.starts_with("/api/cluster"))
            cluster_routes.emplace(std::string(http::bhttp::to_string(rule.method)) + " " + rule.pattern,
                                   rule_name(rule.access));
    // The release is for other nodes, which pass on their peer tokens; the handler
    // refuses anyone else.
    EXPECT_EQ(cluster_routes, (std::map<std::string, std::string>{{"GET /api/cluster", "admins"},
                                                                  {"POST /api/cluster/sessions/:id/release", "admins"}}));
}

}  // namespace
}  // namespace ostrivo
