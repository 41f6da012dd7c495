// Process entry: run time, log, configuration, state, routes, serve.

#include "config.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "log.hpp"
#include "pages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using ostrivo::http::bhttp::verb;

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    std::fflush(stdout);
    std::exit(1);
}

ostrivo::http::Router build_routes() {
    namespace pages = ostrivo::pages;
    ostrivo::http::Router router;
    router.route("/health", verb::get, pages::health)
        .route("/login", verb::get, pages::serve_login)
        .route("/dashboard", verb::get, pages::serve_dashboard)
        .fallback(ostrivo::http::static_files("static"));
    return router;
}

}  // namespace

int main() {
    namespace log = ostrivo::log;
    namespace config = ostrivo::config;

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));
    asio::thread_pool blocking(2);

    log::init();
    log::info(log::target::server, "Ostrivo Server v0.1.0");
    const auto settings = config::Config::load();
    (void)settings;  // nothing consults these values yet
    const auto address_text = config::listen_address_text();
    log::info(log::target::server, "Loaded configuration, listening on {}", address_text);

    auto router = build_routes();

    const auto endpoint = config::parse_socket_address(address_text);
    if (!endpoint) fail("invalid socket address syntax");
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail(ec.message());
    log::info(log::target::server, "Server listening on {}", config::format_socket_address(*endpoint));

    ostrivo::http::Server server(std::move(router), blocking.get_executor());
    asio::co_spawn(io, server.serve(std::move(acceptor)), asio::detached);

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
}
