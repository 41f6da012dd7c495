/*
 * Manages accounts on top of a shared store and answers whether a token still counts. Passwords
 * are stored and checked as hashes, and each account carries a stamp that changes with its
 * password. Token checks use an in-memory copy of stamps and revoked digests, guarded by one mutex
 * and reloaded when the store's revision differs from the one last read.
 */
#include "auth/accounts.hpp"

#include "auth/passwords.hpp"
#include "utf8.hpp"

#include <algorithm>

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

// The stand-in hash has the same parameters as real ones, so checking against it
// takes as long.
Accounts::Accounts(std::shared_ptr<store::AccountStore> store)
    : store_(std::move(store)), dummy_hash_(hash_password(new_stamp())) {}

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
    // Read before the lists: a change that lands during the reload then leaves an older revision
    // recorded, and the next call reloads. On the first call stamps_revision_ is empty and equals
    // no revision, so the copy is loaded.
    const auto revision = store_->revision();
    if (revision == stamps_revision_) return;
    stamps_.clear();
    for (auto& account : store_->list()) stamps_.emplace(std::move(account.name), std::move(account.stamp));
    revoked_.clear();
    for (auto& digest : store_->revoked_tokens(unix_now())) revoked_.insert(std::move(digest));
    // Set last, so that a reload cut short by an exception is not taken for a complete one.
    stamps_revision_ = revision;
}

bool Accounts::is_current(const std::string& name, std::string_view stamp) {
    std::lock_guard lock(stamps_mutex_);
    refresh();
    const auto found = stamps_.find(name);
    return found != stamps_.end() && found->second == stamp;
}

// Leaves revoked_ alone; the digest gets there through refresh, which depends on the store
// reporting a new revision.
void Accounts::revoke(std::string_view token, const Claims& claims) {
    // Kept as long as the token's expiry, with the leeway verification allows, lets it pass.
    store_->revoke_token(token_digest(token), claims.expires_at + clock_leeway);
}

bool Accounts::is_revoked(std::string_view token) {
    // Computed before locking, so that hashing does not hold up other token checks.
    auto digest = token_digest(token);
    std::lock_guard lock(stamps_mutex_);
    refresh();
    return revoked_.contains(digest);
}

}  // namespace ostrivo::auth
