#pragma once
// Accounts in a PostgreSQL database that several servers share. Every change is
// announced on a notification channel in its own transaction, so that each server
// reads its copy again at once instead of asking the database on every request.

#include "store/account_store.hpp"
#include "store/pg/database.hpp"

#include <memory>

namespace ostrivo::store {

class PgAccountStore final : public AccountStore {
public:
    // The channel every change is announced on.
    static constexpr std::string_view channel = "ostrivo_accounts";

    // Listens through `database`, which is not started yet. Operations block on the
    // database (on a connection of their own): callers run them off the workers. Throws
    // Unavailable while the database is away.
    explicit PgAccountStore(std::shared_ptr<pg::Database> database);
    ~PgAccountStore() override;
    PgAccountStore(const PgAccountStore&) = delete;
    PgAccountStore& operator=(const PgAccountStore&) = delete;

    std::optional<Account> find(std::string_view name) override;
    std::vector<Account> list() override;
    bool add(const Account& account) override;
    bool set_password(std::string_view name, std::string_view password_hash, std::string_view stamp) override;
    bool remove(std::string_view name) override;
    void revoke_token(std::string_view token_digest, std::int64_t until) override;
    std::vector<std::string> revoked_tokens(std::int64_t now) override;
    // Counts the changes announced and made here; never asks the database.
    std::uint64_t revision() override;
    // Calls `changed` on the database's listening thread for every announced change,
    // and when the listening connection is back after a loss (announcements sent
    // meanwhile are lost).
    bool watch(std::function<void()> changed) override;

private:
    struct Watchers;

    // Runs `work` on this store's connection, failing fast while the database is away.
    template <class Work>
    auto with_connection(Work work);
    // The same for a query that changes nothing, run once more on a new connection when
    // the connection turns out to have been lost since its last use.
    template <class Work>
    auto read(Work work);
    // A change that touched a row, announced within its transaction.
    bool change(std::string_view sql, std::initializer_list<pg::Param> params);

    std::shared_ptr<pg::Database> database_;
    std::shared_ptr<Watchers> watchers_;  // shared with the listening thread's callback
};

}  // namespace ostrivo::store
