// Accounts in a real SQLite file: the cases every store passes, with a second
// connection (the command-line tool's) changing accounts under a running reader, and
// the file's own schema.

#include "account_store_cases.hpp"
#include "auth/accounts.hpp"
#include "store/sqlite_account_store.hpp"
#include "temp_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ostrivo::store {
namespace {

using test::TempDir;

// Each connection opens the same file.
struct SqliteBackend {
    TempDir dir;
    std::shared_ptr<AccountStore> open() { return std::make_shared<SqliteAccountStore>(dir.file("accounts.db")); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, AccountStoreCases, SqliteBackend);

TEST(SqliteAccountStore, KeepsAccountsAndSchemaVersionAcrossOpens) {
    TempDir dir;
    const auto path = dir.file("accounts.db");
    { SqliteAccountStore(path).add({"al", "technician", "h", "s"}); }
    // The first store was a temporary and is already closed, so the account found here was read
    // from the file.
    SqliteAccountStore again(path);
    EXPECT_TRUE(again.find("al"));

    // A plain connection reads the settings, so the check does not rely on the store's own view of
    // them.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &query, nullptr);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), SqliteAccountStore::schema_version());
    // The handle is reused for the next query, and sqlite3_close refuses to close while a
    // statement is still open.
    sqlite3_finalize(query);
    // WAL mode is recorded in the database file, so a connection that never asked for it reports
    // it too.
    sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &query, nullptr);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "wal");
    sqlite3_finalize(query);
    sqlite3_close(raw);
}

TEST(SqliteAccountStore, RefusesWhatItCannotUse) {
    TempDir dir;
    // A newer schema than this build knows.
    const auto newer = dir.file("newer.db");
    {
        sqlite3* raw = nullptr;
        sqlite3_open(newer.c_str(), &raw);
        // Setting the version is enough to make a valid database with no tables, marked 99. It is
        // closed before the store opens it.
        sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
    EXPECT_THROW(SqliteAccountStore{newer}, StoreError);

    // A file that is not a database, a directory, and a folder that does not exist.
    const auto text = dir.file("notes.txt");
    std::ofstream(text) << "this is not a database file, just some words that fill a page";
    // SQLite opens files lazily and notices a wrong header only on the first read, so the
    // constructor has to touch the content to throw here.
    EXPECT_THROW(SqliteAccountStore{text}, StoreError);
    // An empty name gives the path of the folder itself.
    EXPECT_THROW(SqliteAccountStore{dir.file("")}, StoreError);
    // SQLite creates a missing file but not a missing folder.
    EXPECT_THROW(SqliteAccountStore{dir.file("missing/accounts.db")}, StoreError);
}

// Both functions return a problem or nothing, so EXPECT_FALSE means the text is acceptable.
TEST(Accounts, NameAndPasswordRules) {
    using auth::Accounts;
    EXPECT_FALSE(Accounts::name_problem("alice"));
    EXPECT_FALSE(Accounts::name_problem("j.müller@example"));
    // In order: empty, a space, a line break, an equals sign, 65 characters, and bytes that are
    // not UTF-8, since 0xC3 opens a two-byte character and 0x28 cannot continue it.
    for (std::string bad : {std::string(), std::string("a b"), std::string("a\nb"), std::string("a=b"),
                            std::string(65, 'x'), std::string("\xc3\x28")})
        EXPECT_TRUE(Accounts::name_problem(bad)) << bad;

    EXPECT_FALSE(Accounts::password_problem("12345678"));
    EXPECT_FALSE(Accounts::password_problem("ääääääää"));  // characters, not bytes
    EXPECT_TRUE(Accounts::password_problem("1234567"));
    // Seven characters but 14 bytes in UTF-8: a check that counted bytes would let it pass a
    // minimum of eight.
    EXPECT_TRUE(Accounts::password_problem("äääääää"));
}

}  // namespace
}  // namespace ostrivo::store
