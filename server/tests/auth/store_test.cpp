// Accounts in a real SQLite file: the store's operations, its schema, and a second
// connection (the command-line tool's) changing accounts under a running reader.

#include "auth/accounts.hpp"
#include "store/sqlite_account_store.hpp"
#include "temp_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace ostrivo::store {
namespace {

using test::TempDir;

// Works on database files in a fresh TempDir for each test, so no test sees another's accounts.
// The first tests drive SqliteAccountStore directly and look at the file through plain SQLite
// calls; the later ones go through auth::Accounts, which sits on a store. Where two objects open
// the same path, one plays the running server and the other a second process, and a change made
// through one must show in the other.
TEST(SqliteAccountStore, AddsFindsListsChangesAndRemoves) {
    TempDir dir;
    SqliteAccountStore db(dir.file("accounts.db"));
    EXPECT_TRUE(db.add({"zoe", "admin", "hash-z", "s1"}));
    EXPECT_TRUE(db.add({"al", "technician", "hash-a", "s2"}));
    EXPECT_FALSE(db.add({"al", "admin", "other", "s3"}));  // the name is taken

    const auto al = db.find("al");
    ASSERT_TRUE(al);
    EXPECT_EQ(al->role, "technician");
    EXPECT_EQ(al->password_hash, "hash-a");
    // Names are case-sensitive: "AL" does not find "al".
    EXPECT_FALSE(db.find("AL"));

    const auto all = db.list();
    ASSERT_EQ(all.size(), 2u);
    // "zoe" was added first, so this order comes from sorting by name, not from insertion.
    EXPECT_EQ(all[0].name, "al");
    EXPECT_EQ(all[1].name, "zoe");

    EXPECT_TRUE(db.set_password("al", "hash-b", "s4"));
    // The new stamp is stored along with the new hash; it is what makes logins from before the
    // change recognisable.
    EXPECT_EQ(db.find("al")->stamp, "s4");
    // An unknown name changes nothing and reports false.
    EXPECT_FALSE(db.set_password("nobody", "h", "s"));

    EXPECT_TRUE(db.remove("al"));
    EXPECT_FALSE(db.remove("al"));
    EXPECT_FALSE(db.find("al"));
}

TEST(SqliteAccountStore, NamesAreDataNotSql) {
    TempDir dir;
    SqliteAccountStore db(dir.file("accounts.db"));
    // The quote would end a string literal if the name were pasted into a statement. It has to
    // come back character for character, with the table still there and holding one row.
    const std::string name = "x'); DROP TABLE accounts; --";
    EXPECT_TRUE(db.add({name, "technician", "h", "s"}));
    EXPECT_EQ(db.find(name)->name, name);
    EXPECT_EQ(db.list().size(), 1u);
}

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

TEST(SqliteAccountStore, RevisionMovesWithWritesOfAnyConnection) {
    TempDir dir;
    const auto path = dir.file("accounts.db");
    SqliteAccountStore server(path);
    SqliteAccountStore tool(path);
    const auto before = server.revision();
    // Reading alone must not move the revision; callers compare it for equality to learn whether
    // anything was written.
    EXPECT_EQ(server.revision(), before);
    tool.add({"al", "technician", "h", "s"});
    const auto after_other = server.revision();
    EXPECT_NE(after_other, before);
    server.add({"bo", "technician", "h", "s"});
    EXPECT_NE(server.revision(), after_other);
}

TEST(Accounts, StampsFollowPasswordChangesAndRemovalThroughAnotherConnection) {
    TempDir dir;
    const auto path = dir.file("accounts.db");
    auth::Accounts server(std::make_shared<SqliteAccountStore>(path));
    auth::Accounts tool(std::make_shared<SqliteAccountStore>(path));

    ASSERT_TRUE(tool.add("al", auth::Role::technician, "first password"));
    const auto account = server.check_password("al", "first password");
    ASSERT_TRUE(account);
    // The stamp handed out at login is compared with the one the account has now.
    EXPECT_TRUE(server.is_current("al", account->stamp));
    EXPECT_FALSE(server.check_password("al", "wrong password"));
    EXPECT_FALSE(server.check_password("nobody", "first password"));

    ASSERT_TRUE(tool.change_password("al", "second password"));
    // The change came through the other connection, so the server may not go on using what it knew
    // of the account before.
    EXPECT_FALSE(server.is_current("al", account->stamp));
    const auto changed = server.check_password("al", "second password");
    ASSERT_TRUE(changed);
    EXPECT_TRUE(server.is_current("al", changed->stamp));

    // A removed account that comes back under the same name has a new stamp.
    ASSERT_TRUE(tool.remove("al"));
    EXPECT_FALSE(server.is_current("al", changed->stamp));
    // Name, role and password are the same as before the removal, so only the stamp can tell the
    // two accounts apart.
    ASSERT_TRUE(tool.add("al", auth::Role::technician, "second password"));
    EXPECT_FALSE(server.is_current("al", changed->stamp));
}

TEST(Accounts, RevokedTokensAreSeenByEveryConnectionUntilTheyExpire) {
    TempDir dir;
    const auto path = dir.file("accounts.db");
    auth::Accounts server(std::make_shared<SqliteAccountStore>(path));
    auth::Accounts other(std::make_shared<SqliteAccountStore>(path));
    const auto now = auth::unix_now();
    const auth::Claims claims{.subject = "al", .expires_at = now + 600};

    EXPECT_FALSE(server.is_revoked("token-a"));
    other.revoke("token-a", claims);
    EXPECT_TRUE(server.is_revoked("token-a"));
    EXPECT_TRUE(other.is_revoked("token-a"));
    EXPECT_FALSE(server.is_revoked("token-b"));
    other.revoke("token-a", claims);  // twice is no error
    EXPECT_TRUE(server.is_revoked("token-a"));

    // Only a digest is stored, never the token; entries past their expiry and leeway go.
    SqliteAccountStore raw(path);
    // The store is asked for the entries still in force at a given time, so later moments are
    // tested without waiting.
    EXPECT_EQ(raw.revoked_tokens(now), std::vector<std::string>{auth::token_digest("token-a")});
    EXPECT_EQ(auth::token_digest("token-a").size(), 64u);
    EXPECT_TRUE(raw.revoked_tokens(now + 600 + auth::clock_leeway + 1).empty());
    // revoke_token on the store keeps the text it is given; the digest is made a layer above, in
    // Accounts.
    raw.revoke_token("long-gone", now - 10);
    raw.revoke_token("still-valid", now + 10);
    // Time 0 lies before every expiry used here, so the question itself filters nothing out.
    // "long-gone" is missing because it is no longer in the table.
    auto left = raw.revoked_tokens(0);
    // Sorted because the comparison goes by position and the store's order should not matter.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{auth::token_digest("token-a"), "still-valid"}));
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
