#include "auth/accounts.hpp"

#include "auth/passwords.hpp"
#include "log.hpp"
#include "store/pg_account_store.hpp"
#include "store/sqlite_account_store.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <vector>

namespace ostrivo::auth {
namespace {

constexpr std::size_t max_name_bytes = 64;

// Counts the bytes that do not continue a character (10xxxxxx): "é" is C3 A9, of which only C3
// counts, giving 1. Meaningful only for valid UTF-8.
std::size_t utf8_chars(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// What is_current and is_revoked read.
struct Accounts::Copy {
    std::mutex load_mutex;  // one reading at a time
    std::mutex mutex;
    std::optional<std::uint64_t> revision;  // the store's, when it was read (a store that does not tell)
    std::unordered_map<std::string, std::string> stamps;
    std::unordered_set<std::string> revoked;  // token digests
    // Revoked here since the last reading began: kept through the reading in progress,
    // which may have missed them.
    std::vector<std::string> revoked_lately;

    void fill(std::vector<store::Account> accounts, std::vector<std::string> digests) {
        stamps.clear();
        for (auto& account : accounts) stamps.emplace(std::move(account.name), std::move(account.stamp));
        revoked.clear();
        for (auto& digest : digests) revoked.insert(std::move(digest));
        revoked.insert(revoked_lately.begin(), revoked_lately.end());
    }
};

// The stand-in hash has the same parameters as real ones, so checking against it
// takes as long.
Accounts::Accounts(std::shared_ptr<store::AccountStore> store)
    : store_(std::move(store)), dummy_hash_(hash_password(new_stamp())), copy_(std::make_shared<Copy>()) {
    watched_ = store_->watch([copy = std::weak_ptr<Copy>(copy_), store = store_.get()] {
        const auto alive = copy.lock();
        if (!alive) return;
        try {
            reload(*store, *alive);
        } catch (const std::exception& error) {
            // The next change or reconnection reads it again.
            log::write(log::Level::warn, log::target::server, "Accounts not read again", {{"reason", error.what()}});
        }
    });
    if (watched_) reload(*store_, *copy_);
}

void Accounts::reload(store::AccountStore& store, Copy& copy) {
    std::lock_guard loading(copy.load_mutex);
    {
        std::lock_guard lock(copy.mutex);
        copy.revoked_lately.clear();
    }
    auto accounts = store.list();
    auto digests = store.revoked_tokens(unix_now());
    std::lock_guard lock(copy.mutex);
    copy.fill(std::move(accounts), std::move(digests));
}

std::optional<std::string> Accounts::name_problem(std::string_view name) {
    // Names appear in log lines as key=value fields: no blanks or control characters.
    if (name.empty() || name.size() > max_name_bytes)
        return "a user name must have 1 to 64 bytes";
    if (!is_valid_utf8(name)) return "a user name must be valid UTF-8";
    // The cast matters: with a signed char, bytes from 0x80 up would be negative, compare below
    // the blank and rule out every non-ASCII name.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f' || c == '='; }))
        return "a user name must not contain blanks, control characters or '='";
    return std::nullopt;
}

std::optional<std::string> Accounts::password_problem(std::string_view password) {
    // Comes before the length check, because utf8_chars relies on valid text.
    if (!is_valid_utf8(password)) return "the password must be valid UTF-8";
    if (utf8_chars(password) < min_password_chars) return "the password must have at least 8 characters";
    return std::nullopt;
}

bool Accounts::add(std::string_view name, Role role, std::string_view password) {
    return store_->add({std::string(name), std::string(to_string(role)), hash_password(password), new_stamp()});
}

bool Accounts::change_password(std::string_view name, std::string_view password) {
    if (!store_->find(name)) return false;
    return store_->set_password(name, hash_password(password), new_stamp());
}

bool Accounts::remove(std::string_view name) { return store_->remove(name); }

std::vector<store::Account> Accounts::list() { return store_->list(); }

std::optional<store::Account> Accounts::check_password(std::string_view name, std::string_view password) {
    auto account = store_->find(name);
    if (account) {
        if (verify_password(account->password_hash, password)) return account;
        return std::nullopt;
    }
    verify_password(dummy_hash_, password);
    return std::nullopt;
}

void Accounts::refresh() {
    if (watched_) return;
    const auto revision = store_->revision();
    if (revision == copy_->revision) return;
    copy_->revoked_lately.clear();
    copy_->fill(store_->list(), store_->revoked_tokens(unix_now()));
    copy_->revision = revision;
}

bool Accounts::is_current(const std::string& name, std::string_view stamp) {
    std::lock_guard lock(copy_->mutex);
    refresh();
    const auto found = copy_->stamps.find(name);
    return found != copy_->stamps.end() && found->second == stamp;
}

void Accounts::revoke(std::string_view token, const Claims& claims) {
    auto digest = token_digest(token);
    // Kept as long as the token's expiry, with the leeway verification allows, lets it pass.
    store_->revoke_token(digest, claims.expires_at + clock_leeway);
    std::lock_guard lock(copy_->mutex);
    copy_->revoked.insert(digest);
    if (watched_) copy_->revoked_lately.push_back(std::move(digest));
}

bool Accounts::is_revoked(std::string_view token) {
    const auto digest = token_digest(token);
    std::lock_guard lock(copy_->mutex);
    refresh();
    return copy_->revoked.contains(digest);
}

std::shared_ptr<store::AccountStore> open_account_store(const config::Database& where,
                                                        std::shared_ptr<store::pg::Database> postgres) {
    if (where.kind == config::Database::Kind::sqlite)
        return std::make_shared<store::SqliteAccountStore>(where.location);
    return std::make_shared<store::PgAccountStore>(std::move(postgres));
}

}  // namespace ostrivo::auth
