#include "storm_run.hpp"

#include "connections.hpp"
#include "health_probe.hpp"
#include "process_usage.hpp"
#include "run_to_end.hpp"

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace ostrivo::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An agent whose attempt fails tries again this much later, as a real one would.
constexpr auto retry_pause = 1s;
constexpr int attempts = 5;
// The session list is looked at up to this many times, this far apart, for every agent.
constexpr int list_looks = 20;
constexpr auto list_pause = 100ms;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

asio::awaitable<int> storm(const Options& options) {
    std::printf("run: storm, %zu agents connecting at once%s\n", options.agents, options.tls ? " over TLS" : "");
    std::fflush(stdout);
    const auto executor = co_await asio::this_coro::executor;
    const auto prefix = "load-" + std::to_string(getpid()) + "-storm-";
    // /health is asked from a thread of its own, so that the tool's own handshakes do not
    // delay the probes; their connections are open before the storm starts.
    std::atomic<bool> storming = true;
    asio::io_context probe_io(1);
    LatencySummary health;
    std::string probe_failure;
    std::promise<void> probes_open;
    asio::co_spawn(
        probe_io,
        [&]() -> asio::awaitable<void> {
            auto probes = co_await HealthProbes::open(options.server, 2);
            probes_open.set_value();
            health = co_await probes.run([&] { return storming.load(); });
        },
        [&](std::exception_ptr failure) {
            if (!failure) return;
            probe_failure = "/health failed";
            storming = false;
            try {
                probes_open.set_value();
            } catch (const std::future_error&) {
            }
        });
    std::thread probe_thread([&] { probe_io.run(); });
    probes_open.get_future().wait();

    std::vector<std::unique_ptr<WsStream>> sockets(options.agents);
    LatencySamples connect_times;
    std::size_t failed_attempts = 0;
    std::string first_failure;
    ServerUsage usage(options.server_pid, options.proxy_pids);
    usage.start();
    const auto start = Clock::now();

    const auto error =
        co_await run_bounded(sockets.size(), sockets.size(), [&](std::size_t i) -> asio::awaitable<void> {
            const auto target = "/ws/agent?agent_id=" + prefix + std::to_string(i);
            for (int attempt = 1;; ++attempt) {
                const auto tried = Clock::now();
                try {
                    sockets[i] = co_await open_websocket(executor, options.server, target);
                    connect_times.add((Clock::now() - tried).count());
                    co_return;
                } catch (const std::exception& failure) {
                    ++failed_attempts;
                    if (first_failure.empty()) first_failure = failure.what();
                    if (attempt == attempts) throw;
                }
                asio::steady_timer pause(executor, retry_pause);
                co_await pause.async_wait(use_tuple);
            }
        });
    const auto connected_after = seconds_since(start);
    storming = false;
    usage.stop();
    probe_thread.join();

    const auto connect = connect_times.summarize();
    std::printf("storm: %zu of %zu agents registered in %.2f s, %.0f handshakes/s; each took %s\n", connect.count,
                options.agents, connected_after, double(connect.count) / connected_after, describe(connect).c_str());
    std::printf("failed attempts: %zu%s%s\n", failed_attempts, first_failure.empty() ? "" : ", the first: ",
                first_failure.c_str());
    std::printf("/health during the storm: %s%s\n", describe(health).c_str(), probe_failure.c_str());
    std::printf("%s\n", usage.describe().c_str());
    std::fflush(stdout);
    if (error) {
        std::fprintf(stderr, "agents left out: %s\n", error->c_str());
        co_return 1;
    }

    // An agent's upgrade is answered before its session is registered: the last ones of
    // a storm may take a moment longer to be listed.
    std::size_t listed = 0;
    double list_took = 0;
    for (int look = 0; look < list_looks && listed < options.agents; ++look) {
        if (look > 0) {
            asio::steady_timer pause(executor, list_pause);
            co_await pause.async_wait(use_tuple);
        }
        const auto list_started = Clock::now();
        listed = 0;
        for (const auto& session : co_await list_sessions(options.server))
            listed += session.agent_id.starts_with(prefix);
        list_took = seconds_since(list_started);
    }
    std::printf("sessions listed for these agents: %zu of %zu, %.2f s after the storm began; the list took %.1f ms\n",
                listed, options.agents, seconds_since(start), list_took * 1000);
    std::fflush(stdout);

    co_await run_bounded(sockets.size(), 256, [&](std::size_t i) { return close_websocket(*sockets[i]); });
    co_return listed == options.agents ? 0 : 1;
}

}  // namespace

int run_storm(const Options& options) {
    asio::io_context io(1);
    return run_to_end(io, storm(options), 600s);
}

}  // namespace ostrivo::load
