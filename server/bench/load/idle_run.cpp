#include "idle_run.hpp"

#include "connections.hpp"
#include "health_probe.hpp"
#include "messages.hpp"
#include "process_usage.hpp"
#include "run_to_end.hpp"

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace ostrivo::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// Waits until the server has finished its work for the new connections: its CPU
// time stops growing, or five seconds pass.
asio::awaitable<void> settle(pid_t pid) {
    // Without this head start, two equal readings could come before the server has begun its work.
    co_await sleep_for(500ms);
    auto last = cpu_seconds(pid);
    for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
        co_await sleep_for(200ms);
        const auto now = cpu_seconds(pid);
        // The comparison is exact, so even a small growth within 200 ms keeps the wait going until
        // the deadline.
        if (now == last) break;
        last = now;
    }
}

// A memory figure of the server and the processes in front of it, added up.
std::optional<std::uint64_t> relay_memory(const Options& options, std::string_view field) {
    // The server's pid must be set here; idle_connections() checks that before its first call.
    auto total = memory_bytes(*options.server_pid, field);
    for (const auto proxy : options.proxy_pids) {
        const auto more = memory_bytes(proxy, field);
        // One unreadable process voids the whole sum, because a partial total would look like a
        // real figure.
        if (!total || !more) return std::nullopt;
        *total += *more;
    }
    return total;
}

// Every `options.heartbeat` seconds (when given) an agent sends a heartbeat, which the
// server does not answer; the agents' turns are spread evenly over the interval.
asio::awaitable<void> send_heartbeats(const Options& options, std::vector<std::unique_ptr<WsStream>>& sockets,
                                      Clock::time_point until, std::size_t& sent) {
    // The option may be a fraction: 0.5 becomes 500 ms in the clock's own ticks.
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.heartbeat));
    const auto start = Clock::now();
    // The bound equals the number of sockets, because each loop lasts until the deadline and an
    // agent waiting for a free place would miss its turns.
    co_await run_bounded(sockets.size(), sockets.size(), [&](std::size_t i) -> asio::awaitable<void> {
        auto& socket = *sockets[i];
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Agent i starts i/N of an interval late: with 4 agents and 2 s, the first beats fall at
        // 0, 0.5, 1 and 1.5 s. The interval is added to the planned time and not to the present
        // one, so a late send does not shift those after it.
        for (auto next = start + interval * i / sockets.size(); next < until; next += interval) {
            timer.expires_at(next);
            co_await timer.async_wait(use_tuple);
            const auto beat = encode_heartbeat(std::chrono::system_clock::now().time_since_epoch().count());
            co_await socket.async_write(asio::buffer(beat), asio::use_awaitable);
            // Counted after the write has completed, so a failed one is not included.
            ++sent;
        }
    });
}

// The agents stay for `options.duration` seconds; meanwhile /health is asked over and
// over and the server's CPU time is taken.
asio::awaitable<void> hold(const Options& options, std::vector<std::unique_ptr<WsStream>>& sockets) {
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
    auto probes = co_await HealthProbes::open(options.server, 2);
    ServerUsage usage(options.server_pid, options.proxy_pids);
    usage.start();
    std::size_t heartbeats = 0;
    bool beating = options.heartbeat > 0;
    if (beating)
        asio::co_spawn(co_await asio::this_coro::executor, send_heartbeats(options, sockets, until, heartbeats),
                       [&beating](std::exception_ptr) { beating = false; });
    const auto health = co_await probes.run([until] { return Clock::now() < until; });
    while (beating) co_await sleep_for(10ms);
    usage.stop();
    std::printf("held %.0f s, %zu heartbeats sent; /health meanwhile: %s\n", options.duration, heartbeats,
                describe(health).c_str());
    std::printf("%s\n", usage.describe().c_str());
}

asio::awaitable<int> idle_connections(const Options& options) {
    std::printf("run: idle, %zu agent connections\n", options.agents);
    std::fflush(stdout);
    if (!options.server_pid) {
        std::fprintf(stderr, "the idle run measures the server's memory: give --server-pid\n");
        co_return 2;
    }
    const auto pid = *options.server_pid;
    const auto before = relay_memory(options, "VmRSS");
    const auto anonymous_before = relay_memory(options, "RssAnon");
    if (!before || !anonymous_before) {
        std::fprintf(stderr, "process %d not readable in /proc\n", int(pid));
        co_return 1;
    }

    const auto executor = co_await asio::this_coro::executor;
    const auto prefix = "load-" + std::to_string(getpid()) + "-idle-";
    std::vector<std::unique_ptr<WsStream>> sockets(options.agents);
    const auto error = co_await run_bounded(sockets.size(), 128, [&](std::size_t i) -> asio::awaitable<void> {
        sockets[i] = co_await open_websocket(executor, options.server, "/ws/agent?agent_id=" + prefix + std::to_string(i));
    });
    if (error) {
        std::fprintf(stderr, "connecting agents failed: %s\n", error->c_str());
        co_return 1;
    }
    co_await settle(pid);
    const auto after = relay_memory(options, "VmRSS");
    const auto peak = relay_memory(options, "VmHWM");
    const auto anonymous_after = relay_memory(options, "RssAnon");
    if (!after || !peak || !anonymous_after) {
        std::fprintf(stderr, "process %d not readable in /proc\n", int(pid));
        co_return 1;
    }
    const double added = double(*after) - double(*before);
    std::printf("server memory: VmRSS %s before, %s with %zu idle agents: %+.1f KiB per connection; peak RSS %s\n",
                mebibytes(*before).c_str(), mebibytes(*after).c_str(), options.agents,
                added / double(options.agents) / 1024.0, mebibytes(*peak).c_str());
    // The resident set also counts code and file pages that the first connections bring
    // in once; anonymous memory is what the connections themselves hold.
    const double anonymous_added = double(*anonymous_after) - double(*anonymous_before);
    std::printf("server anonymous memory: RssAnon %s before, %s with %zu idle agents: %+.1f KiB per connection\n",
                mebibytes(*anonymous_before).c_str(), mebibytes(*anonymous_after).c_str(), options.agents,
                anonymous_added / double(options.agents) / 1024.0);

    // Read only now: building the list costs the server memory of its own.
    const auto list_started = Clock::now();
    std::size_t listed = 0;
    for (const auto& session : co_await list_sessions(options.server)) listed += session.agent_id.starts_with(prefix);
    std::printf("sessions listed for these agents: %zu of %zu, the list took %.1f ms\n", listed, options.agents,
                std::chrono::duration<double, std::milli>(Clock::now() - list_started).count());
    std::fflush(stdout);

    co_await hold(options, sockets);
    co_await run_bounded(sockets.size(), 256, [&](std::size_t i) { return close_websocket(*sockets[i]); });
    co_return listed == options.agents ? 0 : 1;
}

}  // namespace

int run_idle(const Options& options) {
    asio::io_context io(1);
    // The 300 s on top of the hold leave room for connecting, settling, listing and closing.
    return run_to_end(io, idle_connections(options), 300s + std::chrono::seconds(std::llround(options.duration)));
}

}  // namespace ostrivo::load
