// Two ways for a worker to reach PostgreSQL without blocking, measured side by side on
// the code store's validate query and a one-row UPDATE:
//   pool     the server's Database: statements on four threads of their own, each with
//            a blocking connection, the asking coroutine woken on its executor;
//   on-loop  one non-blocking libpq connection per worker, driven by the worker's own
//            event loop, statements pipelined on it.
// K coroutines spread over two single-threaded workers keep statements going for a few
// seconds; prints statements per second, latencies and the process's CPU time.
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

enum class Statement { validate, relink };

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
        else more[0] = random_uuid(random);
    }
    const char* sql(Statement statement) const { return statement == Statement::validate ? validate_sql : relink_sql; }
    int count(Statement statement) const { return statement == Statement::validate ? 4 : 2; }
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

struct Run {
    Statement statement;
    Clock::time_point end;
};

awaitable<void> through_pool(Database& db, Run run, Tally& tally, unsigned seed) {
    std::minstd_rand random(seed);
    while (Clock::now() < run.end) {
        const auto start = Clock::now();
        const Args args(run.statement, random);
        // Its own copy of the arguments, as the server's statements take them: a statement
        // that outlives its answer timeout must not read this coroutine's frame.
        const auto work = [args, statement = run.statement](Connection& connection) {
            if (statement == Statement::validate)
                return connection.exec(validate_sql, {args.number, args.more[0], args.more[1], args.more[2]}).rows();
            return static_cast<int>(connection.exec(relink_sql, {args.number, args.more[0]}).affected());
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
        if (co_await client.exec(args.sql(run.statement), args.count(run.statement), args.values()))
            tally.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        else
            ++tally.errors;
    }
}

struct Figures {
    double per_second;
    double p50_ms;
    double p99_ms;
    double cpu_per_1000;
    std::uint64_t errors;
};

// K coroutines, spread evenly over the workers, each started by `start(worker, run,
// tally, seed)`; each worker runs on a thread of its own.
template <class Start>
Figures measure(std::vector<std::unique_ptr<asio::io_context>>& workers, int coroutines, Run run,
                std::chrono::duration<double> length, Start start) {
    std::vector<Tally> tallies(workers.size());
    for (int i = 0; i < coroutines; ++i) {
        const auto w = static_cast<std::size_t>(i) % workers.size();
        asio::co_spawn(*workers[w], start(w, run, tallies[w], static_cast<unsigned>(i) + 1), asio::detached);
    }
    const auto cpu_before = cpu_seconds();
    std::vector<std::thread> threads;
    for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
    for (auto& thread : threads) thread.join();
    const auto cpu = cpu_seconds() - cpu_before;
    for (auto& worker : workers) worker->restart();

    std::vector<double> all;
    std::uint64_t errors = 0;
    for (auto& tally : tallies) {
        all.insert(all.end(), tally.latencies_us.begin(), tally.latencies_us.end());
        errors += tally.errors;
    }
    std::sort(all.begin(), all.end());
    const auto at = [&](double share) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(share * double(all.size())))] / 1000;
    };
    const auto count = static_cast<double>(all.size());
    return {count / length.count(), at(0.50), at(0.99), count == 0 ? 0.0 : cpu / count * 1000, errors};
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
        fmt::print("{:<9} {:<9} {:>3} {:>12} {:>9} {:>9} {:>16} {:>7}\n", "mode", "statement", "K", "statements/s",
                   "p50 ms", "p99 ms", "CPU s/1000 stmt", "errors");
        const std::chrono::duration<double> length(seconds);
        for (const auto statement : {Statement::validate, Statement::relink}) {
            for (const int k : {8, 64}) {
                for (const bool pooled : {true, false}) {
                    const Run run{statement, Clock::now() + std::chrono::duration_cast<Clock::duration>(length)};
                    const auto figures =
                        pooled ? measure(workers, k, run, length,
                                         [&db](std::size_t, Run r, Tally& tally, unsigned seed) {
                                             return through_pool(db, r, tally, seed);
                                         })
                               : measure(workers, k, run, length,
                                         [&clients](std::size_t w, Run r, Tally& tally, unsigned seed) {
                                             return on_loop(*clients[w], r, tally, seed);
                                         });
                    fmt::print("{:<9} {:<9} {:>3} {:>12.0f} {:>9.3f} {:>9.3f} {:>16.4f} {:>7}\n",
                               pooled ? "pool" : "on-loop", statement == Statement::validate ? "validate" : "update", k,
                               figures.per_second, figures.p50_ms, figures.p99_ms, figures.cpu_per_1000, figures.errors);
                    std::fflush(stdout);
                }
            }
        }
    } catch (const std::exception& problem) {
        fmt::print(stderr, "pg_dispatch_bench: {}\n", problem.what());
        return 1;
    }
}
