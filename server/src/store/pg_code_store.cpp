#include "store/pg_code_store.hpp"

#include "store/pg/database.hpp"
#include "util/random.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ostrivo::store {
namespace {

using pg::Connection;
using pg::Result;

// Random draws before creation looks for a free number by scanning, as in memory.
constexpr int max_draws = 32;
constexpr std::string_view cancel_channel = "code_cancelled";

constexpr support_codes::CodeRange range{};

// The phase of a row at $now with the time to live and retention given as $ttl and
// $retention: the three are always the statement's parameters of these numbers.
std::string phase_at(int now, int ttl, int retention) {
    return fmt::format("code_phase(status, created_at, finished_at, agents, ${}, ${}, ${})", now, ttl, retention);
}

constexpr std::string_view record_columns =
    "number, session_id, created_by, created_at, status, client_name, client_machine, connected_at";

std::int64_t nanoseconds(util::UtcTime time) { return time.time_since_epoch().count(); }
std::int64_t nanoseconds(std::chrono::seconds span) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
}

util::UtcTime time_of(std::int64_t nanoseconds) { return util::UtcTime(std::chrono::nanoseconds(nanoseconds)); }

CodeStatus status_of(std::string_view text) {
    if (text == "connected") return CodeStatus::connected;
    if (text == "completed") return CodeStatus::completed;
    if (text == "cancelled") return CodeStatus::cancelled;
    return CodeStatus::pending;
}

SupportCode record(const Result& rows, int row) {
    SupportCode code{
        .code = rows.text(row, 0),
        .session_id = util::Uuid::parse(rows.text(row, 1)).value_or(util::Uuid{}),
        .created_by = rows.text(row, 2),
        .created_at = time_of(rows.integer(row, 3)),
        .status = status_of(rows.text(row, 4)),
        .client_name = rows.optional_text(row, 5),
        .client_machine = rows.optional_text(row, 6),
    };
    if (!rows.is_null(row, 7)) code.connected_at = time_of(rows.integer(row, 7));
    return code;
}

// The lifetimes as statement parameters, in nanoseconds.
struct Lifetimes {
    std::int64_t ttl;
    std::int64_t retention;
};

Lifetimes in_nanoseconds(const support_codes::CodeLifetimes& lifetimes) {
    return {nanoseconds(lifetimes.ttl), nanoseconds(lifetimes.retention)};
}

// Inserts the code under `number` unless an earlier code there is still in use: its
// record then, or nothing.
std::optional<SupportCode> claim(Connection& db, std::uint32_t number, const SupportCode& fresh, Lifetimes times) {
    static const std::string insert = fmt::format(
        "INSERT INTO support_codes AS c (number, session_id, created_by, created_at, status) "
        "VALUES ($1, $2, $3, $4, 'pending') "
        "ON CONFLICT (number) DO UPDATE SET session_id = EXCLUDED.session_id, created_by = EXCLUDED.created_by, "
        "created_at = EXCLUDED.created_at, status = 'pending', client_name = NULL, client_machine = NULL, "
        "connected_at = NULL, agents = 0, finished_at = NULL, holder = NULL "
        "WHERE code_phase(c.status, c.created_at, c.finished_at, c.agents, $4, $5, $6) = 'gone' "
        "RETURNING number");
    const auto created = nanoseconds(fresh.created_at);
    const auto rows = db.exec(insert, {number, fresh.session_id.to_string(), fresh.created_by, created, times.ttl,
                                       times.retention});
    if (rows.rows() == 0) return std::nullopt;
    auto code = fresh;
    code.code = std::to_string(number);
    return code;
}

// A number from `start` on (wrapping around) whose code is absent or gone, if any.
std::optional<std::uint32_t> free_number(Connection& db, std::uint32_t start, std::int64_t now, Lifetimes times) {
    static const std::string scan = fmt::format(
        "SELECT n FROM generate_series($1::integer, $2::integer) AS n WHERE NOT EXISTS ("
        "SELECT 1 FROM support_codes WHERE number = n AND {} <> 'gone') LIMIT 1",
        phase_at(3, 4, 5));
    for (auto [from, to] : {std::pair{start, range.last}, std::pair{range.first, start}}) {
        const auto rows = db.exec(scan, {from, to, now, times.ttl, times.retention});
        if (rows.rows() == 1) return static_cast<std::uint32_t>(rows.integer(0, 0));
    }
    return std::nullopt;
}

}  // namespace

void PgCodeStore::Watchers::watch(std::uint32_t number, util::Notice notice) {
    std::lock_guard lock(mutex);
    auto& notices = by_code[number];
    std::erase_if(notices, [](const util::Notice& n) { return n.expired(); });
    notices.push_back(std::move(notice));
}

void PgCodeStore::Watchers::tell(std::uint32_t number) {
    std::vector<util::Notice> told;
    {
        std::lock_guard lock(mutex);
        const auto found = by_code.find(number);
        if (found == by_code.end()) return;
        told.swap(found->second);
        by_code.erase(found);
    }
    for (const auto& notice : told) notice.give();
}

void PgCodeStore::Watchers::forget_ended(std::uint32_t number) {
    std::lock_guard lock(mutex);
    const auto found = by_code.find(number);
    if (found == by_code.end()) return;
    std::erase_if(found->second, [](const util::Notice& n) { return n.expired(); });
    if (found->second.empty()) by_code.erase(found);
}

std::vector<std::uint32_t> PgCodeStore::Watchers::watched() {
    std::lock_guard lock(mutex);
    std::vector<std::uint32_t> numbers;
    for (const auto& [number, notices] : by_code) numbers.push_back(number);
    return numbers;
}

PgCodeStore::PgCodeStore(std::shared_ptr<pg::Database> database, PgCodeSettings settings)
    : database_(std::move(database)), settings_(std::move(settings)) {
    auto* db = database_.get();
    database_->listen(
        std::string(cancel_channel),
        [watchers = watchers_](const std::string& payload) {
            if (auto number = support_codes::code_number(payload)) watchers->tell(*number);
        },
        // Cancels sent while the listening connection was away are lost: the codes
        // watched here are looked up instead.
        [watchers = watchers_, db] {
            const auto numbers = watchers->watched();
            if (numbers.empty()) return;
            std::string list = "{";
            for (const auto number : numbers) list += std::to_string(number) + ",";
            list.back() = '}';
            try {
                const auto rows = db->run_here([&](Connection& c) {
                    return c.exec("SELECT number FROM support_codes WHERE number = ANY($1::integer[]) "
                                  "AND status = 'cancelled'",
                                  {list});
                });
                for (int row = 0; row < rows.rows(); ++row)
                    watchers->tell(static_cast<std::uint32_t>(rows.integer(row, 0)));
            } catch (const StoreError&) {
                // Gone again: the next reconnection looks again.
            }
        });
}

std::size_t PgCodeStore::complete_abandoned_codes() {
    const auto now = nanoseconds(util::now_utc());
    return database_->run_here([&](Connection& c) {
        return c
            .exec("UPDATE support_codes SET agents = 0, finished_at = $2, holder = NULL, "
                  "status = CASE WHEN status = 'cancelled' THEN status ELSE 'completed' END "
                  "WHERE holder = $1 AND agents > 0",
                  {settings_.holder, now})
            .affected();
    });
}

awaitable<std::optional<SupportCode>> PgCodeStore::create_code(CreateCodeRequest request) {
    const SupportCode fresh{
        .session_id = util::Uuid::random_v4(),
        .created_by = request.technician_name.value_or("Unknown"),
        .created_at = util::now_utc(),
    };
    const auto times = in_nanoseconds(settings_.lifetimes);
    std::vector<std::uint32_t> draws;
    for (int i = 0; i < max_draws; ++i) draws.push_back(util::strong_uniform(range.first, range.last));
    const auto scan_start = util::strong_uniform(range.first, range.last);
    const auto work = [fresh, times, draws, scan_start](Connection& db) -> std::optional<SupportCode> {
        for (const auto number : draws)
            if (auto code = claim(db, number, fresh, times)) return code;
        // Nearly every number is in use: scan for one, and take it unless another
        // server takes it first.
        for (int attempt = 0; attempt < max_draws; ++attempt) {
            const auto number = free_number(db, scan_start, nanoseconds(fresh.created_at), times);
            if (!number) return std::nullopt;
            if (auto code = claim(db, *number, fresh, times)) return code;
        }
        return std::nullopt;
    };
    co_return co_await database_->run(work);
}

awaitable<CodePage> PgCodeStore::list_active_codes(std::uint32_t from, std::size_t limit) {
    static const std::string query =
        fmt::format("SELECT {} FROM support_codes WHERE number >= $1 AND {} = 'active' ORDER BY number LIMIT $2",
                    record_columns, phase_at(3, 4, 5));
    const auto now = nanoseconds(util::now_utc());
    const auto times = in_nanoseconds(settings_.lifetimes);
    const auto work = [=](Connection& db) {
        const auto rows =
            db.exec(query, {from, static_cast<std::int64_t>(limit), now, times.ttl, times.retention});
        CodePage page;
        for (int row = 0; row < rows.rows(); ++row) page.codes.push_back(record(rows, row));
        if (!page.codes.empty() && page.codes.size() == limit) {
            const auto last = *support_codes::code_number(page.codes.back().code);
            if (last < range.last) page.next = last + 1;
        }
        return page;
    };
    co_return co_await database_->run(work);
}

awaitable<CodeValidation> PgCodeStore::validate_code(std::string code) {
    static const std::string query =
        fmt::format("SELECT session_id, {} FROM support_codes WHERE number = $1", phase_at(2, 3, 4));
    const auto number = support_codes::code_number(code);
    CodeValidation invalid{.valid = false, .error = "Invalid code"};
    if (!number) co_return invalid;
    const auto now = nanoseconds(util::now_utc());
    const auto times = in_nanoseconds(settings_.lifetimes);
    const auto work = [=](Connection& db) -> std::optional<std::pair<std::string, std::string>> {
        const auto rows = db.exec(query, {*number, now, times.ttl, times.retention});
        if (rows.rows() == 0) return std::nullopt;
        return std::pair{rows.text(0, 0), rows.text(0, 1)};
    };
    const auto answer = co_await database_->run(work);
    if (!answer || answer->second == "gone") co_return invalid;
    if (answer->second != "active") co_return CodeValidation{.valid = false, .error = "This code has expired or been used"};
    co_return CodeValidation{.valid = true, .session_id = answer->first, .server_url = settings_.support_url};
}

awaitable<bool> PgCodeStore::cancel_code(std::string code) {
    // The notification goes out with the change, when it commits, to every server.
    static const std::string statement = fmt::format(
        "WITH cancelled AS (UPDATE support_codes SET status = 'cancelled', "
        "finished_at = CASE WHEN agents = 0 THEN $2 ELSE finished_at END "
        "WHERE number = $1 AND {} = 'active' RETURNING number) "
        "SELECT pg_notify('{}', number::text) FROM cancelled",
        phase_at(2, 3, 4), cancel_channel);
    const auto number = support_codes::code_number(code);
    if (!number) co_return false;
    const auto now = nanoseconds(util::now_utc());
    const auto times = in_nanoseconds(settings_.lifetimes);
    const auto work = [=](Connection& db) {
        return db.exec(statement, {*number, now, times.ttl, times.retention}).rows() == 1;
    };
    co_return co_await database_->run(work);
}

awaitable<std::optional<CodeStatus>> PgCodeStore::status(std::string code) {
    static const std::string query =
        fmt::format("SELECT status, {} FROM support_codes WHERE number = $1", phase_at(2, 3, 4));
    const auto number = support_codes::code_number(code);
    if (!number) co_return std::nullopt;
    const auto now = nanoseconds(util::now_utc());
    const auto times = in_nanoseconds(settings_.lifetimes);
    const auto work = [=](Connection& db) -> std::optional<CodeStatus> {
        const auto rows = db.exec(query, {*number, now, times.ttl, times.retention});
        if (rows.rows() == 0 || rows.text(0, 1) == "gone") return std::nullopt;
        return status_of(rows.text(0, 0));
    };
    co_return co_await database_->run(work);
}

awaitable<Admission> PgCodeStore::admit_agent(std::string code, std::optional<std::string> client_name,
                                              std::optional<std::string> client_machine) {
    // One statement: a cancel commits before it (the agent is refused) or after it (the
    // agent is told), never in between.
    static const std::string admit = fmt::format(
        "UPDATE support_codes SET status = 'connected', client_name = $2, client_machine = $3, "
        "connected_at = $4, agents = agents + 1, holder = $7 "
        "WHERE number = $1 AND status <> 'cancelled' AND {} NOT IN ('expired', 'gone') RETURNING number",
        phase_at(4, 5, 6));
    static const std::string phase =
        fmt::format("SELECT {} FROM support_codes WHERE number = $1", phase_at(2, 3, 4));
    const auto number = support_codes::code_number(code);
    if (!number) co_return Admission::unknown;
    const auto now = nanoseconds(util::now_utc());
    const auto times = in_nanoseconds(settings_.lifetimes);
    const auto work = [=, holder = settings_.holder](Connection& db) {
        if (db.exec(admit, {*number, client_name, client_machine, now, times.ttl, times.retention, holder}).rows() ==
            1)
            return Admission::connected;
        const auto rows = db.exec(phase, {*number, now, times.ttl, times.retention});
        return rows.rows() == 0 || rows.text(0, 0) == "gone" ? Admission::unknown : Admission::refused;
    };
    co_return co_await database_->run(work);
}

awaitable<void> PgCodeStore::link_session(std::string code, util::Uuid session_id, util::Notice on_cancel) {
    const auto number = support_codes::code_number(code);
    if (!number) co_return;
    // Watched before the change: a cancel that commits after it is heard. One that
    // committed before it is told here; whichever tells first takes the notices, so
    // each is given once.
    watchers_->watch(*number, std::move(on_cancel));
    const auto work = [=](Connection& db) -> std::optional<std::string> {
        const auto rows = db.exec("UPDATE support_codes SET session_id = $2 WHERE number = $1 RETURNING status",
                                  {*number, session_id.to_string()});
        if (rows.rows() == 0) return std::nullopt;
        return rows.text(0, 0);
    };
    const auto status = co_await database_->run(work);
    if (status == "cancelled") watchers_->tell(*number);
}

awaitable<bool> PgCodeStore::release_code(std::string code) {
    const auto number = support_codes::code_number(code);
    if (!number) co_return true;
    watchers_->forget_ended(*number);
    const auto now = nanoseconds(util::now_utc());
    const auto work = [=](Connection& db) -> std::optional<std::string> {
        const auto rows = db.exec(
            "UPDATE support_codes SET agents = GREATEST(agents - 1, 0), "
            "status = CASE WHEN status = 'cancelled' THEN status ELSE 'completed' END, "
            "finished_at = CASE WHEN agents <= 1 THEN $2 ELSE finished_at END, "
            "holder = CASE WHEN agents <= 1 THEN NULL ELSE holder END "
            "WHERE number = $1 RETURNING status",
            {*number, now});
        if (rows.rows() == 0) return std::nullopt;
        return rows.text(0, 0);
    };
    const auto status = co_await database_->run(work);
    co_return status != "cancelled";
}

std::array<std::size_t, 4> PgCodeStore::count_by_status() {
    std::lock_guard lock(counts_->mutex);
    return counts_->by_status;
}

awaitable<void> PgCodeStore::refresh_counts() {
    static const std::string query = fmt::format(
        "SELECT status, count(*) FROM support_codes WHERE {} IN ('active', 'finished') GROUP BY status",
        phase_at(1, 2, 3));
    const auto now = nanoseconds(util::now_utc());
    const auto times = in_nanoseconds(settings_.lifetimes);
    const auto work = [now, times](Connection& db) {
        const auto rows = db.exec(query, {now, times.ttl, times.retention});
        std::array<std::size_t, 4> by_status{};
        for (int row = 0; row < rows.rows(); ++row)
            by_status[static_cast<std::size_t>(status_of(rows.text(row, 0)))] =
                static_cast<std::size_t>(rows.integer(row, 1));
        return by_status;
    };
    try {
        const auto by_status = co_await database_->run(work);
        std::lock_guard lock(counts_->mutex);
        counts_->by_status = by_status;
    } catch (const StoreError&) {
        // The last count stands until the database answers again.
    }
}

}  // namespace ostrivo::store
