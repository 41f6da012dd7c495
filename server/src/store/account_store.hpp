#pragma once
// The database seam for technician accounts and the tokens signed out before their
// expiry. SQLite serves one relay node today; a shared database server for several
// nodes can take its place behind this interface.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo::store {

struct Account {
    std::string name;
    std::string role;           // "technician" or "admin"
    std::string password_hash;  // an Argon2id hash in its encoded text form
    // Changes with every password change, and differs between a removed account and a
    // later one of the same name: tokens issued against an older stamp stop working.
    std::string stamp;
};

// Operations are safe to call from several threads at once. They block on the
// database, so callers on an I/O thread keep them short (a look-up, not a scan).
class AccountStore {
public:
    virtual ~AccountStore() = default;

    virtual std::optional<Account> find(std::string_view name) = 0;
    // Every account, ordered by name.
    virtual std::vector<Account> list() = 0;
    // False when the name is taken.
    virtual bool add(const Account& account) = 0;
    // False when there is no such account.
    virtual bool set_password(std::string_view name, std::string_view password_hash, std::string_view stamp) = 0;
    virtual bool remove(std::string_view name) = 0;

    // Keeps `token_digest` as revoked until `until` (Unix seconds), and forgets the
    // revocations whose time has passed.
    virtual void revoke_token(std::string_view token_digest, std::int64_t until) = 0;
    // The digests of the tokens revoked and not yet past their time at `now`.
    virtual std::vector<std::string> revoked_tokens(std::int64_t now) = 0;

    // A number that changes whenever any account or revocation changes, also through
    // another process sharing the database; cheap enough to ask on every request.
    virtual std::uint64_t revision() = 0;

    // Keeps `changed` to call, on a thread of the store's own, after any account or
    // revocation may have changed, also through another process, so that a copy can be
    // read again off the request path. False for a store that does not tell: its
    // readers ask revision() instead.
    virtual bool watch(std::function<void()> /*changed*/) { return false; }
};

}  // namespace ostrivo::store
