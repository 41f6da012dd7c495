// Two ways for a worker to reach PostgreSQL without blocking, measured side by side on
// the code store's validate query and a one-row UPDATE:
//   pool     the server's Database: statements on four threads of their own, each with
//            a blocking connection, the asking coroutine woken on its executor;
//   on-loop  one non-blocking libpq connection per worker, driven by the worker's own
//            event loop, statements pipelined on it.
// K coroutines spread over two single-threaded workers keep statements going for a few
// seconds; prints statements per second, latencies, the process's CPU time, and how late
// a timer on each worker fires (what the worker's other connections would feel). The
// last rows have one coroutine on each worker run a 100 ms statement over and over: a
// slow database for some statements.
//
//   DATABASE_URL=postgres://… pg_dispatch_bench [--seconds S]

#include "store/pg/database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using ostrivo::store::pg::Connection;
using ostrivo::store::pg::Database;

constexpr int worker_count = 2;
constexpr int pool_connections = 4;
constexpr std::uint32_t first_number = 100'000;
constexpr std::uint32_t row_count = 4'000;
constexpr std::int64_t ttl_ns = 600'000'000'000;
constexpr std::int64_t retention_ns = 86'400'000'000'000;

constexpr const char* validate_sql =
    "SELECT session_id, code_phase(status, created_at, finished_at, agents, $2, $3, $4) "
    "FROM support_codes WHERE number = $1";
constexpr const char* relink_sql = "UPDATE support_codes SET session_id = $2 WHERE number = $1";
constexpr const char* slow_sql = "SELECT pg_sleep(0.1)";
constexpr auto tick = std::chrono::milliseconds(5);

enum class Statement { validate, relink, slow };

const char* sql_of(Statement statement) {
    switch (statement) {
    case Statement::validate: return validate_sql;
    case Statement::relink: return relink_sql;
    case Statement::slow: return slow_sql;
    }
    return nullptr;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string random_uuid(std::minstd_rand& random) {
    std::uniform_int_distribution<std::uint32_t> word;
    const auto a = word(random), b = word(random), c = word(random), d = word(random);
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:04x}{:08x}", a, b >> 16, b & 0xfff, c >> 20, c & 0xffff, d);
}

// One statement's parameters, as text, drawn at random over the rows.
struct Args {
    std::string number;
    std::array<std::string, 3> more;

    Args(Statement statement, std::minstd_rand& random) {
        number = std::to_string(first_number + random() % row_count);
        if (statement == Statement::validate) more = {std::to_string(now_ns()), std::to_string(ttl_ns),
                                                       std::to_string(retention_ns)};
        else if (statement == Statement::relink) more[0] = random_uuid(random);
    }
    static int count(Statement statement) {
        return statement == Statement::validate ? 4 : statement == Statement::relink ? 2 : 0;
    }
    std::array<const char*, 4> values() const {
        return {number.c_str(), more[0].c_str(), more[1].c_str(), more[2].c_str()};
    }
};

// A minimal libpq client on a worker's event loop: statements go out at once, pipelined
// with a sync after each (each its own transaction), and their answers are matched in
// order. A pump coroutine reads while any statement is in flight.
class LoopClient {
public:
    LoopClient(asio::io_context& context, const std::string& url)
        : conn_(PQconnectdb(url.c_str())), socket_(context), executor_(context.get_executor()) {
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
        if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1)
            throw std::runtime_error(PQerrorMessage(conn_));
        socket_.assign(PQsocket(conn_));
    }
    ~LoopClient() {
        socket_.release();  // libpq closes its own socket
        PQfinish(conn_);
    }
    LoopClient(const LoopClient&) = delete;
    LoopClient& operator=(const LoopClient&) = delete;

    // True when the statement succeeded.
    awaitable<bool> exec(const char* sql, int count, const std::array<const char*, 4>& values) {
        auto request = std::make_shared<Request>(executor_);
        if (PQsendQueryParams(conn_, sql, count, nullptr, values.data(), nullptr, nullptr, 0) != 1 ||
            PQpipelineSync(conn_) != 1)
            co_return false;
        in_flight_.push_back(request);
        const int flushed = PQflush(conn_);
        if (flushed < 0) co_return false;
        if (flushed == 1) {
            must_flush_ = true;
            socket_.cancel();  // the pump waits for writable instead
        }
        if (!pumping_) {
            pumping_ = true;
            asio::co_spawn(executor_, pump(), asio::detached);
        }
        boost::system::error_code ignored;
        co_await request->wake.async_wait(asio::redirect_error(use_awaitable, ignored));
        co_return request->ok;
    }

private:
    struct Request {
        explicit Request(asio::any_io_executor executor) : wake(std::move(executor), Clock::time_point::max()) {}
        asio::steady_timer wake;
        bool ok = false;
        bool answered = false;
    };

    awaitable<void> pump() {
        boost::system::error_code error;
        while (!in_flight_.empty()) {
            if (must_flush_) {
                co_await socket_.async_wait(asio::posix::descriptor_base::wait_write,
                                            asio::redirect_error(use_awaitable, error));
                // Reading as well keeps the server from stalling on its own full send buffer.
                if (PQconsumeInput(conn_) != 1) break;
                const int flushed = PQflush(conn_);
                if (flushed < 0) break;
                must_flush_ = flushed == 1;
            } else {
                co_await socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::redirect_error(use_awaitable, error));
                if (error == asio::error::operation_aborted) continue;
                if (PQconsumeInput(conn_) != 1) break;
            }
            take_answers();
        }
        // A broken connection fails whatever is left.
        for (auto& request : in_flight_) request->wake.cancel();
        in_flight_.clear();
        pumping_ = false;
    }

    // Each statement answers with its result, a null, then the sync's own result.
    void take_answers() {
        while (!in_flight_.empty() && !PQisBusy(conn_)) {
            PGresult* result = PQgetResult(conn_);
            if (!result) continue;
            const auto status = PQresultStatus(result);
            PQclear(result);
            auto& front = *in_flight_.front();
            if (status == PGRES_PIPELINE_SYNC) {
                front.wake.cancel();
                in_flight_.pop_front();
            } else if (!front.answered) {
                front.answered = true;
                front.ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
            }
        }
    }

    PGconn* conn_;
    asio::posix::stream_descriptor socket_;
    asio::any_io_executor executor_;
    std::deque<std::shared_ptr<Request>> in_flight_;
    bool pumping_ = false;
    bool must_flush_ = false;
};

struct Tally {
    std::vector<double> latencies_us;
    std::uint64_t errors = 0;
};

// What one coroutine runs until `end`.
struct Run {
    Statement statement;
    Clock::time_point end;
};

awaitable<void> through_pool(Database& db, Run run, Tally& tally, unsigned seed) {
    std::minstd_rand random(seed);
    const auto statement = run.statement;
    while (Clock::now() < run.end) {
        const auto start = Clock::now();
        const Args args(statement, random);
        // Its own copy of the arguments, as the server's statements take them: a statement
        // that outlives its answer timeout must not read this coroutine's frame.
        const auto work = [args, statement](Connection& connection) {
            if (statement == Statement::validate)
                return connection.exec(validate_sql, {args.number, args.more[0], args.more[1], args.more[2]}).rows();
            if (statement == Statement::relink)
                return static_cast<int>(connection.exec(relink_sql, {args.number, args.more[0]}).affected());
            return connection.exec(slow_sql).rows();
        };
        try {
            co_await db.run(work);
            tally.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        } catch (const std::exception&) {
            ++tally.errors;
        }
    }
}

awaitable<void> on_loop(LoopClient& client, Run run, Tally& tally, unsigned seed) {
    std::minstd_rand random(seed);
    while (Clock::now() < run.end) {
        const auto start = Clock::now();
        const Args args(run.statement, random);
        if (co_await client.exec(sql_of(run.statement), Args::count(run.statement), args.values()))
            tally.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        else
            ++tally.errors;
    }
}

// How late a timer of `tick` fires on this worker, again and again until `end`.
awaitable<void> watch_lag(Clock::time_point end, std::vector<double>& lags_us) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (Clock::now() < end) {
        const auto due = Clock::now() + tick;
        timer.expires_at(due);
        co_await timer.async_wait(use_awaitable);
        lags_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
    }
}

double percentile_ms(std::vector<double>& values_us, double share) {
    if (values_us.empty()) return 0;
    std::sort(values_us.begin(), values_us.end());
    return values_us[std::min(values_us.size() - 1, static_cast<std::size_t>(share * double(values_us.size())))] /
           1000;
}

struct Figures {
    double per_second;
    double p50_ms;
    double p99_ms;
    double cpu_per_1000;
    double lag_p99_ms;
    std::uint64_t errors;
};

// K coroutines, spread evenly over the workers, each started by `start(worker, run,
// tally, seed)`; each worker runs on a thread of its own. With `one_slow`, the first
// coroutine on each worker runs the slow statement instead, and is not counted.
template <class Start>
Figures measure(std::vector<std::unique_ptr<asio::io_context>>& workers, int coroutines, Run run, bool one_slow,
                std::chrono::duration<double> length, Start start) {
    std::vector<Tally> tallies(workers.size());
    std::vector<Tally> slow_tallies(workers.size());
    std::vector<std::vector<double>> lags(workers.size());
    for (std::size_t w = 0; w < workers.size(); ++w) asio::co_spawn(*workers[w], watch_lag(run.end, lags[w]), asio::detached);
    for (int i = 0; i < coroutines; ++i) {
        const auto w = static_cast<std::size_t>(i) % workers.size();
        const bool slow = one_slow && static_cast<std::size_t>(i) < workers.size();
        const Run own{slow ? Statement::slow : run.statement, run.end};
        asio::co_spawn(*workers[w], start(w, own, slow ? slow_tallies[w] : tallies[w], static_cast<unsigned>(i) + 1),
                       asio::detached);
    }
    const auto cpu_before = cpu_seconds();
    std::vector<std::thread> threads;
    for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
    for (auto& thread : threads) thread.join();
    const auto cpu = cpu_seconds() - cpu_before;
    for (auto& worker : workers) worker->restart();

    std::vector<double> all;
    std::vector<double> all_lags;
    std::uint64_t errors = 0;
    for (std::size_t w = 0; w < workers.size(); ++w) {
        all.insert(all.end(), tallies[w].latencies_us.begin(), tallies[w].latencies_us.end());
        all_lags.insert(all_lags.end(), lags[w].begin(), lags[w].end());
        errors += tallies[w].errors + slow_tallies[w].errors;
    }
    const auto count = static_cast<double>(all.size());
    return {count / length.count(),
            percentile_ms(all, 0.50),
            percentile_ms(all, 0.99),
            count == 0 ? 0.0 : cpu / count * 1000,
            percentile_ms(all_lags, 0.99),
            errors};
}

void fill_codes(Database& db) {
    db.run_here([](Connection& connection) {
        connection.exec("DELETE FROM support_codes");
        connection.exec(
            "INSERT INTO support_codes (number, session_id, created_by, created_at, status) "
            "SELECT n, gen_random_uuid(), 'bench', $3, 'pending' FROM generate_series($1::integer, $2::integer) AS n",
            {first_number, first_number + row_count - 1, now_ns()});
        connection.exec("ANALYZE support_codes");
    });
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else {
            fmt::print(stderr, "usage: DATABASE_URL=postgres://… pg_dispatch_bench [--seconds S]\n");
            return 2;
        }
    }
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
        fmt::print(stderr, "pg_dispatch_bench: DATABASE_URL is not set\n");
        return 2;
    }
    try {
        Database db(ostrivo::store::pg::DatabaseOptions{.url = url, .connections = pool_connections});
        fill_codes(db);
        db.start();

        std::vector<std::unique_ptr<asio::io_context>> workers;
        std::vector<std::unique_ptr<LoopClient>> clients;
        for (int w = 0; w < worker_count; ++w) {
            workers.push_back(std::make_unique<asio::io_context>(1));
            clients.push_back(std::make_unique<LoopClient>(*workers.back(), url));
        }

        fmt::print("== {} workers (one thread each), {} rows, {:g} s per row below; pool: {} statement threads; "
                   "on-loop: one pipelined connection per worker\n",
                   worker_count, row_count, seconds, pool_connections);
        const std::chrono::duration<double> length(seconds);
        const auto at_end = [&] { return Clock::now() + std::chrono::duration_cast<Clock::duration>(length); };
        // The machine's own noise, for the lag figures below.
        const auto idle = measure(workers, 0, Run{Statement::validate, at_end()}, false, length,
                                  [](std::size_t, Run, Tally&, unsigned) -> awaitable<void> { co_return; });
        fmt::print("== loop lag p99 with no statements: {:.3f} ms\n", idle.lag_p99_ms);
        fmt::print("{:<9} {:<14} {:>3} {:>12} {:>9} {:>9} {:>16} {:>13} {:>7}\n", "mode", "statement", "K",
                   "statements/s", "p50 ms", "p99 ms", "CPU s/1000 stmt", "loop lag p99", "errors");
        struct Case {
            const char* name;
            Statement statement;
            bool one_slow;
        };
        const std::array cases{Case{"validate", Statement::validate, false}, Case{"update", Statement::relink, false},
                               Case{"validate+slow", Statement::validate, true}};
        for (const auto& c : cases) {
            for (const int k : {8, 64}) {
                for (const bool pooled : {true, false}) {
                    const Run run{c.statement, at_end()};
                    const auto figures =
                        pooled ? measure(workers, k, run, c.one_slow, length,
                                         [&db](std::size_t, Run r, Tally& tally, unsigned seed) {
                                             return through_pool(db, r, tally, seed);
                                         })
                               : measure(workers, k, run, c.one_slow, length,
                                         [&clients](std::size_t w, Run r, Tally& tally, unsigned seed) {
                                             return on_loop(*clients[w], r, tally, seed);
                                         });
                    fmt::print("{:<9} {:<14} {:>3} {:>12.0f} {:>9.3f} {:>9.3f} {:>16.4f} {:>13.3f} {:>7}\n",
                               pooled ? "pool" : "on-loop", c.name, k, figures.per_second, figures.p50_ms,
                               figures.p99_ms, figures.cpu_per_1000, figures.lag_p99_ms, figures.errors);
                    std::fflush(stdout);
                }
            }
        }
    } catch (const std::exception& problem) {
        fmt::print(stderr, "pg_dispatch_bench: {}\n", problem.what());
        return 1;
    }
}
