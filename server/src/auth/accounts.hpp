#pragma once
// Technician and administrator accounts over the account store: what the command-line
// tool changes, the password check of a login, whether a token this server issued
// still matches its account, and the tokens signed out before their expiry.

#include "auth/token.hpp"
#include "store/account_store.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ostrivo::auth {

inline constexpr std::size_t min_password_chars = 8;

class Accounts {
public:
    explicit Accounts(std::shared_ptr<store::AccountStore> store);

    // The problem with a user name or password, or nothing when it will do.
    static std::optional<std::string> name_problem(std::string_view name);
    static std::optional<std::string> password_problem(std::string_view password);

    // False when the name is taken; true when the account was added.
    bool add(std::string_view name, Role role, std::string_view password);
    // False when there is no such account. A new password ends the account's tokens.
    bool change_password(std::string_view name, std::string_view password);
    bool remove(std::string_view name);
    std::vector<store::Account> list();

    // The account when the name and password match. An unknown name costs as long as
    // a wrong password, so the answer's timing does not tell which names exist. Blocks
    // for the length of a password hash.
    std::optional<store::Account> check_password(std::string_view name, std::string_view password);

    // True when `stamp` is the named account's current credentials stamp. Cheap: the
    // stamps are kept in memory and read again only when the store has changed.
    bool is_current(const std::string& name, std::string_view stamp);

    // Ends `token`, whose claims are `claims`, on every server sharing the store, for as
    // long as it would otherwise be accepted. Blocks on the store.
    void revoke(std::string_view token, const Claims& claims);
    // True when `token` was revoked. As cheap as is_current, from the same copy.
    bool is_revoked(std::string_view token);

private:
    // Reads the stamps and revocations again when the store has changed since; called
    // with stamps_mutex_ held.
    void refresh();

    std::shared_ptr<store::AccountStore> store_;
    const std::string dummy_hash_;  // checked when the name is unknown

    std::mutex stamps_mutex_;
    std::optional<std::uint64_t> stamps_revision_;
    std::unordered_map<std::string, std::string> stamps_;
    std::unordered_set<std::string> revoked_;  // token digests
};

}  // namespace ostrivo::auth
