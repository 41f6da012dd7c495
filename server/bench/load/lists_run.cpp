#include "lists_run.hpp"

#include "connections.hpp"
#include "health_probe.hpp"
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

// HTTP/1.1 keeps a connection open unless told otherwise, so one connection can serve a whole loop
// of these requests.
std::string get_request(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

class ListsRun {
public:
    explicit ListsRun(const Options& options) : options_(options) {}

    asio::awaitable<int> run();

private:
    // `target` fetched over and over until `until`; the time of each fetch.
    asio::awaitable<void> fetch_in_loop(std::string target, Clock::time_point until, LatencySamples& fetches);
    // `target`, when given, is fetched in a loop meanwhile. Plain texts: GCC 12
    // destroys temporaries made in an awaited call's arguments twice.
    asio::awaitable<void> measure(const char* what, const char* target);

    const Options& options_;
};

asio::awaitable<void> ListsRun::fetch_in_loop(std::string target, Clock::time_point until, LatencySamples& fetches) {
    auto connection = co_await HttpConnection::open(options_.server);
    const auto request = get_request(target);
    while (Clock::now() < until) {
        const auto started = Clock::now();
        if (co_await connection->exchange(request, 1) != 1) throw std::runtime_error(target + " failed");
        fetches.add((Clock::now() - started).count());
    }
}

asio::awaitable<void> ListsRun::measure(const char* what, const char* target) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.duration));
    LatencySamples fetches;
    bool fetching = false;
    const auto executor = co_await asio::this_coro::executor;
    if (target) {
        fetching = true;
        asio::co_spawn(executor, fetch_in_loop(target, until, fetches),
                       [&fetching](std::exception_ptr) { fetching = false; });
    }
    auto probes = co_await HealthProbes::open(options_.server, 8);
    const auto health = co_await probes.run([until] { return Clock::now() < until; });
    while (fetching) co_await sleep_for(10ms);
    std::printf("/health %s: %s\n", what, describe(health).c_str());
    if (target) std::printf("  %s fetches: %s\n", target, describe(fetches.summarize()).c_str());
    std::fflush(stdout);
}

asio::awaitable<int> ListsRun::run() {
    std::printf("run: lists, %zu codes, %zu idle agent sessions, %.1f s per measurement\n", options_.codes,
                options_.agents, options_.duration);
    std::fflush(stdout);
    const auto executor = co_await asio::this_coro::executor;

    auto filler = co_await HttpConnection::open(options_.server);
    const std::string create =
        "POST /api/codes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += create;
    std::size_t created = 0;
    for (std::size_t made = 0; made < options_.codes; made += 1000) {
        const auto count = std::min<std::size_t>(1000, options_.codes - made);
        const auto requests = batch.substr(0, create.size() * count);
        created += co_await filler->exchange(requests, count);
    }
    if (created != options_.codes) {
        std::fprintf(stderr, "only %zu of %zu codes created\n", created, options_.codes);
        co_return 1;
    }

    const auto prefix = "load-" + std::to_string(getpid()) + "-lists-";
    std::vector<std::unique_ptr<WsStream>> agents(options_.agents);
    const auto error = co_await run_bounded(agents.size(), 128, [&](std::size_t i) -> asio::awaitable<void> {
        agents[i] = co_await open_websocket(executor, options_.server, "/ws/agent?agent_id=" + prefix + std::to_string(i));
    });
    if (error) {
        std::fprintf(stderr, "connecting agents failed: %s\n", error->c_str());
        co_return 1;
    }
    co_await sleep_for(1s);

    co_await measure("alone", nullptr);
    co_await measure("while GET /api/codes runs in a loop", "/api/codes");
    co_await measure("while GET /api/sessions runs in a loop", "/api/sessions");
    co_await run_bounded(agents.size(), 256, [&](std::size_t i) { return close_websocket(*agents[i]); });
    co_return 0;
}

}  // namespace

int run_lists(const Options& options) {
    asio::io_context io(1);
    // The coroutine works on this object through its this pointer, so the object must live until
    // run_to_end() returns.
    ListsRun run(options);
    // Three measuring rounds of the given length, and the set-up before them.
    return run_to_end(io, run.run(), std::chrono::seconds(std::llround(3 * options.duration)) + 300s);
}

}  // namespace ostrivo::load
