/*
 * Stores accounts and revoked tokens through one SQLite connection, which mutex_ shares out
 * between threads. Opening sets the journal mode, runs the missing migrations in one transaction
 * and prepares the statement behind revision(). The other operations each step a Statement of
 * their own under the lock, and a failing prepare, bind or step throws StoreError. Writes add to
 * own_writes_, which revision() combines with SQLite's data_version, so a caller can detect a
 * change by comparing two numbers.
 */
#include "store/sqlite_account_store.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>

namespace ostrivo::store {
namespace {

// Each entry brings the schema from the version of its index to the next one.
constexpr std::array migrations = {
    "CREATE TABLE accounts ("
    "  name TEXT PRIMARY KEY NOT NULL,"
    "  role TEXT NOT NULL,"
    "  password_hash TEXT NOT NULL,"
    "  stamp TEXT NOT NULL,"
    "  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))"
    ") WITHOUT ROWID",
    "CREATE TABLE revoked_tokens ("
    "  token_digest TEXT PRIMARY KEY NOT NULL,"
    "  expires_at INTEGER NOT NULL"
    ") WITHOUT ROWID",
};

// How long a statement waits for another connection's write lock before it fails.
constexpr int busy_timeout_ms = 5000;

}  // namespace

// A prepared statement with bound values; finalised when it goes out of scope.
class SqliteAccountStore::Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // SQLite compiles only the first statement of the text, so each migration must be a single
        // statement.
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) fail();
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void reset() { sqlite3_reset(statement_); }

    Statement& bind(int index, std::int64_t value) {
        if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) fail();
        return *this;
    }

    Statement& bind(int index, std::string_view text) {
        // The length is passed because a string_view need not end in a zero byte. SQLITE_TRANSIENT
        // makes SQLite take its own copy, so the caller's text may go away after the bind.
        if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            fail();
        return *this;
    }

    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail();
    }

    // Runs the statement to its end; the number of rows it changed.
    int run() {
        while (step()) {
        }
        return sqlite3_changes(db_);
    }

    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        // SQL NULL becomes an empty string, and the explicit length keeps any zero bytes inside
        // the text.
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : "";
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

    // The query must select name, role, password_hash and stamp in this order.
    Account account() const { return Account{text(0), text(1), text(2), text(3)}; }

private:
    [[noreturn]] void fail() const { throw StoreError(sqlite3_errmsg(db_)); }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

int SqliteAccountStore::schema_version() { return static_cast<int>(migrations.size()); }

SqliteAccountStore::SqliteAccountStore(const std::string& path) {
    // No URI file names: the path names a file and nothing else.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle that needs closing, and the message belongs to
        // that handle, so it is copied first. The destructor does not run when a constructor
        // throws.
        const std::string problem = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw StoreError(fmt::format("cannot open database {}: {}", path, problem));
    }
    try {
        // Set before the first statement that may meet another process's lock.
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        execute("PRAGMA journal_mode=WAL");
        migrate();
        data_version_ = std::make_unique<Statement>(db_, "PRAGMA data_version");
    } catch (const StoreError& error) {
        sqlite3_close(db_);
        throw StoreError(fmt::format("cannot open database {}: {}", path, error.what()));
    }
}

SqliteAccountStore::~SqliteAccountStore() {
    // sqlite3_close refuses while a statement is unfinalised, and members are destroyed only after
    // this body.
    data_version_.reset();
    sqlite3_close(db_);
}

// Does not lock mutex_ itself, so revoke_token can call it with the lock held.
void SqliteAccountStore::execute(const char* sql) { Statement(db_, sql).run(); }

void SqliteAccountStore::migrate() {
    // The write lock is taken first, so two processes starting together migrate once.
    execute("BEGIN IMMEDIATE");
    try {
        Statement version(db_, "PRAGMA user_version");
        version.step();
        const auto current = version.integer(0);
        if (current > schema_version())
            throw StoreError(fmt::format("its schema version {} is newer than this server's {}", current,
                                         schema_version()));
        // A new file has version 0 and runs entries 0 and 1 to reach version 2; a file at version
        // 1 runs entry 1 alone.
        for (auto step = current; step < schema_version(); ++step) execute(migrations[static_cast<std::size_t>(step)]);
        // PRAGMA takes no bound values; the number is this build's own constant.
        execute(fmt::format("PRAGMA user_version = {}", schema_version()).c_str());
        execute("COMMIT");
    } catch (...) {
        // Called directly, because execute() could throw and replace the error being passed on.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<Account> SqliteAccountStore::find(std::string_view name) {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT name, role, password_hash, stamp FROM accounts WHERE name = ?1");
    query.bind(1, name);
    if (!query.step()) return std::nullopt;
    return query.account();
}

std::vector<Account> SqliteAccountStore::list() {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT name, role, password_hash, stamp FROM accounts ORDER BY name");
    std::vector<Account> accounts;
    while (query.step()) accounts.push_back(query.account());
    return accounts;
}

bool SqliteAccountStore::add(const Account& account) {
    std::lock_guard lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO accounts (name, role, password_hash, stamp) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT (name) DO NOTHING");
    insert.bind(1, account.name).bind(2, account.role).bind(3, account.password_hash).bind(4, account.stamp);
    // Zero rows means the name was taken, and the revision then stays as it is.
    const bool added = insert.run() == 1;
    own_writes_ += added;
    return added;
}

bool SqliteAccountStore::set_password(std::string_view name, std::string_view password_hash, std::string_view stamp) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE accounts SET password_hash = ?2, stamp = ?3 WHERE name = ?1");
    update.bind(1, name).bind(2, password_hash).bind(3, stamp);
    const bool changed = update.run() == 1;
    own_writes_ += changed;
    return changed;
}

bool SqliteAccountStore::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    Statement erase(db_, "DELETE FROM accounts WHERE name = ?1");
    erase.bind(1, name);
    const bool removed = erase.run() == 1;
    own_writes_ += removed;
    return removed;
}

void SqliteAccountStore::revoke_token(std::string_view token_digest, std::int64_t until) {
    std::lock_guard lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO revoked_tokens (token_digest, expires_at) VALUES (?1, ?2) "
                     "ON CONFLICT (token_digest) DO NOTHING");
    // A digest that is revoked again while still stored keeps its first expiry.
    insert.bind(1, token_digest).bind(2, until).run();
    execute("DELETE FROM revoked_tokens WHERE expires_at < CAST(strftime('%s', 'now') AS INTEGER)");
    ++own_writes_;
}

std::vector<std::string> SqliteAccountStore::revoked_tokens(std::int64_t now) {
    std::lock_guard lock(mutex_);
    // Uses the same boundary as the clean-up in revoke_token: with `now` at 1000, a row expiring
    // at 1000 is returned and one expiring at 999 is not.
    Statement query(db_, "SELECT token_digest FROM revoked_tokens WHERE expires_at >= ?1");
    query.bind(1, now);
    std::vector<std::string> digests;
    while (query.step()) digests.push_back(query.text(0));
    return digests;
}

std::uint64_t SqliteAccountStore::revision() {
    std::lock_guard lock(mutex_);
    data_version_->step();
    // Own writes go above the lower 32 bits: a data_version of 2 after three own writes gives 3 *
    // 4294967296 + 2 = 12884901890.
    const auto others = static_cast<std::uint64_t>(data_version_->integer(0));
    data_version_->reset();
    // Both parts only grow, so the sum changes whenever either does.
    return others + (own_writes_ << 32);
}

}  // namespace ostrivo::store
