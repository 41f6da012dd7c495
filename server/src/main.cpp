// Process entry: run time, log, configuration, state, routes, serve.

#include "api/routes.hpp"
#include "app_state.hpp"
#include "auth/cli.hpp"
#include "auth/guard.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "log.hpp"
#include "pages.hpp"
#include "relay/routes.hpp"
#include "store/sqlite_account_store.hpp"
#include "support_codes/support_url.hpp"
#include "workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

namespace asio = boost::asio;
using ostrivo::http::bhttp::verb;

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    std::fflush(stdout);
    std::exit(1);
}

ostrivo::http::Router build_routes(const ostrivo::AppState& state, ostrivo::Workers& workers) {
    namespace pages = ostrivo::pages;
    ostrivo::http::Router router;
    router.route("/health", verb::get, pages::health);
    ostrivo::api::add_routes(router, state);
    ostrivo::relay::add_routes(router, state, workers);
    router.route("/login", verb::get, pages::serve_login)
        .route("/dashboard", verb::get, pages::serve_dashboard)
        .fallback(ostrivo::http::static_files("static"));
    return router;
}

// SUPPORT_URL, or the default; start-up ends when it is not a usable public URL.
std::string public_support_url() {
    const char* raw = std::getenv("SUPPORT_URL");
    if (raw == nullptr) return std::string(ostrivo::support_codes::default_support_url);
    const auto url = ostrivo::config::env_text("SUPPORT_URL");
    if (!url) fail("SUPPORT_URL is not valid UTF-8");
    if (auto problem = ostrivo::support_codes::support_url_problem(*url)) fail(*problem);
    return *url;
}

// With JWT_SECRET set, puts the guard in front of the routes; start-up ends when a
// setting or the account database cannot be used.
void enable_authentication(ostrivo::http::Router& router, const ostrivo::config::Config& settings,
                           const ostrivo::AppState& state) {
    namespace auth = ostrivo::auth;
    std::optional<auth::Settings> auth_settings;
    try {
        auth_settings = auth::load_settings(settings);
    } catch (const auth::SettingsError& error) {
        fail(error.what());
    }
    if (!auth_settings) return;
    std::shared_ptr<ostrivo::store::AccountStore> accounts;
    try {
        accounts = std::make_shared<ostrivo::store::SqliteAccountStore>(auth_settings->database_path);
    } catch (const ostrivo::store::StoreError& error) {
        fail(error.what());
    }
    auth::Guard(*auth_settings, std::make_shared<auth::Accounts>(std::move(accounts)), state.support_codes)
        .protect(router);
    ostrivo::log::info(ostrivo::log::target::server, "Authentication enabled, accounts in SQLite database {}",
                       auth_settings->database_path);
}

}  // namespace

int main(int argc, char** argv) {
    namespace log = ostrivo::log;
    namespace config = ostrivo::config;

    // Arguments name a command of the account tool, which runs instead of the server.
    if (argc > 1)
        return ostrivo::auth::run_command(std::vector<std::string>(argv + 1, argv + argc), config::Config::load(),
                                          std::cin, std::cout, std::cerr);

    ostrivo::Workers workers(std::max(1u, std::thread::hardware_concurrency()));
    asio::thread_pool blocking(2);

    log::init();
    log::info(log::target::server, "Ostrivo Server v0.1.0");
    const auto settings = config::Config::load();
    const auto address_text = config::listen_address_text();
    log::info(log::target::server, "Loaded configuration, listening on {}", address_text);

    const auto support_url = public_support_url();
    const ostrivo::AppState state{ostrivo::session::SessionManager(),
                                  ostrivo::support_codes::SupportCodeManager(support_url)};
    auto router = build_routes(state, workers);
    enable_authentication(router, settings, state);

    const auto endpoint = config::parse_socket_address(address_text);
    if (!endpoint) fail("invalid socket address syntax");
    asio::ip::tcp::acceptor acceptor(workers.next());
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail(ec.message());
    log::info(log::target::server, "Server listening on {}", config::format_socket_address(*endpoint));

    ostrivo::http::Server server(std::move(router), blocking.get_executor());
    const auto accepting = acceptor.get_executor();
    asio::co_spawn(accepting, server.serve(std::move(acceptor), workers), asio::detached);
    workers.run();
}
