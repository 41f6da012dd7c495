#pragma once
// Technician and administrator accounts over the account store: what the command-line
// tool changes, the password check of a login, whether a token this server issued
// still matches its account, and the tokens signed out before their expiry.

#include "auth/token.hpp"
#include "config.hpp"
#include "store/account_store.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ostrivo::store::pg {
class Database;
}

namespace ostrivo::auth {

inline constexpr std::size_t min_password_chars = 8;

class Accounts {
public:
    // Reads the stamps and revocations at once when the store tells of its changes
    // (blocks on the store then), else on first use.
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
    // stamps are kept in memory. A store that tells of its changes has the copy read
    // again on its own thread; another is asked for its revision here, and read again
    // when that has moved.
    bool is_current(const std::string& name, std::string_view stamp);

    // Ends `token`, whose claims are `claims`, on every server sharing the store, for as
    // long as it would otherwise be accepted; here at once. Blocks on the store.
    void revoke(std::string_view token, const Claims& claims);
    // True when `token` was revoked. As cheap as is_current, from the same copy.
    bool is_revoked(std::string_view token);

private:
    struct Copy;

    // Reads the copy again from `store`; the watching store's callback, off the workers.
    static void reload(store::AccountStore& store, Copy& copy);
    // For a store that does not tell: reads the copy again when the store's revision has
    // moved; called with the copy's mutex held.
    void refresh();

    std::shared_ptr<store::AccountStore> store_;
    const std::string dummy_hash_;  // checked when the name is unknown
    std::shared_ptr<Copy> copy_;    // shared with the store's callback, which may outlive this
    bool watched_ = false;          // the store tells of its changes
};

// The account store `where` names: the SQLite file, or PostgreSQL through `postgres`
// (not started yet, so that the store can listen through it). Throws StoreError.
std::shared_ptr<store::AccountStore> open_account_store(const config::Database& where,
                                                        std::shared_ptr<store::pg::Database> postgres);

}  // namespace ostrivo::auth
