// Process entry: run time, log, configuration, state, routes, serve.

#include "app_state.hpp"
#include "auth/cli.hpp"
#include "auth/guard.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "relay/websocket.hpp"
#include "route_table.hpp"
#include "shutdown.hpp"
#include "store/sqlite_account_store.hpp"
#include "support_codes/support_url.hpp"
#include "tls/certificates.hpp"
#include "workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <stdexcept>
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

// SUPPORT_URL, or the default; start-up ends when it is not a usable public URL.
std::string public_support_url() {
    const char* raw = std::getenv("SUPPORT_URL");
    if (raw == nullptr) return std::string(ostrivo::support_codes::default_support_url);
    const auto url = ostrivo::config::env_text("SUPPORT_URL");
    if (!url) fail("SUPPORT_URL is not valid UTF-8");
    if (auto problem = ostrivo::support_codes::support_url_problem(*url)) fail(*problem);
    return *url;
}

// Every connection takes a descriptor: the soft limit (often 1024) goes up to the hard
// limit. Gives the limit in force.
rlim_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : before;
}

// Frame buffers come and go at the frame rate. Left to itself, glibc maps each large
// buffer afresh until one is freed, and then returns free memory at the top of a heap to
// the system once it exceeds twice the largest buffer freed so far: with a few large
// frames in flight that happens at nearly every frame, and each new frame's pages fault
// in again. Fixed thresholds keep messages up to the frame size limit in the heap, and
// up to twice that much free memory at each heap's top for the frames that follow.
void keep_frame_memory_at_hand() {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(ostrivo::relay::max_frame_bytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * ostrivo::relay::max_frame_bytes));
}

// Serves until `signals` reports SIGTERM or SIGINT, then shuts down in order: every
// connection is asked to end, and the wait is over once the last has ended or `timeout`
// has passed. A second signal meanwhile ends the process at once.
void serve_until_stopped(asio::io_context& control, asio::signal_set& signals, ostrivo::Shutdown shutdown,
                         std::chrono::seconds timeout) {
    namespace log = ostrivo::log;
    asio::steady_timer deadline(control);
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        log::info(log::target::server, "Shutting down");
        signals.async_wait([](boost::system::error_code ec, int number) {
            if (ec) return;
            log::warn(log::target::server, "Second signal, exiting at once");
            std::_Exit(128 + number);
        });
        deadline.expires_after(timeout);
        deadline.async_wait([&](boost::system::error_code ec) {
            if (ec) return;
            log::warn(log::target::server, "Shutdown timeout of {}s reached, cutting {} open connections",
                      timeout.count(), shutdown.open());
            control.stop();
        });
        shutdown.begin([&control] { asio::post(control, [&control] { control.stop(); }); });
    });
    control.run();
}

// The settings, or the end of start-up when one of them is not usable.
ostrivo::config::Config load_settings() {
    try {
        return ostrivo::config::Config::load();
    } catch (const std::invalid_argument& problem) {
        fail(problem.what());
    }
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

// With TLS_CERT_FILE and TLS_KEY_FILE, the pair every connection is served with; start-up
// ends when it cannot be used.
std::shared_ptr<ostrivo::tls::Certificates> load_certificates() {
    namespace log = ostrivo::log;
    try {
        const auto files = ostrivo::tls::files_from_environment();
        if (!files) return nullptr;
        auto certificates = std::make_shared<ostrivo::tls::Certificates>(*files);
        const auto description = certificates->description();
        log::info(log::target::server, "TLS enabled, certificate subject {}, expires {}", description.subject,
                  description.expires);
        return certificates;
    } catch (const ostrivo::tls::LoadError& error) {
        fail(error.what());
    }
}

// SIGHUP loads the certificate and key again; a pair that fails to load leaves the one in
// use. Without TLS there is nothing to reload, and the signal changes nothing.
void reload_on_hangup(asio::signal_set& hangups, std::shared_ptr<ostrivo::tls::Certificates> certificates) {
    hangups.async_wait([&hangups, certificates](boost::system::error_code ec, int) {
        namespace log = ostrivo::log;
        if (ec) return;
        if (!certificates) {
            log::info(log::target::server, "SIGHUP received, no TLS certificate to reload");
        } else {
            try {
                const auto description = certificates->reload();
                log::info(log::target::server, "TLS certificate reloaded, subject {}, expires {}",
                          description.subject, description.expires);
            } catch (const ostrivo::tls::LoadError& error) {
                log::error(log::target::server, "TLS certificate reload failed, keeping the one in use: {}",
                           error.what());
            }
        }
        reload_on_hangup(hangups, certificates);
    });
}

}  // namespace

int main(int argc, char** argv) {
    namespace log = ostrivo::log;
    namespace config = ostrivo::config;

    // Arguments name a command of the account tool, which runs instead of the server.
    if (argc > 1)
        return ostrivo::auth::run_command(std::vector<std::string>(argv + 1, argv + argc), load_settings(),
                                          std::cin, std::cout, std::cerr);

    keep_frame_memory_at_hand();
    // Signals and the end of a shutdown; it outlives the workers, whose last
    // connections may still report their end to it as the workers are torn down.
    asio::io_context control(1);
    // From here on SIGTERM and SIGINT wait for the server to be ready to shut down.
    asio::signal_set signals(control, SIGINT, SIGTERM);
    asio::signal_set hangups(control, SIGHUP);
    ostrivo::Workers workers(std::max(1u, std::thread::hardware_concurrency()));
    asio::thread_pool blocking(2);

    log::init();
    log::info(log::target::server, "Ostrivo Server v{}", version);
    log::info(log::target::server, "Open file limit: {}", raise_open_file_limit());
    const auto settings = load_settings();
    const auto address_text = config::listen_address_text();
    log::info(log::target::server, "Loaded configuration, listening on {}", address_text);
    const auto certificates = load_certificates();
    reload_on_hangup(hangups, certificates);

    const auto support_url = public_support_url();
    const ostrivo::AppState state{ostrivo::session::SessionManager(),
                                  ostrivo::support_codes::SupportCodeManager(
                                      support_url, {}, {.ttl = settings.code_ttl, .retention = settings.code_retention})};
    const ostrivo::Shutdown shutdown;
    auto metrics = std::make_shared<ostrivo::metrics::Metrics>(version, [state] {
        const auto sessions = state.sessions.counts();
        return ostrivo::metrics::RegistryGauges{sessions.online, sessions.offline, sessions.viewers,
                                                state.support_codes.count_by_status()};
    });
    using ostrivo::relay::FirstViewer;
    const auto first_viewer = certificates ? FirstViewer::apart : FirstViewer::with_agent;
    auto router = ostrivo::build_routes(state, workers, ostrivo::relay::Lifecycle{shutdown, settings.ws_idle_timeout},
                               first_viewer, metrics);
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

    ostrivo::http::Server server(
        std::move(router), blocking.get_executor(), shutdown, {},
        [metrics](const ostrivo::http::RequestHeader& header, std::string_view route, unsigned status,
                  std::chrono::steady_clock::duration duration) {
            // Unknown methods share one label, so that labels stay few whatever clients send.
            const auto known = ostrivo::http::bhttp::to_string(header.method());
            const auto method = header.method() == verb::unknown ? std::string_view("other")
                                                                 : std::string_view(known.data(), known.size());
            metrics->record_request(method, route, status, duration);
        },
        certificates);
    const auto accepting = acceptor.get_executor();
    asio::co_spawn(accepting, server.serve(std::move(acceptor), workers), asio::detached);
    workers.start();
    serve_until_stopped(control, signals, shutdown, settings.shutdown_timeout);
    workers.stop();
    log::info(log::target::server, "Shutdown complete");
}
