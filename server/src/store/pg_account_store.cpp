#include "store/pg_account_store.hpp"

#include <atomic>
#include <mutex>

namespace ostrivo::store {
namespace {

Account account_at(const pg::Result& rows, int row) {
    return Account{rows.text(row, 0), rows.text(row, 1), rows.text(row, 2), rows.text(row, 3)};
}

void announce(pg::Connection& connection) {
    connection.exec("SELECT pg_notify($1, '')", {PgAccountStore::channel});
}

}  // namespace

// The callbacks of watch(), reachable from the listening thread for as long as the
// store lives: its destructor empties the list, waiting for a call in progress.
struct PgAccountStore::Watchers {
    std::mutex mutex;
    std::vector<std::function<void()>> changed;
    std::atomic<std::uint64_t> revision{0};

    void notify() {
        revision.fetch_add(1, std::memory_order_acq_rel);
        std::lock_guard lock(mutex);
        for (const auto& call : changed) call();
    }
};

PgAccountStore::PgAccountStore(std::shared_ptr<pg::Database> database)
    : database_(std::move(database)), watchers_(std::make_shared<Watchers>()) {
    database_->listen(
        std::string(channel), [watchers = watchers_](const std::string&) { watchers->notify(); },
        [watchers = watchers_] { watchers->notify(); });
}

PgAccountStore::~PgAccountStore() {
    std::lock_guard lock(watchers_->mutex);
    watchers_->changed.clear();
}

template <class Work>
auto PgAccountStore::with_connection(Work work) {
    if (!database_->available()) throw Unavailable("the database is not reachable");
    return database_->run_here(work);
}

template <class Work>
auto PgAccountStore::read(Work work) {
    try {
        return with_connection(work);
    } catch (const Unavailable&) {
        return with_connection(work);
    }
}

bool PgAccountStore::change(std::string_view sql, std::initializer_list<pg::Param> params) {
    const bool changed = with_connection([&](pg::Connection& connection) {
        return connection.transaction([&] {
            if (connection.exec(sql, params).affected() == 0) return false;
            announce(connection);
            return true;
        });
    });
    if (changed) watchers_->revision.fetch_add(1, std::memory_order_acq_rel);
    return changed;
}

std::optional<Account> PgAccountStore::find(std::string_view name) {
    return read([&](pg::Connection& connection) -> std::optional<Account> {
        const auto rows =
            connection.exec("SELECT name, role, password_hash, stamp FROM accounts WHERE name = $1", {name});
        if (rows.rows() == 0) return std::nullopt;
        return account_at(rows, 0);
    });
}

std::vector<Account> PgAccountStore::list() {
    return read([](pg::Connection& connection) {
        // Byte order, as SQLite sorts, whatever the database's collation.
        const auto rows =
            connection.exec("SELECT name, role, password_hash, stamp FROM accounts ORDER BY name COLLATE \"C\"");
        std::vector<Account> accounts;
        accounts.reserve(static_cast<std::size_t>(rows.rows()));
        for (int row = 0; row < rows.rows(); ++row) accounts.push_back(account_at(rows, row));
        return accounts;
    });
}

bool PgAccountStore::add(const Account& account) {
    return change("INSERT INTO accounts (name, role, password_hash, stamp) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (name) DO NOTHING",
                  {account.name, account.role, account.password_hash, account.stamp});
}

bool PgAccountStore::set_password(std::string_view name, std::string_view password_hash, std::string_view stamp) {
    return change("UPDATE accounts SET password_hash = $2, stamp = $3 WHERE name = $1", {name, password_hash, stamp});
}

bool PgAccountStore::remove(std::string_view name) {
    return change("DELETE FROM accounts WHERE name = $1", {name});
}

void PgAccountStore::revoke_token(std::string_view token_digest, std::int64_t until) {
    with_connection([&](pg::Connection& connection) {
        connection.transaction([&] {
            connection.exec("INSERT INTO revoked_tokens (token_digest, expires_at) VALUES ($1, $2) "
                            "ON CONFLICT (token_digest) DO NOTHING",
                            {token_digest, until});
            connection.exec("DELETE FROM revoked_tokens WHERE expires_at < extract(epoch FROM now())::bigint");
            announce(connection);
        });
    });
    watchers_->revision.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::string> PgAccountStore::revoked_tokens(std::int64_t now) {
    return read([&](pg::Connection& connection) {
        const auto rows = connection.exec("SELECT token_digest FROM revoked_tokens WHERE expires_at >= $1", {now});
        std::vector<std::string> digests;
        digests.reserve(static_cast<std::size_t>(rows.rows()));
        for (int row = 0; row < rows.rows(); ++row) digests.push_back(rows.text(row, 0));
        return digests;
    });
}

std::uint64_t PgAccountStore::revision() { return watchers_->revision.load(std::memory_order_acquire); }

bool PgAccountStore::watch(std::function<void()> changed) {
    std::lock_guard lock(watchers_->mutex);
    watchers_->changed.push_back(std::move(changed));
    return true;
}

}  // namespace ostrivo::store
