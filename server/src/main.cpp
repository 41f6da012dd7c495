// Process entry: run time, log, configuration, state, routes, serve.

#include "api/routes.hpp"
#include "app_state.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "log.hpp"
#include "metrics/handler.hpp"
#include "pages.hpp"
#include "relay/routes.hpp"
#include "support_codes/support_url.hpp"
#include "workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <thread>

namespace {

namespace asio = boost::asio;
using ostrivo::http::bhttp::verb;
constexpr std::string_view version = "0.1.0";

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    std::fflush(stdout);
    std::exit(1);
}

ostrivo::http::Router build_routes(const ostrivo::AppState& state, ostrivo::Workers& workers,
                                   std::shared_ptr<ostrivo::metrics::Metrics> metrics) {
    namespace pages = ostrivo::pages;
    ostrivo::http::Router router;
    router.route("/health", verb::get, pages::health);
    router.route("/metrics", verb::get, ostrivo::metrics::handler(std::move(metrics)));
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

}  // namespace

int main() {
    namespace log = ostrivo::log;
    namespace config = ostrivo::config;

    ostrivo::Workers workers(std::max(1u, std::thread::hardware_concurrency()));
    asio::thread_pool blocking(2);

    log::init();
    log::info(log::target::server, "Ostrivo Server v{}", version);
    const auto settings = config::Config::load();
    (void)settings;  // nothing consults these values yet
    const auto address_text = config::listen_address_text();
    log::info(log::target::server, "Loaded configuration, listening on {}", address_text);

    const auto support_url = public_support_url();
    const ostrivo::AppState state{ostrivo::session::SessionManager(),
                                  ostrivo::support_codes::SupportCodeManager(support_url)};
    auto metrics = std::make_shared<ostrivo::metrics::Metrics>(version, [state] {
        const auto sessions = state.sessions.counts();
        return ostrivo::metrics::RegistryGauges{sessions.online, sessions.offline, sessions.viewers,
                                                state.support_codes.count_by_status()};
    });
    auto router = build_routes(state, workers, metrics);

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

    ostrivo::http::Server server(
        std::move(router), blocking.get_executor(), {},
        [metrics](const ostrivo::http::RequestHeader& header, std::string_view route, unsigned status,
                  std::chrono::steady_clock::duration duration) {
            // Unknown methods share one label, so that labels stay few whatever clients send.
            const auto known = ostrivo::http::bhttp::to_string(header.method());
            const auto method = header.method() == verb::unknown ? std::string_view("other")
                                                                 : std::string_view(known.data(), known.size());
            metrics->record_request(method, route, status, duration);
        });
    const auto accepting = acceptor.get_executor();
    asio::co_spawn(accepting, server.serve(std::move(acceptor), workers), asio::detached);
    workers.run();
}
