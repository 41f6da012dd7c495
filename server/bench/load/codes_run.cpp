#include "codes_run.hpp"

#include "auth/token.hpp"
#include "connections.hpp"
#include "latency.hpp"
#include "process_usage.hpp"
#include "run_to_end.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ostrivo::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the run's token stays valid after the measurement, for slow set-ups.
constexpr std::int64_t token_spare_seconds = 600;
// How much of an unexpected answer's body an error message quotes.
constexpr std::size_t quoted_body_bytes = 200;

// The header line with a technician token signed with JWT_SECRET from the environment, as
// a company's identity system would mint it; empty without a secret.
std::string authorization_line(double duration) {
    const char* secret = std::getenv("JWT_SECRET");
    if (secret == nullptr || *secret == '\0') return {};
    const auto now = auth::unix_now();
    const auth::Claims claims{.subject = "load-tool",
                              .name = "load-tool",
                              .role = auth::Role::technician,
                              .issued_at = now,
                              .expires_at = now + std::llround(duration) + token_spare_seconds};
    return "Authorization: Bearer " + auth::TokenCodec(secret).sign(claims) + "\r\n";
}

std::string describe_answer(const std::string& what, const HttpAnswer& answer) {
    return what + " answered " + std::to_string(answer.status) + ": " + answer.body.substr(0, quoted_body_bytes);
}

// The code of a create answer, or nothing when the answer is not a created code.
std::optional<std::string> created_code(const HttpAnswer& answer) {
    if (answer.status != 200) return std::nullopt;
    boost::system::error_code ec;
    const auto body = boost::json::parse(answer.body, ec);
    const auto* record = ec ? nullptr : body.if_object();
    const auto* code = record ? record->if_contains("code") : nullptr;
    if (code == nullptr || !code->is_string()) return std::nullopt;
    return std::string(code->get_string());
}

// Whether a validate answer says the code is valid.
bool says_valid(const HttpAnswer& answer) {
    if (answer.status != 200) return false;
    boost::system::error_code ec;
    const auto body = boost::json::parse(answer.body, ec);
    const auto* record = ec ? nullptr : body.if_object();
    const auto* valid = record ? record->if_contains("valid") : nullptr;
    return valid != nullptr && valid->is_bool() && valid->get_bool();
}

class CodesRun {
public:
    explicit CodesRun(const Options& options)
        : options_(options), authorization_(authorization_line(options.duration)),
          server_(options.server_pid, options.proxy_pids) {}

    asio::awaitable<int> run();

private:
    // One client's connection, creating and validating until `until`. A connection that
    // fails counts as an error and is opened again.
    asio::awaitable<void> client(Clock::time_point until);
    // One code created and validated; errors counted. Throws when the connection fails.
    asio::awaitable<void> create_and_validate(HttpConnection& connection);
    void fail(std::string error);
    void report(double seconds, double tool_cpu);

    const Options& options_;
    const std::string authorization_;
    ServerUsage server_;
    // The clients share these: they all run on one strand.
    LatencySamples create_latency_;
    LatencySamples validate_latency_;
    std::size_t created_ = 0;
    std::size_t validated_ = 0;
    std::size_t errors_ = 0;
    std::string first_error_;
};

void CodesRun::fail(std::string error) {
    ++errors_;
    if (first_error_.empty()) first_error_ = std::move(error);
}

asio::awaitable<void> CodesRun::create_and_validate(HttpConnection& connection) {
    const std::string create = "POST /api/codes HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization_ +
                               "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    auto started = Clock::now();
    const auto created = co_await connection.ask(create);
    const auto code = created_code(created);
    if (!code) {
        fail(describe_answer("POST /api/codes", created));
        co_return;
    }
    create_latency_.add((Clock::now() - started).count());
    ++created_;

    const auto target = "/api/codes/" + *code + "/validate";
    const std::string validate = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization_ + "\r\n";
    started = Clock::now();
    const auto validation = co_await connection.ask(validate);
    if (!says_valid(validation)) {
        fail(describe_answer("GET " + target, validation));
        co_return;
    }
    validate_latency_.add((Clock::now() - started).count());
    ++validated_;
}

asio::awaitable<void> CodesRun::client(Clock::time_point until) {
    auto connection = co_await HttpConnection::open(options_.server);
    while (Clock::now() < until) {
        std::optional<std::string> broken;
        try {
            co_await create_and_validate(*connection);
        } catch (const std::exception& failure) {
            broken = failure.what();
        }
        if (!broken) continue;
        fail("connection failed: " + *broken);
        connection = co_await HttpConnection::open(options_.server);
    }
}

void CodesRun::report(double seconds, double tool_cpu) {
    std::printf("codes: %zu created (%.1f/s), %zu validated (%.1f/s) in %.2f s\n", created_,
                double(created_) / seconds, validated_, double(validated_) / seconds, seconds);
    std::printf("create: %s\n", describe(create_latency_.summarize()).c_str());
    std::printf("validate: %s\n", describe(validate_latency_.summarize()).c_str());
    std::printf("errors: %zu%s%s\n", errors_, first_error_.empty() ? "" : ", the first: ", first_error_.c_str());
    std::printf("%s\n", server_.describe().c_str());
    std::printf("load tool: %.2f s CPU in %.2f s (%.1f%% of one core)\n", tool_cpu, seconds, 100.0 * tool_cpu / seconds);
}

asio::awaitable<int> CodesRun::run() {
    std::printf("run: codes, %zu clients, %.1f s, %s\n", options_.clients, options_.duration,
                authorization_.empty() ? "no token" : "with a technician token");
    std::fflush(stdout);

    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options_.duration));
    const auto tool_cpu = own_cpu_seconds();
    const auto started = Clock::now();
    // Named, not written in the co_await expression: GCC 12 destroys such a temporary twice.
    const auto each_client = [this, until](std::size_t) { return client(until); };
    server_.start();
    const auto error = co_await run_bounded(options_.clients, options_.clients, each_client);
    server_.stop();
    report(std::chrono::duration<double>(Clock::now() - started).count(), own_cpu_seconds() - tool_cpu);
    if (error) {
        std::printf("failure: %s\n", error->c_str());
        co_return 1;
    }
    co_return errors_ == 0 ? 0 : 1;
}

}  // namespace

int run_codes(const Options& options) {
    asio::io_context io(1);
    CodesRun run(options);
    // A server that stops answering is given up on a minute after the measurement.
    return run_to_end(io, run.run(), std::chrono::seconds(std::llround(options.duration)) + 60s);
}

}  // namespace ostrivo::load
