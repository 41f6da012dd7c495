// Process entry: run time, log, configuration, state, routes, serve.

#include "app_state.hpp"
#include "auth/cli.hpp"
#include "auth/guard.hpp"
#include "cluster/node.hpp"
#include "cluster/peer_gate.hpp"
#include "cluster/sessions_elsewhere.hpp"
#include "cluster/upstream.hpp"
#include "cluster/viewer_forwarder.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "relay/websocket.hpp"
#include "route_table.hpp"
#include "shutdown.hpp"
#include "store/memory_code_store.hpp"
#include "store/pg/database.hpp"
#include "store/pg_code_store.hpp"
#include "tls/certificates.hpp"
#include "util/allocator.hpp"
#include "util/heap_trim.hpp"
#include "workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

namespace asio = boost::asio;
using ostrivo::http::bhttp::verb;
constexpr std::string_view version = "0.1.0";
constexpr int listen_backlog = 65535;

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    std::fflush(stdout);
    std::exit(1);
}

// Every connection takes a descriptor: the soft limit (often 1024) goes up to the hard
// limit. /metrics shows the limit in force as process_max_fds; the log speaks of it only
// when it cannot be raised.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur == limit.rlim_max) return;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    }
    namespace log = ostrivo::log;
    log::warn(log::target::server, "Cannot raise the open file limit: {}", std::strerror(errno));
}

// Free memory kept at the top of the heap for the frames that follow, by glibc's
// allocator and by the trim after a burst of connections.
constexpr std::size_t heap_top_kept = 2 * ostrivo::relay::max_frame_bytes;

// One worker per core this process may run on: a container or `taskset` often allows
// fewer than the machine has, and workers beyond those only take turns on them.
unsigned usable_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The shutdown is over once the node has left the directory, or its wait has timed out.
asio::awaitable<void> leave_cluster(std::shared_ptr<ostrivo::cluster::Node> node, ostrivo::Shutdown::Enrolment) {
    co_await node->leave();
}

// Serves until `signals` reports SIGTERM or SIGINT, then shuts down in order: a cluster
// node leaves the directory, every connection is asked to end, and the wait is over once
// the last has ended or `timeout` has passed. A second signal meanwhile ends the process
// at once.
void serve_until_stopped(asio::io_context& control, asio::signal_set& signals, ostrivo::Shutdown shutdown,
                         std::chrono::seconds timeout, const std::shared_ptr<ostrivo::cluster::Node>& cluster) {
    namespace log = ostrivo::log;
    asio::steady_timer deadline(control);
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        log::info(log::target::server, "Shutting down");
        // The other nodes stop sending work here at once, not once the lease runs out.
        if (cluster) asio::co_spawn(control, leave_cluster(cluster, shutdown.enrol(control.get_executor())), asio::detached);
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
    } catch (const ostrivo::config::Error& problem) {
        fail(problem.what());
    }
}

// The PostgreSQL database that accounts, support codes and the cluster's directory are
// kept in, when authentication or cluster mode is on and DATABASE_URL names one; nothing
// otherwise. Start-up ends when it cannot be reached within 10 s or its schema cannot be
// used.
std::shared_ptr<ostrivo::store::pg::Database> open_shared_database(const ostrivo::config::Config& settings) {
    namespace log = ostrivo::log;
    namespace store = ostrivo::store;
    const auto database = ostrivo::config::shared_database(settings);
    if (!database) return nullptr;
    try {
        return std::make_shared<store::pg::Database>(store::pg::DatabaseOptions{
            .url = database->location,
            .on_availability =
                [](bool available, const std::string& reason) {
                    if (available) log::info(log::target::server, "Database connection restored");
                    else log::warn(log::target::server, "Database connection lost: {}", reason);
                },
        });
    } catch (const store::Unavailable& problem) {
        fail(std::string("cannot connect to the database: ") + problem.what());
    } catch (const store::StoreError& problem) {
        fail(std::string("cannot use the database: ") + problem.what());
    }
}

// This server among those sharing a database, the same from one run to the next: its
// node name in a cluster, else its host name and listening address.
std::string server_identity(const ostrivo::config::Config& settings) {
    if (settings.cluster) return settings.cluster->node_name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + "/" + settings.listen_address;
}

// Support codes in the shared database when there is one, else in this process's memory.
std::shared_ptr<ostrivo::store::CodeStore> open_code_store(const ostrivo::config::Config& settings,
                                                           const std::shared_ptr<ostrivo::store::pg::Database>& database) {
    namespace store = ostrivo::store;
    const auto& codes = settings.codes;
    const ostrivo::support_codes::CodeLifetimes lifetimes{.ttl = codes.ttl, .retention = codes.retention};
    if (!database)
        return std::make_shared<store::MemoryCodeStore>(
            ostrivo::support_codes::SupportCodeManager(codes.support_url, {}, lifetimes));
    auto shared = std::make_shared<store::PgCodeStore>(
        database, store::PgCodeSettings{codes.support_url, lifetimes, server_identity(settings)});
    try {
        if (const auto completed = shared->complete_abandoned_codes())
            ostrivo::log::info(ostrivo::log::target::server,
                               "Completed {} support codes that agents were using when this server last stopped",
                               completed);
    } catch (const store::StoreError& problem) {
        fail(std::string("cannot use the database: ") + problem.what());
    }
    return shared;
}

// In cluster mode, this node in the shared directory; start-up ends when a live node
// holds its name. Before the code store opens: that completes the codes this name's
// agents left, which must not be a live node's.
std::shared_ptr<ostrivo::cluster::Node> join_cluster(const ostrivo::config::Config& settings,
                                                     const std::shared_ptr<ostrivo::store::pg::Database>& database,
                                                     const ostrivo::session::SessionManager& sessions,
                                                     asio::any_io_executor executor) {
    namespace log = ostrivo::log;
    if (!settings.cluster || !database) return nullptr;
    const auto& cluster = *settings.cluster;
    std::shared_ptr<ostrivo::cluster::Node> node;
    try {
        node = std::make_shared<ostrivo::cluster::Node>(database, cluster, sessions, std::move(executor));
        node->join();
    } catch (const ostrivo::cluster::NameHeld& holder) {
        fail("CLUSTER_NODE_NAME " + cluster.node_name + " is held by a live node at " + holder.what());
    } catch (const ostrivo::store::StoreError& problem) {
        fail(std::string("cannot use the database: ") + problem.what());
    } catch (const std::runtime_error& problem) {
        fail(problem.what());
    }
    log::info(log::target::server, "Cluster node {} at {}", cluster.node_name, cluster.node_url);
    return node;
}

// With authentication on, puts the guard in front of the routes; start-up ends when the
// account database cannot be opened.
void enable_authentication(ostrivo::http::Router& router, const ostrivo::config::Config& settings,
                           const ostrivo::AppState& state,
                           const std::shared_ptr<ostrivo::store::pg::Database>& database) {
    namespace auth = ostrivo::auth;
    namespace log = ostrivo::log;
    if (!settings.auth) return;
    const auto& where = ostrivo::config::database(settings);
    std::shared_ptr<auth::Accounts> accounts;
    try {
        accounts = std::make_shared<auth::Accounts>(auth::open_account_store(where, database));
    } catch (const ostrivo::store::StoreError& error) {
        fail(error.what());
    }
    auth::Guard(*settings.auth, std::move(accounts), state.support_codes,
                database ? auth::attempt_limits_in(database) : auth::attempt_limits_in_memory())
        .protect(router);
    if (database)
        log::info(log::target::server, "Authentication enabled, accounts and support codes in PostgreSQL database {}",
                  ostrivo::store::pg::masked_url(where.location));
    else
        log::info(log::target::server, "Authentication enabled, accounts in SQLite database {}", where.location);
}

// In cluster mode, how viewers cross between the nodes; start-up ends when the
// certificates that other nodes are checked against cannot be used.
std::shared_ptr<ostrivo::relay::ViewerForwarding> viewer_forwarding(const ostrivo::config::Config& settings,
                                                                    const ostrivo::AppState& state,
                                                                    ostrivo::Workers& workers,
                                                                    const ostrivo::relay::Lifecycle& lifecycle) {
    if (!state.cluster) return nullptr;
    try {
        return std::make_shared<ostrivo::cluster::ViewerForwarder>(
            state.cluster, state.sessions, workers, lifecycle,
            ostrivo::cluster::client_context(settings.cluster->ca_file));
    } catch (const std::runtime_error& problem) {
        fail(problem.what());
    }
}

// A request that needs the database while it is out of reach is answered 503.
std::optional<ostrivo::http::Reply> answer_unavailable_database(const std::exception& problem,
                                                                const ostrivo::http::Exchange& exchange) {
    namespace log = ostrivo::log;
    if (dynamic_cast<const ostrivo::store::Unavailable*>(&problem) == nullptr) return std::nullopt;
    const auto method = ostrivo::http::bhttp::to_string(exchange.method());
    log::warn(log::target::server, "Database unavailable for {} {}: {}", std::string_view(method.data(), method.size()),
              exchange.path(), problem.what());
    return ostrivo::http::text(ostrivo::http::Status::service_unavailable, "Database unavailable");
}

// With TLS on, the pair every connection is served with; start-up ends when it cannot be
// used.
std::shared_ptr<ostrivo::tls::Certificates> load_certificates(const std::optional<ostrivo::config::Tls>& files) {
    namespace log = ostrivo::log;
    if (!files) return nullptr;
    try {
        auto certificates =
            std::make_shared<ostrivo::tls::Certificates>(ostrivo::tls::Files{files->certificate, files->key});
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

// `user …` and `token …` are commands of the account tool, which runs instead of the
// server. The server itself takes no arguments and ignores any it is given.
bool names_a_tool_command(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string_view first = argv[1];
    return first == "user" || first == "token";
}

}  // namespace

int main(int argc, char** argv) {
    namespace log = ostrivo::log;
    namespace config = ostrivo::config;

    const auto settings = load_settings();
    if (names_a_tool_command(argc, argv))
        return ostrivo::auth::run_command(std::vector<std::string>(argv + 1, argv + argc), settings, std::cin,
                                          std::cout, std::cerr);

    ostrivo::util::keep_frame_memory_at_hand(ostrivo::relay::max_frame_bytes, heap_top_kept);
    // Signals and the end of a shutdown; it outlives the workers, whose last
    // connections may still report their end to it as the workers are torn down.
    asio::io_context control(1);
    // From here on SIGTERM and SIGINT wait for the server to be ready to shut down.
    asio::signal_set signals(control, SIGINT, SIGTERM);
    asio::signal_set hangups(control, SIGHUP);
    // Trims on the control thread, off the workers; it outlives them.
    ostrivo::util::HeapTrim heap_trim(control.get_executor(), {.keep_at_top = heap_top_kept});
    ostrivo::Workers workers(usable_cores());
    asio::thread_pool blocking(2);

    log::init(settings.log_colour);
    log::info(log::target::server, "Ostrivo Server v{}", version);
    log::info(log::target::server, "Loaded configuration, listening on {}", settings.listen_address);
    const auto certificates = load_certificates(settings.tls);
    reload_on_hangup(hangups, certificates);

    const auto database = open_shared_database(settings);
    const ostrivo::session::SessionManager sessions;
    auto cluster = join_cluster(settings, database, sessions, control.get_executor());
    const ostrivo::AppState state{sessions, open_code_store(settings, database), cluster};
    const ostrivo::Shutdown shutdown;
    auto metrics = std::make_shared<ostrivo::metrics::Metrics>(version, [state] {
        const auto sessions = state.sessions.counts();
        return ostrivo::metrics::RegistryGauges{
            sessions.online, sessions.offline, sessions.viewers, state.support_codes->count_by_status(),
            state.cluster ? std::optional(state.cluster->live_count()) : std::nullopt};
    });
    using ostrivo::relay::FirstViewer;
    const auto first_viewer = certificates ? FirstViewer::apart : FirstViewer::with_agent;
    ostrivo::pages::Readiness ready;
    if (database) ready = [database] { return database->available(); };
    const ostrivo::relay::Lifecycle lifecycle{shutdown, settings.lifecycle.ws_idle_timeout,
                                              certificates ? &heap_trim : nullptr};
    std::shared_ptr<ostrivo::api::SessionsElsewhere> sessions_elsewhere;
    if (state.cluster) sessions_elsewhere = std::make_shared<ostrivo::cluster::SessionsOfOtherNodes>(state.cluster);
    auto router = ostrivo::build_routes(state, workers, lifecycle, first_viewer, metrics, std::move(ready),
                                        viewer_forwarding(settings, state, workers, lifecycle),
                                        std::move(sessions_elsewhere));
    router.answer_failures(answer_unavailable_database);
    enable_authentication(router, settings, state, database);
    // Other nodes' requests pass on their peer tokens, whether or not authentication is on.
    if (state.cluster)
        ostrivo::cluster::admit_peers(
            router, std::shared_ptr<const ostrivo::cluster::PeerTokens>(state.cluster, &state.cluster->tokens()));
    if (database && !settings.auth)
        log::info(log::target::server, "Support codes in PostgreSQL database {}",
                  ostrivo::store::pg::masked_url(ostrivo::config::database(settings).location));
    if (database) database->start();
    if (cluster) cluster->start();

    const auto endpoint = config::parse_socket_address(settings.listen_address);
    if (!endpoint) fail("invalid socket address syntax");
    // Accepting runs on the control thread, never queued behind the workers' handshakes
    // and requests: during a storm of connections it keeps the listening socket's queue
    // short, whatever the workers have to do.
    asio::ip::tcp::acceptor acceptor(control);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    // Accepted connections inherit these from the listening socket (the kernel copies
    // them), from the first one on, which spares each connection two system calls. No
    // delay for small writes; and peers that vanish without a word (a machine switched
    // off, a NAT mapping gone) are found by the kernel in the end, whatever the
    // connection is waiting for.
    if (!ec) acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) acceptor.set_option(asio::socket_base::keep_alive(true), ec);
    // As long a queue as the kernel grants (net.core.somaxconn caps it), not the C
    // library's SOMAXCONN: a raised limit then takes effect without a rebuild.
    if (!ec) acceptor.listen(listen_backlog, ec);
    if (ec) fail(ec.message());
    log::info(log::target::server, "Server listening on {}", config::format_socket_address(*endpoint));
    raise_open_file_limit();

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
    serve_until_stopped(control, signals, shutdown, settings.lifecycle.shutdown_timeout, cluster);
    workers.stop();
    if (cluster) cluster->leave_here();
    log::info(log::target::server, "Shutdown complete");
}
