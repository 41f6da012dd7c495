#pragma once
// The database seam for technician accounts. SQLite serves one relay node today; a
// shared database server for several nodes can take its place behind this interface.

#include <cstdint>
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

    // A number that changes whenever any account changes, also through another
    // process sharing the database; cheap enough to ask on every request.
    virtual std::uint64_t revision() = 0;
};

}  // namespace ostrivo::store
