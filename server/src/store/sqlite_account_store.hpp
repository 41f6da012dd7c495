#pragma once
// Accounts in a SQLite file, with write-ahead logging so that the command-line tool
// can change them while a server reads them.

#include "store/account_store.hpp"
#include "store/store_error.hpp"

#include <memory>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrivo::store {

class SqliteAccountStore final : public AccountStore {
public:
    // Opens (creating when missing) the file at `path` and brings its schema up to
    // date. Throws StoreError.
    explicit SqliteAccountStore(const std::string& path);
    ~SqliteAccountStore() override;
    SqliteAccountStore(const SqliteAccountStore&) = delete;
    SqliteAccountStore& operator=(const SqliteAccountStore&) = delete;

    std::optional<Account> find(std::string_view name) override;
    std::vector<Account> list() override;
    bool add(const Account& account) override;
    bool set_password(std::string_view name, std::string_view password_hash, std::string_view stamp) override;
    bool remove(std::string_view name) override;
    void revoke_token(std::string_view token_digest, std::int64_t until) override;
    std::vector<std::string> revoked_tokens(std::int64_t now) override;
    std::uint64_t revision() override;

    // The schema version this build writes.
    static int schema_version();

private:
    class Statement;

    void execute(const char* sql);
    void migrate();

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<Statement> data_version_;  // prepared once: it runs on every request
    // PRAGMA data_version sees other connections' commits only; this counts our own.
    std::uint64_t own_writes_ = 0;
};

}  // namespace ostrivo::store
