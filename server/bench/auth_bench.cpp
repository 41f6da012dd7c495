// What authentication costs: verifying a token on every guarded request (signature and
// claims; for tokens this server issued, also the account's credentials stamp against
// a real SQLite file), and one login's password check.

#include "auth/accounts.hpp"
#include "auth/token.hpp"
#include "store/sqlite_account_store.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace ostrivo;

const std::string secret = "a benchmark secret of thirty-two bytes or more";

auth::Claims claims_for(std::string stamp) {
    const auto now = auth::unix_now();
    return {.subject = "alice", .name = "alice", .role = auth::Role::technician, .issued_at = now,
            .expires_at = now + 28800, .stamp = std::move(stamp)};
}

// A database file in a fresh temporary folder, removed at the end.
struct TempDatabase {
    std::filesystem::path dir;
    TempDatabase() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrivo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
    }
    ~TempDatabase() { std::filesystem::remove_all(dir); }
    std::string path() const { return (dir / "accounts.db").string(); }
};

void VerifyToken(benchmark::State& state) {
    const auth::TokenCodec codec(secret);
    const auto token = codec.sign(claims_for("stamp"));
    for (auto _ : state) benchmark::DoNotOptimize(codec.verify(token, auth::unix_now()));
}
BENCHMARK(VerifyToken);

void VerifyIssuedTokenWithStampCheck(benchmark::State& state) {
    TempDatabase db;
    auth::Accounts accounts(std::make_shared<store::SqliteAccountStore>(db.path()));
    accounts.add("alice", auth::Role::technician, "alice's password");
    const auto stamp = accounts.check_password("alice", "alice's password")->stamp;
    const auth::TokenCodec codec(secret);
    const auto token = codec.sign(claims_for(stamp));
    for (auto _ : state) {
        const auto claims = codec.verify(token, auth::unix_now());
        benchmark::DoNotOptimize(accounts.is_current(claims->subject, *claims->stamp));
    }
}
BENCHMARK(VerifyIssuedTokenWithStampCheck);

void LoginPasswordCheck(benchmark::State& state) {
    TempDatabase db;
    auth::Accounts accounts(std::make_shared<store::SqliteAccountStore>(db.path()));
    accounts.add("alice", auth::Role::technician, "alice's password");
    for (auto _ : state) benchmark::DoNotOptimize(accounts.check_password("alice", "alice's password"));
}
BENCHMARK(LoginPasswordCheck)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
